#!/usr/bin/python3
"""Writes docs/performance.md and its plot from one run of scripts/bench.

Inputs (all from the same run):
  --inprocess FILE   Google Benchmark JSON of rtmp_bench
  --onecore FILE     the same of its relay pairs with every thread on one CPU
  --system FILE      JSON of rtmp_bench_system
  --machine FILE     JSON with the machine's description (made by scripts/bench)
  --batch FILE       JSON of bench/rtsim_batch.py (optional: without a corpus
                     of photographs the run has none)
  --out FILE         the Markdown page
  --plot FILE        the PNG of the request-to-completion distribution

Every measured figure of the page comes from these files (figures.py, beside
this script); the goals it is judged against are judge.py's GOALS; the words
are the template performance.md.j2, whose only numbers of its own are the
service's fixed sizes and periods (the 1036-byte record, the 64-byte reply,
the 2073600-byte plane, renewal every 64 scans); the plot is plot.py.
"""
import argparse
import json
import os
import re

import jinja2

import figures
import judge
import plot

HERE = os.path.dirname(os.path.abspath(__file__))

MACHINE_ROWS = [
    ("cpu", "CPU"),
    ("cpus", "CPUs"),
    ("caches", "Caches"),
    ("hypervisor", "Virtualisation"),
    ("memory", "Memory"),
    ("kernel", "Kernel"),
    ("os", "OS"),
    ("compiler", "Compiler"),
    ("zbar", "zbar"),
    ("benchmark", "Google Benchmark"),
    ("load_before", "Load average before the run"),
    ("load_after", "Load average after the run"),
]
REGIMES = [("uniform", "random", ""), ("back_to_back", "after notice", "")]


def load(path):
    with open(path) as f:
        return json.load(f)


def num(x, fmt):
    return fmt % x


def pct(ratio, fmt="%+.2f%%"):
    return fmt % (100.0 * (ratio - 1.0))


def met(ok):
    return "**met**" if ok else "**missed**"


def render(F, V, plot_name):
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(HERE),
        undefined=jinja2.StrictUndefined, keep_trailing_newline=True)
    page = env.get_template("performance.md.j2").render(
        F=F, V=V, G=judge.GOALS, num=num, pct=pct, met=met, plot_name=plot_name,
        in_use_kb=figures.in_use_kb,
        machine_rows=MACHINE_ROWS, regimes=REGIMES,
        placement_names=judge.PLACEMENT_NAMES)
    # The template's loops leave runs of blank lines; Markdown needs one.
    return re.sub(r"\n{3,}", "\n\n", page).rstrip("\n") + "\n"


def main():
    ap = argparse.ArgumentParser()
    for a in ("inprocess", "onecore", "system", "machine", "out", "plot"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("--batch")
    args = ap.parse_args()

    F = figures.compute(load(args.inprocess), load(args.onecore), load(args.system), load(args.machine),
                        load(args.batch) if args.batch else None)
    V = judge.judge(F)
    plot.plot(F, args.plot)
    with open(args.out, "w") as f:
        f.write(render(F, V, os.path.basename(args.plot)))


if __name__ == "__main__":
    main()
