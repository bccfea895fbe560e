#!/usr/bin/python3
"""Describes this machine for the performance page, as JSON (argv[1]).

Reads lscpu's JSON and the system's files; no value passes through a shell,
so a quote or a dollar sign in a CPU's name arrives as it is.
"""
import json
import os
import platform
import subprocess
import sys
import time


def run(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def lscpu():
    """lscpu -J's fields by name (the trailing colon dropped)."""
    try:
        doc = json.loads(run("lscpu", "-J"))
    except ValueError:
        return {}
    out = {}

    def walk(rows):
        for r in rows:
            out.setdefault(r["field"].rstrip(":"), r.get("data") or "")
            walk(r.get("children", []))

    walk(doc.get("lscpu", []))
    return out


def version(pkg):
    """The installed version of a package (the first, when several architectures have it)."""
    lines = run("dpkg-query", "-W", "-f=${Version}\\n", pkg).splitlines()
    return lines[0] if lines else "?"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    c = lscpu()
    f = lambda k: c.get(k, "?")  # noqa: E731
    with open("/proc/meminfo") as m:
        kb = next(int(line.split()[1]) for line in m if line.startswith("MemTotal:"))
    with open("/etc/debian_version") as d:
        debian = d.read().strip()
    commit = run("git", "-C", root, "rev-parse", "--short", "HEAD")
    dirty = subprocess.run(["git", "-C", root, "diff", "--quiet", "HEAD", "--", "service", "frame",
                            "ipc", "bench"]).returncode != 0
    load = sys.argv[2] if len(sys.argv) > 2 else ""
    with open("/proc/loadavg") as la:
        load_after = " ".join(la.read().split()[:3])
    m = {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "commit": commit + (", with local changes" if dirty else ""),
        "cpu": "%s, family %s model %s, %s BogoMIPS" % (f("Model name"), f("CPU family"), f("Model"),
                                                          f("BogoMIPS")),
        "cpus": "%d (%s thread(s) per core, %s socket)" % (os.cpu_count(), f("Thread(s) per core"),
                                                           f("Socket(s)")),
        "caches": "L1d %s, L2 %s, L3 %s" % (f("L1d cache"), f("L2 cache"), f("L3 cache")),
        "hypervisor": "%s (%s virtualisation)" % (f("Hypervisor vendor"), f("Virtualization type")),
        "memory": "%.1f GiB" % (kb / 1048576.0),
        "kernel": "%s %s (%s)" % (platform.system(), platform.release(), platform.machine()),
        "os": "Debian " + debian,
        "compiler": run("c++", "--version").splitlines()[0] if run("c++", "--version") else "?",
        "zbar": "libzbar0 %s, zbarimg %s" % (version("libzbar0"), version("zbar-tools")),
        "benchmark": "%s (Debian's build, which reports itself as a debug build; the pairs are "
                     "timed by hand around the code under test)" % version("libbenchmark-dev"),
        "load_before": load,
        "load_after": load_after,
    }
    with open(sys.argv[1], "w") as out:
        json.dump(m, out, indent=1)


if __name__ == "__main__":
    main()
