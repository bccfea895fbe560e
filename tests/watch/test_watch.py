#!/usr/bin/python3
"""rtsim-watch through the real service: clips made here with ffmpeg from
codes made with qrencode and zint, as H.264 in MP4, raw NV12 and Y800 dumps
and Y4M; damaged and truncated clips; a missing device; an interrupt.

    test_watch.py BIN_DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None
WORK = None

# The clip: 640x480 at 10 frames per second, 6 s. A QR code is on view from
# 1.0 s to 3.0 s; a Code 128 enters at 2.0 s and moves right until it leaves
# at 5.0 s. Frame numbers follow: 10 frames a second.
FPS = 10
SECONDS = 6
QR_TEXT = "watch-qr-0123456789"
LINEAR_TEXT = "WATCH128"
QR = ("QR-Code:" + QR_TEXT, 1.0, 3.0)
LINEAR = ("CODE-128:" + LINEAR_TEXT, 2.0, 5.0)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=kw.pop("timeout", 120), **kw)


def ffmpeg(*args):
    p = run(["ffmpeg", "-v", "error", "-y"] + list(args))
    if p.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + p.stderr.decode(errors="replace"))


def make_clips(d):
    """The clip as MP4 (H.264), MKV, raw NV12, raw Y800 and Y4M."""
    qr, bars = os.path.join(d, "qr.png"), os.path.join(d, "bars.png")
    subprocess.run(["qrencode", "-s", "5", "-m", "4", "-o", qr, QR_TEXT], check=True)
    subprocess.run(["zint", "-b", "20", "--scale=2", "--height=40", "--whitesp=10",
                    "-o", bars, "-d", LINEAR_TEXT], check=True, capture_output=True)
    graph = ("[0][1]overlay=40:60:enable='between(t,1,2.95)'[a];"
             "[a][2]overlay=x='20+40*(t-2)':y=300:enable='between(t,2,4.95)'")
    src = ["-f", "lavfi", "-i", "color=white:s=640x480:r=%d:d=%d" % (FPS, SECONDS),
           "-i", qr, "-i", bars, "-filter_complex", graph]
    clips = {}
    clips["mp4"] = os.path.join(d, "clip.mp4")
    ffmpeg(*src, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", clips["mp4"])
    clips["mkv"] = os.path.join(d, "clip.mkv")
    ffmpeg(*src, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", clips["mkv"])
    clips["nv12"] = os.path.join(d, "clip.nv12")
    ffmpeg(*src, "-f", "rawvideo", "-pix_fmt", "nv12", clips["nv12"])
    clips["y800"] = os.path.join(d, "clip.y800")
    ffmpeg(*src, "-f", "rawvideo", "-pix_fmt", "gray", clips["y800"])
    clips["y4m"] = os.path.join(d, "clip.y4m")
    ffmpeg(*src, "-pix_fmt", "yuv420p", clips["y4m"])
    return clips


RAW = {"nv12": ["--raw-format", "nv12", "--size", "640x480", "--fps", str(FPS)],
       "y800": ["--raw-format", "y800", "--size", "640x480", "--fps", str(FPS)]}


def watch(args, **kw):
    return run([os.path.join(BIN, "rtsim-watch")] + args, **kw)


def passes_of(out):
    return [json.loads(l) for l in out.decode().splitlines()]


def read_in(p, symbol):
    return any(r["type"] + ":" + r["text"] == symbol for r in p["results"])


class Timed(unittest.TestCase):
    """At the camera's rhythm: a code is first read by the first or second
    pass after it came into view, and never outside its time on view."""

    def check(self, name, args):
        p = watch(["--json", "-q"] + args)
        self.assertEqual(p.returncode, 0, p.stderr)
        passes = passes_of(p.stdout)
        self.assertGreater(len(passes), 4, name)
        for symbol, enter, leave in (QR, LINEAR):
            after = [q for q in passes if enter <= q["t"] < leave]
            self.assertGreaterEqual(len(after), 2, (name, symbol))
            self.assertTrue(read_in(after[0], symbol) or read_in(after[1], symbol),
                            (name, symbol, after[:2]))
            for q in passes:
                if read_in(q, symbol):
                    self.assertTrue(enter <= q["t"] < leave, (name, symbol, q))
        ts = [q["t"] for q in passes]
        self.assertEqual(ts, sorted(ts), name)

    def test_every_source_kind(self):
        for name, args in (("mp4", [CLIPS["mp4"]]), ("nv12", RAW["nv12"] + [CLIPS["nv12"]]),
                           ("y4m", [CLIPS["y4m"]])):
            with self.subTest(name):
                self.check(name, args)

    def test_default_output_and_summary(self):
        plot = os.path.join(WORK, "timeline.png")
        p = watch(["--plot", plot, CLIPS["mp4"]])
        self.assertEqual(p.returncode, 0, p.stderr)
        # zbarcam's convention: one line per sighting, both codes once.
        self.assertEqual(sorted(p.stdout.decode().splitlines()), sorted([QR[0], LINEAR[0]]))
        err = p.stderr.decode()
        self.assertIn(QR[0] + "  first read at", err)
        with open(plot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class EveryFrame(unittest.TestCase):
    def test_reads_each_frame_as_scan_reads_it_as_a_picture(self):
        p = watch(["--every-frame", "-j", "3", "--json", "-q"] + RAW["y800"] + [CLIPS["y800"]],
                  timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        passes = passes_of(p.stdout)
        self.assertEqual([q["frame"] for q in passes], list(range(FPS * SECONDS)))
        # The same frames as lossless pictures, through rtsim scan.
        frames = [5, 12, 25, 33, 47]
        pngs = []
        for n in frames:
            png = os.path.join(WORK, "frame%d.png" % n)
            ffmpeg("-f", "rawvideo", "-pix_fmt", "gray", "-s", "640x480", "-i", CLIPS["y800"],
                   "-vf", "select=eq(n\\,%d)" % n, "-frames:v", "1", png)
            pngs.append(png)
        s = run([os.path.join(BIN, "rtsim"), "scan", "--json"] + pngs, timeout=600)
        scans = [json.loads(l) for l in s.stdout.decode().splitlines()]
        self.assertEqual(len(scans), len(frames), s.stderr)
        for n, scan in zip(frames, scans):
            want = sorted(r["type"] + ":" + r["text"] for r in scan["results"])
            got = sorted(r["type"] + ":" + r["text"] for r in passes[n]["results"])
            self.assertEqual(got, want, n)
        self.assertTrue(read_in(passes[15], QR[0]) and read_in(passes[25], LINEAR[0]))


class Damage(unittest.TestCase):
    """A damaged or truncated source ends with one clear error after the
    results so far: status 1, never a crash or a hang."""

    def damaged(self, name, data):
        path = os.path.join(WORK, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_sources(self):
        with open(CLIPS["mkv"], "rb") as f:
            mkv = f.read()
        with open(CLIPS["nv12"], "rb") as f:
            nv12 = f.read()
        mid = len(mkv) // 2
        frame = 640 * 480 * 3 // 2
        cases = [
            ("corrupt middle", [self.damaged("corrupt.mkv", mkv[:mid] + bytes(
                (i * 151 + 7) & 0xff for i in range(4096)) + mkv[mid + 4096:])], "damaged"),
            ("truncated end", [self.damaged("short.mkv", mkv[:len(mkv) * 6 // 10])],
             "damaged or truncated"),
            ("raw dump ending inside a frame",
             RAW["nv12"] + [self.damaged("short.nv12", nv12[:frame * 40 + frame // 3])],
             "truncated"),
        ]
        for name, args, word in cases:
            with self.subTest(name):
                p = watch(["--all", "-q"] + args)
                self.assertEqual(p.returncode, 1, (name, p.stderr))
                err = p.stderr.decode()
                self.assertIn(word, err, name)
                self.assertIn(QR[0], p.stdout.decode(), name)  # the results so far

    def test_missing_device_and_file(self):
        for src in ("/dev/video99", os.path.join(WORK, "no-such-clip.mp4")):
            with self.subTest(src):
                p = watch([src])
                self.assertEqual(p.returncode, 1)
                err = p.stderr.decode()
                self.assertIn(src, err)
                self.assertEqual(len(err.splitlines()), 1, err)


def leftovers(tmp):
    """Processes that still carry this test's TMPDIR, and what is in it."""
    procs = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("TMPDIR=" + tmp).encode() + b"\0" in f.read():
                    procs.append(pid)
        except OSError:
            pass
    return procs, os.listdir(tmp)


class Interrupt(unittest.TestCase):
    """Ctrl-C ends a watch with the summary so far and leaves no process or
    directory behind, in either mode."""

    def test_interrupt(self):
        long_clip = os.path.join(WORK, "long.mkv")
        qr = os.path.join(WORK, "qr.png")
        ffmpeg("-f", "lavfi", "-i", "color=white:s=320x240:r=10:d=120", "-i", qr,
               "-filter_complex", "overlay=10:10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
               long_clip)
        for name, args in (("timed", []), ("every frame", ["--every-frame", "-j", "3"])):
            with self.subTest(name):
                tmp = tempfile.mkdtemp(dir=WORK)
                env = dict(os.environ, TMPDIR=tmp)
                p = subprocess.Popen([os.path.join(BIN, "rtsim-watch")] + args + [long_clip],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                try:
                    first = p.stdout.readline()  # a read: the service is scanning
                    self.assertEqual(first.decode().strip(), QR[0])
                    p.send_signal(signal.SIGINT)
                    out, err = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
                self.assertIn(b"rtsim: interrupted", err)
                self.assertIn(QR[0].encode() + b"  first read at", err)
                # Gone once the watch has gone: its service and workers, and
                # every private directory.
                deadline = time.monotonic() + 30
                while leftovers(tmp) != ([], []) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(leftovers(tmp), ([], []))


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as d:
        WORK = d
        CLIPS = make_clips(d)
        unittest.main(verbosity=2)
