#!/usr/bin/python3
"""Batch speed of rtsim scan beside zbarimg, side by side in one run.

Times, on the same machine and in the same run:
  - rtsim scan -j 1 on one picture (service start and stop included),
  - rtsim scan with its default -j on every picture of the corpus, on all the
    CPUs rtsim may use and held to 2 (taskset -c 0,1), with the peak of the
    summed resident memory of rtsim and its services,
  - rtsim scan -j 1 on the corpus, whose results every other run must repeat,
  - zbarimg on the same pictures, on all CPUs and on the same 2.
Goals: on all CPUs no slower than zbarimg, under 2 GiB, the same results; on
2 CPUs within 1.2 x the CPU bound, the sum of the services' passes (each
picture's request to notice, from --json, with -j 1) over 2 CPUs.

  bench/rtsim_batch.py [--rtsim build/bin/rtsim] [--corpus ../shared/corpus]
                       [--runs 3] [--json FILE]

Each time is the median of --runs runs.
"""
import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import zbar_ref  # noqa: E402  zbarimg run as every rtsim figure compares it


def pictures(corpus):
    return sorted(str(p) for d in sorted(corpus.iterdir()) if d.is_dir()
                  for p in sorted(d.iterdir())
                  if p.suffix.lower() in ('.png', '.jpg', '.jpeg'))


def tree_rss_kib(root):
    """Summed VmRSS of a process and its descendants, and how many services."""
    kids, rss, names = {}, {}, {}
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % d) as f:
                st = f.read()
            ppid = int(st[st.rindex(')') + 2:].split()[1])
            names[int(d)] = st[st.index('(') + 1:st.rindex(')')]
            kids.setdefault(ppid, []).append(int(d))
            with open('/proc/%s/status' % d) as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        rss[int(d)] = int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
    total, services, todo = 0, 0, [root]
    while todo:
        p = todo.pop()
        total += rss.get(p, 0)
        services += names.get(p) == 'rtmp_client'
        todo.extend(kids.get(p, []))
    return total, services


def children_cpu():
    """CPU (user + system) of every process this one has waited for, and of
    theirs: rtsim reaps its workers, they their services and decoders."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_once(cmd, capture=False):
    """One run: wall time, peak summed memory, peak services, its output, the
    CPU of its whole process tree."""
    with tempfile.TemporaryFile('w+') as out:
        c0 = children_cpu()
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=out if capture else subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, text=True)
        peak, services = 0, 0
        while p.poll() is None:
            m, n = tree_rss_kib(p.pid)
            peak, services = max(peak, m), max(services, n)
            time.sleep(0.01)
        wall = time.monotonic() - t0
        cpu = children_cpu() - c0
        out.seek(0)
        text = out.read()
    if p.returncode not in (0, 4):
        sys.exit(f"rtsim_batch: {cmd[0]} ended with status {p.returncode}")
    return wall, peak, services, text, cpu


def results(text):
    """Each picture's symbols from --json lines (without the times), and the
    sum of the times."""
    recs = [json.loads(line) for line in text.splitlines() if line]
    return ([(r['image'], [(x['type'], x['text']) for x in r.get('results', [])], r.get('error'))
             for r in recs], sum(r.get('ms', 0) for r in recs) / 1000.0)


def timed(cmd, runs):
    return statistics.median(run_once(cmd)[0] for _ in range(runs))


def batch(cmd, runs):
    """The median run by wall time, with its memory and its output."""
    rs = sorted((run_once(cmd, capture=True) for _ in range(runs)), key=lambda r: r[0])
    return rs[len(rs) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--rtsim', default=str(ROOT / 'build' / 'bin' / 'rtsim'))
    ap.add_argument('--corpus', default=str(ROOT.parent / 'shared' / 'corpus'))
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--json', metavar='FILE')
    a = ap.parse_args()

    pics = pictures(pathlib.Path(a.corpus))
    if not pics:
        sys.exit(f"rtsim_batch: no pictures under {a.corpus}")
    two = ['taskset', '-c', '0,1']
    scan = [a.rtsim, 'scan', '-q', '--json']
    cpus = len(os.sched_getaffinity(0))

    one = timed(scan + ['-j', '1', pics[0]], a.runs)
    all_t, all_mem, all_jobs, all_out, _ = batch(scan + ['--'] + pics, a.runs)
    zbar = timed(zbar_ref.ZBARIMG + pics, a.runs)
    two_t, two_mem, two_jobs, two_out, two_cpu = batch(two + scan + ['--'] + pics, a.runs)
    zbar2 = timed(two + zbar_ref.ZBARIMG + pics, a.runs)
    all_res, _ = results(all_out)
    two_res, _ = results(two_out)
    serial, _, _, ref_out, serial_cpu = run_once(scan + ['-j', '1', '--'] + pics, capture=True)
    # Where the CPU outside the passes goes: a service started and stopped
    # with no request (rtsim run -n 0), less rtsim's own start (--help).
    life_ms = 1000 * statistics.median(
        run_once([a.rtsim, 'run', '-n', '0'])[4] - run_once([a.rtsim, '--help'])[4]
        for _ in range(20))
    ref_res, passes_s = results(ref_out)
    exact = two_res == all_res == ref_res
    # The CPU bound on 2 CPUs: every pass's own time (request to notice, the
    # request being served at the service's first look) as -j 1 measured
    # them, one service at a time, none waiting for a CPU, over 2 CPUs.
    bound2 = passes_s / 2

    rows = [('rtsim scan -j 1, one picture', one),
            (f'rtsim scan (default, {all_jobs} services at once), {len(pics)} pictures', all_t),
            (f'zbarimg, {len(pics)} pictures', zbar),
            (f'on 2 CPUs: rtsim scan (default, {two_jobs} services at once)', two_t),
            ("the passes' own times over 2 CPUs (the CPU bound)", bound2),
            ('on 2 CPUs: zbarimg', zbar2)]
    rows.append((f'rtsim scan -j 1, {len(pics)} pictures', serial))
    width = max(len(r[0]) for r in rows)
    for name, t in rows:
        print(f"{name:<{width}}  {t:8.2f} s")
    outside = (two_cpu - passes_s) / len(pics) * 1000
    print(f"CPU on 2 CPUs: {two_cpu:.2f} s, the passes {passes_s:.2f} s, {outside:.1f} ms a picture "
          f"outside them, of which a service's start and stop {life_ms:.1f} ms")
    print(f"memory at the peak: {all_mem / 1024:.0f} MiB on all CPUs, {two_mem / 1024:.0f} MiB on 2")
    met_all = all_t <= zbar and all_mem < 2 * 1024 * 1024 and exact
    met_two = two_t <= 1.2 * bound2
    ref_name = '-j 1'
    print(f"goal, all CPUs: no slower than zbarimg ({all_t:.2f} s against {zbar:.2f} s), "
          f"under 2 GiB, the results of {ref_name} ({exact}): {'met' if met_all else 'missed'}")
    print(f"goal, 2 CPUs: within 1.2 x {bound2:.2f} s: {'met' if met_two else 'missed'} "
          f"({two_t / bound2:.2f}x)")

    if a.json:
        out = {'pictures': len(pics), 'cpus': cpus, 'runs': a.runs, 'one_picture_s': one,
               'batch_s': all_t, 'jobs': all_jobs, 'memory_kib': all_mem, 'zbarimg_s': zbar,
               'serial_s': serial, 'exact': exact, 'exact_against': ref_name,
               'symbols': sum(len(x[1]) for x in all_res),
               'two_s': two_t, 'two_jobs': two_jobs, 'two_memory_kib': two_mem,
               'passes_s': passes_s, 'two_bound_s': bound2, 'two_zbarimg_s': zbar2,
               'two_cpu_s': two_cpu, 'serial_cpu_s': serial_cpu, 'service_life_ms': life_ms,
               'met_all': met_all, 'met_two': met_two}
        pathlib.Path(a.json).write_text(json.dumps(out, indent=2) + '\n')


if __name__ == '__main__':
    main()
