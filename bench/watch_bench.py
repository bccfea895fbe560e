#!/usr/bin/python3
"""rtsim-watch's two costs that grow with a clip: the decode speed of a
1080p H.264 clip on one CPU (it must be at or above the clip's rate for a
watch to keep up), and the memory of a watch over a long clip (it must
not grow with the clip's length).

    bench/watch_bench.py [--bin build-release/bin] [--minutes 10] [--out DIR]

Clips are made with ffmpeg under --out (default build/bench-watch/); the
figures are printed as JSON.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True)


def clip(path, seconds, qr):
    """1080p at 30 frames per second: a moving test pattern with a QR code
    on it, as H.264 in MP4 the way a phone or camera records it."""
    if os.path.exists(path):
        return path
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=%d" % seconds, "-i", qr,
           "-filter_complex", "overlay=x='200+100*sin(t)':y=300", "-c:v", "libx264",
           "-preset", "fast", "-pix_fmt", "yuv420p", path)
    return path


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench-watch"))
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                    help="the one CPU of the decode run (default: the last allowed)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    qr = os.path.join(a.out, "qr.png")
    subprocess.run(["qrencode", "-s", "8", "-o", qr, "rtsim-watch benchmark"], check=True)

    short = clip(os.path.join(a.out, "1080p-20s.mp4"), 20, qr)
    runs = []
    for _ in range(3):
        p = subprocess.run(["taskset", "-c", str(a.cpu),
                            os.path.join(a.bin, "rtmp_bench_video"), short],
                           capture_output=True, check=True)
        runs.append(json.loads(p.stdout))
    fps = sorted(r["fps"] for r in runs)
    result = {"decode": {"clip": "1920x1080 H.264, 30 fps, 20 s", "cpu": a.cpu,
                         "fps_runs": fps, "fps_median": fps[1],
                         "max_rss_kib": max(r["max_rss_kib"] for r in runs)}}
    print(json.dumps(result["decode"]), flush=True)

    if a.minutes > 0:
        long = clip(os.path.join(a.out, "1080p-%gmin.mp4" % a.minutes), int(a.minutes * 60), qr)
        w = subprocess.Popen([os.path.join(a.bin, "rtsim-watch"), "-q", "--all", long],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        samples = []
        t0 = time.monotonic()
        lines = 0
        os.set_blocking(w.stdout.fileno(), False)
        while w.poll() is None:
            time.sleep(5)
            try:
                chunk = w.stdout.read()
                lines += chunk.count(b"\n") if chunk else 0
            except BlockingIOError:
                pass
            svc = children(w.pid)
            samples.append({"t": round(time.monotonic() - t0, 1),
                            "watch_rss_kib": status_kib(w.pid, "VmRSS"),
                            "service_rss_kib": sum(status_kib(c, "VmRSS") or 0 for c in svc)})
        rest = w.stdout.read() or b""
        lines += rest.count(b"\n")
        usable = [s for s in samples if s["watch_rss_kib"]]
        result["long"] = {"clip": "1920x1080 H.264, 30 fps, %g min" % a.minutes,
                          "status": w.returncode, "reads": lines,
                          "wall_s": round(time.monotonic() - t0, 1),
                          "first_minute": usable[min(len(usable) - 1, 12)] if usable else None,
                          "last": usable[-1] if usable else None,
                          "watch_rss_max_kib": max((s["watch_rss_kib"] for s in usable),
                                                   default=None)}
        print(json.dumps(result["long"]), flush=True)
    with open(os.path.join(a.out, "watch-bench.json"), "w") as f:
        json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
