#!/usr/bin/python3
"""Batch speed of rtsim scan beside zbarimg, side by side in one run.

Times, on the same machine and in the same run:
  - rtsim scan -j 1 on one picture (the time of one picture, service start
    and stop included),
  - rtsim scan with its default -j on every picture of the corpus,
  - rtsim scan -j 1 on the corpus, for reference,
  - zbarimg on the same pictures.
The goal: the corpus with the default -j takes at most
1.25 x (pictures / N) x the one-picture time, N being the default -j
(the CPUs rtsim may use, at most 16, and no more than the pictures).

  bench/rtsim_batch.py [--rtsim build/bin/rtsim] [--corpus ../shared/corpus]
                       [--runs 3] [--no-serial] [--json FILE]

Each time is the median of --runs runs.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import zbar_ref  # noqa: E402  zbarimg run as every rtsim figure compares it


def pictures(corpus):
    return sorted(str(p) for d in sorted(corpus.iterdir()) if d.is_dir()
                  for p in sorted(d.iterdir())
                  if p.suffix.lower() in ('.png', '.jpg', '.jpeg'))


def timed(cmd, runs):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - t0)
        if r.returncode not in (0, 4):
            sys.exit(f"rtsim_batch: {cmd[0]} ended with status {r.returncode}")
    return statistics.median(times)


def default_jobs():
    try:
        n = len(os.sched_getaffinity(0))
    except AttributeError:
        n = os.cpu_count() or 1
    return max(1, min(16, n))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--rtsim', default=str(ROOT / 'build' / 'bin' / 'rtsim'))
    ap.add_argument('--corpus', default=str(ROOT.parent / 'shared' / 'corpus'))
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--no-serial', action='store_true',
                    help='skip the -j 1 pass over the corpus (the slowest figure)')
    ap.add_argument('--json', metavar='FILE')
    a = ap.parse_args()

    pics = pictures(pathlib.Path(a.corpus))
    if not pics:
        sys.exit(f"rtsim_batch: no pictures under {a.corpus}")
    n = min(default_jobs(), len(pics))
    scan = [a.rtsim, 'scan', '-q']

    one = timed(scan + ['-j', '1', pics[0]], a.runs)
    batch = timed(scan + ['--'] + pics, a.runs)
    serial = None if a.no_serial else timed(scan + ['-j', '1', '--'] + pics, 1)
    zbar = timed(zbar_ref.ZBARIMG + pics, a.runs)
    bound = 1.25 * (len(pics) / n) * one

    rows = [('rtsim scan -j 1, one picture', one),
            (f'rtsim scan (default -j {n}), {len(pics)} pictures', batch)]
    if serial is not None:
        rows.append((f'rtsim scan -j 1, {len(pics)} pictures', serial))
    rows.append((f'zbarimg, {len(pics)} pictures', zbar))
    width = max(len(r[0]) for r in rows)
    for name, t in rows:
        print(f"{name:<{width}}  {t:8.2f} s")
    met = batch <= bound
    print(f"goal: at most 1.25 x ({len(pics)} / {n}) x {one:.2f} s = {bound:.2f} s: "
          f"{'met' if met else 'missed'} ({batch:.2f} s)")

    if a.json:
        out = {'pictures': len(pics), 'jobs': n, 'runs': a.runs,
               'one_picture_s': one, 'batch_s': batch, 'serial_s': serial,
               'zbarimg_s': zbar, 'bound_s': bound, 'met': met}
        pathlib.Path(a.json).write_text(json.dumps(out, indent=2) + '\n')


if __name__ == '__main__':
    main()
