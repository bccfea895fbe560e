"""Plots the RSS samples of one or more rtmp_soak runs against scans (or passes).

usage: plot_soak.py --out PNG --title TITLE --baseline N LABEL=CSV [LABEL=CSV ...]

Left the whole run; right each run's RSS growth from its first sample at or
after N (the baseline rtmp_soak judges against), with the 256 KiB limit.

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
    ap.add_argument("--limit", type=float, default=256, help="KiB, drawn on the growth plot")
    ap.add_argument("runs", nargs="+", metavar="LABEL=CSV")
    args = ap.parse_args()

    # Left: the whole run, one-time allocations of the first scans included.
    # Right: growth from the baseline sample on, against the limit.
    fig, (whole, growth) = plt.subplots(1, 2, figsize=(12, 5))
    unit = "scans"
    for run in args.runs:
        label, path = run.split("=", 1)
        unit, data = read(path)
        if not data:
            continue
        xs = [r[0] for r in data]
        whole.plot(xs, [r[1] / 1024.0 for r in data], marker=".", label=label)
        # As rtmp_soak judges: a run shorter than ten baselines from a tenth.
        at = min(args.baseline, data[-1][0] / 10)
        base = next((r for r in data if r[0] >= at), data[0])
        tail = [r for r in data if r[0] >= base[0]]
        fds = sorted({int(r[4]) for r in data})
        growth.plot([r[0] for r in tail], [r[1] - base[1] for r in tail], marker=".",
                    label=f"{label}: {tail[-1][1] - base[1]:+.0f} KiB, "
                    f"descriptors {', '.join(map(str, fds))}")
    whole.set_xlabel(unit)
    whole.set_ylabel("resident set (MiB)")
    whole.set_title("RSS")
    whole.legend(loc="lower right", fontsize=8)
    growth.axhline(args.limit, color="red", linestyle="--", linewidth=1,
                   label=f"limit {args.limit:.0f} KiB")
    growth.set_xlabel(unit)
    growth.set_ylabel("RSS growth from the baseline sample (KiB)")
    growth.set_title("growth after the first scans")
    growth.legend(loc="upper left", fontsize=8)
    for ax in (whole, growth):
        ax.grid(True, alpha=0.3)
    fig.suptitle(args.title)
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)


if __name__ == "__main__":
    main()
