#!/usr/bin/python3
"""What rtsim reads beside what zbar reads on the pictures themselves, per class of picture.

  bench/fitting_eval.py [--corpus DIR] [--set DIR] [--fitting NAME]...
                        [--quick] [--check] [--out FILE] [--docs]

Classes: the photographs of --corpus (one sub-folder per set, N.png or N.jpg
beside N.txt; pictures without a .txt hold no code), and the made pictures
of testdata/fitting_set.py (generated, screenshots, small, large, shaded),
written into --set (default build/fitting-set, made when missing). Each
class is scanned by `rtsim scan` once per fitting (the default, then each
--fitting given, default: the fittings docs/fitting.md compares) and by
zbarimg on the picture itself, every symbology enabled (bench/zbar_ref.py).

For each class and fitting the table gives the share of zbar's reads that
rtsim reads too (a picture counts when zbarimg's text, the expected one, comes
back), then:
  N          those pictures, read by both
  N read     pictures whose expected text rtsim reads (zbar's or not)
  +N more    symbols of the picture's own code that rtsim reads and zbarimg
             does not (a code on a transparent background, which zbarimg
             reads as the colour under the transparency; a composite whose
             add-on zbarimg reads alone; a text the service's record cut)
  N false    symbols rtsim reads that are neither zbarimg's nor the code's
The zbar column: pictures whose expected text zbarimg reads, and zbarimg's
texts other than the expected ones ("other": a second code, or a false read).

--check (the test): the made set only (--quick: a few per class), the default
fitting only; exits 1, naming each picture, when the default misses a text
zbar reads or reads a symbol zbar does not. --out writes the table as
Markdown (default build/fitting/table.md); --docs puts it into
docs/fitting.md between its table markers, for a deliberate regeneration.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import zbar_ref  # noqa: E402

MADE = ['generated', 'screenshots', 'small', 'large', 'shaded']
FITTINGS = ['flat', 'edge', 'paper', 'white']
MARK_BEGIN = '<!-- fitting table: bench/fitting_eval.py --docs -->'
MARK_END = '<!-- end of fitting table -->'


def pictures(d):
    return sorted(p for p in d.iterdir() if p.suffix.lower() in ('.png', '.jpg', '.jpeg'))


def expected(p):
    t = p.with_suffix('.txt')
    return zbar_ref.norm(t.read_bytes().decode('utf-8', 'replace')) if t.exists() else None


def rtsim_scan(rtsim, pics, fitting):
    """{picture: (texts, fitting chosen)}: rtsim's JSON lines."""
    # Under user-mode emulation (the cross test) rtsim runs through qemu, as
    # it starts rtmp_client and its -j workers through it.
    wrap = os.environ.get('RTSIM_EXEC_WRAPPER')
    cmd = ([wrap] if wrap else []) + [rtsim, 'scan', '--json', '-q', '-j', str(zbar_ref.jobs())]
    if fitting:
        cmd.append('--border=' + fitting)
    out = subprocess.run(cmd + ['--'] + [str(p) for p in pics], capture_output=True,
                         text=True, errors='replace').stdout
    got = {}
    for line in out.splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        got[r.get('image')] = ([zbar_ref.norm(s['text']) for s in r.get('results', [])],
                               r.get('fitting'))
    return got


def is_code(t, want):
    """Whether t is the picture's own code though not its expected text
    whole: the service's record cut it short, or an add-on came with it."""
    return want is not None and (want in t or (len(t) >= 64 and want.startswith(t)))


class Score:
    """One class under one fitting. zbar: pictures whose expected text
    zbarimg reads; both: of those, the ones rtsim reads too; reads: rtsim's
    reads of expected texts (zbar's or not); more: symbols of the picture's
    own code that rtsim reads and zbar does not; false: rtsim's symbols that
    are neither zbar's nor the picture's code; zfalse: zbar's texts other
    than the expected one."""

    def __init__(self, pics, zraw, got):
        self.zbar = self.both = self.reads = self.more = self.false = self.zfalse = 0
        self.bad = []
        for p in pics:
            want = expected(p)
            raw = zraw[str(p)]
            texts, _ = got.get(str(p), ([], None))
            zread = want is not None and zbar_ref.found(want, raw)
            self.zfalse += len(zbar_ref.others(raw, [want] if zread else []))
            self.zbar += zread
            self.reads += want in texts
            if zread and want in texts:
                self.both += 1
            elif zread:
                self.bad.append(f"{p}: zbar reads {want!r}, rtsim {texts!r}")
            for t in texts:
                if zbar_ref.found(t, raw):
                    continue
                if is_code(t, want):
                    self.more += 1
                else:
                    self.false += 1
                    self.bad.append(f"{p}: rtsim reads {t!r}, zbar does not")


def classes(a):
    out = []
    corpus = pathlib.Path(a.corpus) if a.corpus else None
    if corpus and corpus.is_dir() and not a.check:
        pics = [p for d in sorted(corpus.iterdir()) if d.is_dir() for p in pictures(d)]
        out.append(('photographs', pics))
    made = pathlib.Path(a.set)
    if a.check and made.is_dir():  # the test makes its pictures anew each run
        shutil.rmtree(made)
    if not (made / MADE[0]).is_dir():
        cmd = ['/usr/bin/python3', str(ROOT / 'testdata' / 'fitting_set.py'), str(made)]
        subprocess.run(cmd + (['--quick'] if a.quick else []), check=True)
    for name in MADE:
        if (made / name).is_dir():
            out.append((name, pictures(made / name)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--rtsim', default=str(ROOT / 'build' / 'bin' / 'rtsim'))
    ap.add_argument('--corpus', default=str(ROOT.parent / 'shared' / 'corpus'))
    ap.add_argument('--set', default=None)
    ap.add_argument('--fitting', action='append')
    ap.add_argument('--quick', action='store_true')
    ap.add_argument('--check', action='store_true')
    ap.add_argument('--out', default=str(ROOT / 'build' / 'fitting' / 'table.md'))
    ap.add_argument('--docs', action='store_true')
    a = ap.parse_args()
    if a.set is None:
        a.set = str(ROOT / 'build' / ('fitting-set-quick' if a.quick else 'fitting-set'))
    fittings = [None] + ([] if a.check else (a.fitting or FITTINGS))

    rows, failures = [], []
    for name, pics in classes(a):
        zraw = zbar_ref.read_all(pics)
        row = [name, len(pics)]
        for f in fittings:
            got = rtsim_scan(a.rtsim, pics, f)
            sc = Score(pics, zraw, got)
            if f is None:
                row += [sc.zbar, sc.zfalse]
                chosen = {}
                for _, c in got.values():
                    chosen[c] = chosen.get(c, 0) + 1
                row.append(', '.join(f"{c} {n}" for c, n in sorted(chosen.items(),
                                                                    key=lambda x: -x[1])))
                failures += sc.bad
            row.append(sc)
        rows.append(row)
        print(f"{name}: done", file=sys.stderr)

    head = ['class', 'pictures', 'zbar reads', 'default (auto)']
    head += [f for f in fittings[1:]]
    head.append('auto chose')
    lines = ['| ' + ' | '.join(head) + ' |',
             '|---|' + '---:|' * (len(head) - 2) + '---|']

    def cell(c):
        share = f"{100.0 * c.both / c.zbar:.1f}%" if c.zbar else '-'
        out = f"**{share}** {c.both}, {c.reads} read"
        if c.more:
            out += f", +{c.more} more"
        if c.false:
            out += f", {c.false} false"
        return out

    for r in rows:
        name, n, z, zextra, chosen = r[:5]
        cells = [name, str(n), str(z) + (f", {zextra} other" if zextra else '')]
        cells += [cell(c) for c in r[5:]]
        cells.append(chosen)
        lines.append('| ' + ' | '.join(cells) + ' |')
    table = '\n'.join(lines) + '\n'
    print(table)
    out = pathlib.Path(a.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(table)
    if a.docs:
        page = ROOT / 'docs' / 'fitting.md'
        text = page.read_text()
        b, e = text.index(MARK_BEGIN) + len(MARK_BEGIN), text.index(MARK_END)
        page.write_text(text[:b] + '\n' + table + text[e:])
    if a.check and failures:
        print('\n'.join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == '__main__':
    main()
