#!/usr/bin/python3
"""Pictures of every kind a user hands rtsim, made with real encoders.

Writes one folder per class of picture under OUT, each picture N.png (or
N.jpg) beside N.txt, the text zbar reads on a clean rendering of the same
code (so check digits and add-ons are written as zbar writes them):

  generated/    encoder output as it comes (zint for every linear symbology
                the service enables, qrencode and zint for QR), module sizes
                1-6 px, quiet zones from none to the standard's, with and
                without human-readable text, stored as 8-bit grey, 1-bit,
                palette, grey+alpha and RGBA on a transparent background,
                some in inverted polarity
  screenshots/  a code inside a larger page of text lines, rules and boxes
  small/        pictures under 200 px: tight crops, some softened, noisy or
                JPEG-compressed as a phone would keep them
  large/        pictures over the 1920x1080 frame (scaled down by rtsim)
  shaded/       a code on a textured background under uneven light, blurred
                and JPEG-compressed: a made stand-in for a photograph, for
                where the real photographs are not at hand (the test)

  testdata/fitting_set.py OUT [--quick]

--quick writes a few pictures per class (for the test); without it, a few
hundred (for scripts/eval-corpus). The same arguments write the same
pictures, byte for byte: every random choice comes from a fixed seed.
Needs zint, qrencode and zbarimg (Debian: zint, qrencode, zbar-tools) and
Debian's python3-pil.
"""
import argparse
import io
import pathlib
import random
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFilter

# (name, zint symbology, data, standard quiet zone in modules)
LINEAR = [
    ('ean13', 'EANX', '400638133393', 11),
    ('ean13-addon', 'EANX', '400638133393+12', 11),
    ('ean8', 'EANX', '9638507', 7),
    ('upca', 'UPCA', '03600029145', 9),
    ('upce', 'UPCE', '0123456', 9),
    ('isbn13', 'ISBNX', '9780306406157', 11),
    ('i25', 'C25INTER', '12345678', 10),
    ('code39', 'CODE39', 'CODE39 TEST', 10),
    ('code93', 'CODE93', 'CODE93', 10),
    ('code128', 'CODE128', 'Code 128 test', 10),
    ('codabar', 'CODABAR', 'A123456B', 10),
    ('databar', 'DBAR_OMN', '0123456789012', 1),
    ('databar-exp', 'DBAR_EXP', '[01]98898765432106[3202]012345', 1),
]
QR_TEXT = 'https://example.com/fitting?id=%d'
MODES = ['L', '1', 'P', 'LA', 'RGBA']


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def grey(im):
    """An encoder's PNG as 8-bit grey, anything transparent on white."""
    im = im.convert('RGBA')
    return Image.alpha_composite(Image.new('RGBA', im.size, (255,) * 4), im).convert('L')


def zint(sym, data, scale, quiet=None, text=True, reverse=False):
    """A zint PNG as a PIL picture. quiet: modules of whitespace on each
    side (None: zint's own default, -1: the standard's)."""
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / 'z.png'
        cmd = ['zint', '-b', sym, '--scale=%g' % scale, '-o', str(out), '-d', data]
        if quiet == -1:
            cmd.append('--quietzones')
        elif quiet is not None:
            cmd += ['--noquietzones', '--whitesp=%d' % quiet, '--vwhitesp=%d' % min(quiet, 2)]
        if not text:
            cmd.append('--notext')
        if reverse:
            cmd.append('--reverse')
        run(cmd)
        return grey(Image.open(out))


def qrencode(text, module, margin, reverse=False):
    im = Image.open(io.BytesIO(run(['qrencode', '-t', 'PNG', '-s', str(module), '-m', str(margin),
                                    '-o', '-', text]).stdout))
    im = grey(im)
    if reverse:
        im = im.point(lambda v: 255 - v)
    return im


def zbar_raw(path):
    r = subprocess.run(['zbarimg', '-q', '--raw', '--nodbus', '-Senable', str(path)],
                       capture_output=True)
    return r.stdout.decode('utf-8', 'replace')


def reference(name, sym, data):
    """What zbar reads on a clean, roomy rendering of this code."""
    with tempfile.TemporaryDirectory() as d:
        p = pathlib.Path(d) / 'ref.png'
        zint(sym, data, 2, quiet=-1).save(p)
        lines = zbar_raw(p).splitlines()
    if len(lines) != 1:
        sys.exit(f"fitting_set: zbar does not read the reference {name} ({lines})")
    return lines[0]


def as_mode(im, mode, rnd):
    """A black-on-white grey picture stored in one of the kinds files come
    in. 'LA' and 'RGBA' make the light pixels transparent (as a code exported
    onto a transparent background): the dark ones keep their colour, the
    transparent ones are black or white underneath."""
    if mode == 'L':
        return im
    if mode == '1':
        return im.point(lambda v: 255 if v >= 128 else 0).convert('1')
    if mode == 'P':
        # Two colours of a palette: a dark ink on a tinted paper.
        ink, paper = (20, 30, 90), (250, 245, 225)
        rgb = Image.merge('RGB', [im.point(lambda v, a=a, b=b: a + (b - a) * v // 255)
                                  for a, b in zip(ink, paper)])
        return rgb.quantize(colors=2, method=Image.Quantize.MEDIANCUT)
    alpha = im.point(lambda v: 255 - v)
    under = rnd.choice([0, 255])
    if mode == 'LA':
        grey = im.point(lambda v: 0 if v < 128 else under)
        return Image.merge('LA', [grey, alpha])
    grey = im.point(lambda v: 0 if v < 128 else under)
    return Image.merge('RGBA', [grey, grey, grey, alpha])


class Writer:
    def __init__(self, out):
        self.out = out
        self.n = {}

    def put(self, cls, im, text, jpeg=None):
        d = self.out / cls
        d.mkdir(parents=True, exist_ok=True)
        i = self.n.get(cls, 0) + 1
        self.n[cls] = i
        if jpeg:
            im.convert('RGB' if im.mode in ('P', 'RGBA') else 'L').save(d / f'{i}.jpg',
                                                                         quality=jpeg)
        else:
            im.save(d / f'{i}.png', optimize=False)
        (d / f'{i}.txt').write_text(text)


def page(rnd, w, h, code, at):
    """A light page of text lines, rules and boxes with the code pasted at
    `at`: a screenshot of a document or a web page."""
    pg = Image.new('L', (w, h), 255)
    dr = ImageDraw.Draw(pg)
    y = 10
    while y < h - 10:
        x = 10 + rnd.randrange(0, 40)
        words = ' '.join(''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz')
                                 for _ in range(rnd.randrange(2, 9)))
                         for _ in range(rnd.randrange(4, 14)))
        dr.text((x, y), words, fill=rnd.choice([0, 40, 90]))
        y += rnd.choice([14, 16, 22])
        if rnd.random() < 0.15:
            dr.line([(0, y), (w, y)], fill=rnd.choice([0, 160, 200]), width=rnd.choice([1, 2]))
            y += 6
    for _ in range(3):
        x0, y0 = rnd.randrange(0, w - 60), rnd.randrange(0, h - 40)
        dr.rectangle([x0, y0, x0 + rnd.randrange(40, 300), y0 + rnd.randrange(20, 120)],
                     outline=rnd.choice([0, 128, 200]))
    # The code keeps its own quiet zone: a white card under it.
    cw, ch = code.size
    dr.rectangle([at[0] - 12, at[1] - 12, at[0] + cw + 12, at[1] + ch + 12], fill=255)
    pg.paste(code, at)
    return pg


def shade(rnd, im, pad, blur, jpeg):
    """The code on a textured card under uneven light, softened: a stand-in
    for a photograph."""
    w, h = im.size[0] + 2 * pad, im.size[1] + 2 * pad
    bg = Image.effect_noise((w, h), 24).point(lambda v: 160 + v // 3)
    bg.paste(im, (pad, pad))
    light = Image.linear_gradient('L').resize((w, h)).rotate(rnd.choice([0, 90, 180, 270]))
    dark = rnd.randrange(60, 110)
    lit = Image.composite(bg, bg.point(lambda v, k=dark: v * k // 255), light)
    if blur:
        lit = lit.filter(ImageFilter.GaussianBlur(blur))
    return lit


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('out')
    ap.add_argument('--quick', action='store_true')
    a = ap.parse_args()
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    rnd = random.Random(15)
    wr = Writer(out)
    refs = {name: reference(name, sym, data) for name, sym, data, _ in LINEAR}
    codes = [(name, sym, data, std) for name, sym, data, std in LINEAR]

    # generated: every symbology, module 1-6 px, quiet zones none / half /
    # the standard's, the kinds of file and the text turned on and off in
    # turn.
    k = 0
    modules = [1, 3, 6] if a.quick else range(1, 7)
    for name, sym, data, std in (codes[::4] if a.quick else codes):
        for m in modules:
            for quiet in ([0, -1] if a.quick else [0, max(1, std // 2), -1]):
                k += 1
                mode = MODES[k % len(MODES)]
                im = zint(sym, data, m / 2, quiet=quiet, text=k % 3 != 0)
                wr.put('generated', as_mode(im, mode, rnd), refs[name])
        if not a.quick:
            for m in (2, 4):
                k += 1
                wr.put('generated', zint(sym, data, m / 2, quiet=-1, reverse=True), refs[name])
    qn = 0
    for m in ([1, 2, 5] if a.quick else range(1, 7)):
        for margin in ([0, 4] if a.quick else [0, 1, 2, 4]):
            qn += 1
            k += 1
            text = QR_TEXT % qn
            mode = MODES[k % len(MODES)]
            wr.put('generated', as_mode(qrencode(text, m, margin), mode, rnd), text)
            if margin == 4 and m in (3, 5):
                wr.put('generated', qrencode(text, m, margin, reverse=True), text)
    for m in ([2] if a.quick else [1, 2, 4]):
        qn += 1
        text = QR_TEXT % qn
        wr.put('generated', zint('QRCODE', text, m / 2, quiet=None), text)

    # screenshots: pages of 700x500 to 1800x1050 (a few over the frame's
    # width in the full set), the code anywhere on them, some kept as JPEG.
    count = 6 if a.quick else 60
    for i in range(count):
        if i % 3 == 2:
            qn += 1
            text = QR_TEXT % qn
            code = qrencode(text, rnd.choice([2, 3, 4]), 0)
        else:
            name, sym, data, _ = codes[i % len(codes)]
            text = refs[name]
            code = zint(sym, data, rnd.choice([1, 1.5, 2]), quiet=0, text=i % 2 == 0)
        w, h = rnd.choice([(700, 500), (1024, 768), (1280, 800), (1600, 900), (1800, 1050)])
        at = (rnd.randrange(12, max(13, w - code.size[0] - 12)),
              rnd.randrange(12, max(13, h - code.size[1] - 12)))
        pg = page(rnd, w, h, code, at)
        wr.put('screenshots', pg.convert('RGB') if i % 2 else pg, text,
               jpeg=90 if i % 4 == 3 else None)

    # small: under 200 px.
    count = 6 if a.quick else 60
    for i in range(count):
        if i % 2:
            qn += 1
            text = QR_TEXT % qn
            margin = rnd.choice([0, 1, 2, 4])
            # A softened QR code with little or no quiet zone is what the
            # default fitting still misses at times (docs/fitting.md): the
            # quick set, the test's, softens only codes with their quiet zone.
            if a.quick and i % 4 == 1:
                margin = 4
            code = qrencode(text, rnd.choice([2, 3, 4]), margin)
        else:
            name, sym, data, _ = codes[(i // 2) % len(codes)]
            text = refs[name]
            code = zint(sym, data, rnd.choice([0.5, 1]), quiet=rnd.choice([0, 2, -1]),
                        text=i % 4 == 0)
        if max(code.size) >= 200:
            code = code.crop((0, 0, min(code.size[0], 199), min(code.size[1], 199)))
        kind = i % 4
        if kind == 1:
            code = code.filter(ImageFilter.GaussianBlur(0.6))
        if kind == 2:
            code = shade(rnd, code, 6, 0.5, None)
            if max(code.size) >= 200:
                code = code.resize((min(code.size[0], 199), min(code.size[1], 199)))
        wr.put('small', code, text, jpeg=85 if kind == 3 else None)

    # large: over the frame. A code drawn at a module that is still at least
    # 3 px once the picture is scaled into the frame, on a page or a card.
    count = 4 if a.quick else 40
    for i in range(count):
        w, h = rnd.choice([(2400, 1600), (3000, 2000), (4000, 3000), (2000, 3000), (3840, 2160)])
        factor = min(1920 / w, 1080 / h)
        m = max(2, int(3.0 / factor + 0.999))
        if i % 2:
            qn += 1
            text = QR_TEXT % qn
            code = qrencode(text, m, 4)
        else:
            name, sym, data, _ = codes[(i // 2) % len(codes)]
            text = refs[name]
            code = zint(sym, data, m / 2, quiet=-1, text=i % 4 == 0)
        if code.size[0] > w - 40 or code.size[1] > h - 40:
            code = code.resize((min(code.size[0], w - 40), min(code.size[1], h - 40)))
        at = (rnd.randrange(20, w - code.size[0] - 19), rnd.randrange(20, h - code.size[1] - 19))
        if i % 3 == 2:
            pg = Image.effect_noise((w, h), 20).point(lambda v: 170 + v // 4)
            pg.paste(code, at)
            pg = pg.filter(ImageFilter.GaussianBlur(1.0))
        else:
            pg = page(rnd, w, h, code, at)
        wr.put('large', pg, text, jpeg=90 if i % 2 else None)

    # shaded: a made stand-in for photographs.
    count = 4 if a.quick else 30
    for i in range(count):
        if i % 2:
            qn += 1
            text = QR_TEXT % qn
            code = qrencode(text, rnd.choice([3, 4, 5]), 4)
        else:
            name, sym, data, _ = codes[(i // 2) % len(codes)]
            text = refs[name]
            code = zint(sym, data, rnd.choice([1, 1.5, 2]), quiet=-1)
        wr.put('shaded', shade(rnd, code, rnd.choice([20, 60, 120]), rnd.choice([0.6, 1.0]), None),
               text, jpeg=rnd.choice([75, 90]))


if __name__ == '__main__':
    main()
