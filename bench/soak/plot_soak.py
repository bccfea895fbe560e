"""Plots the RSS samples of one or more rtmp_soak runs against scans (or passes).

usage: plot_soak.py --out PNG --title TITLE --baseline N LABEL=CSV [LABEL=CSV ...]

The legend gives each run's RSS growth from its first sample at or after N
(the baseline rtmp_soak judges against) to its last.

Each CSV is what rtmp_soak --csv writes: a header whose first column names the
unit (scans or passes), then rss_kib, anon_kib, heap_kib, fds, seconds.
Run with Debian's /usr/bin/python3 (python3-matplotlib).
"""

import argparse
import csv

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    unit = rows[0][0]
    data = [[float(v) for v in r] for r in rows[1:] if r]
    return unit, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--title", required=True)
    ap.add_argument("--baseline", type=float, default=0)
    ap.add_argument("runs", nargs="+", metavar="LABEL=CSV")
    args = ap.parse_args()

    fig, ax = plt.subplots(figsize=(9, 5))
    unit = "scans"
    for run in args.runs:
        label, path = run.split("=", 1)
        unit, data = read(path)
        if not data:
            continue
        xs = [r[0] for r in data]
        rss = [r[1] / 1024.0 for r in data]
        # As rtmp_soak judges: a run shorter than ten baselines from a tenth.
        at = min(args.baseline, data[-1][0] / 10)
        base = next((r for r in data if r[0] >= at), data[0])
        growth = data[-1][1] - base[1]
        ax.plot(xs, rss, marker=".",
                label=f"{label}: {growth:+.0f} KiB from {unit} {base[0]:.0f} to {xs[-1]:.0f}")
        fds = sorted({int(r[4]) for r in data})
        ax.annotate(f"descriptors: {', '.join(map(str, fds))}", (xs[-1], rss[-1]),
                    textcoords="offset points", xytext=(-10, 8), ha="right", fontsize=8)
    ax.set_xlabel(unit)
    ax.set_ylabel("resident set (MiB)")
    ax.set_title(args.title)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
