"""The goals of the performance report and the verdict on one run's figures.

The goals are the project's regression guard; they are the only numbers of
the report that do not come from the run.
"""
GOALS = dict(
    copy_ratio=1.1,        # frame copy out of the mapped window <= 1.1x memcpy
    scan_ratio=1.01,       # scan pass <= 1.01x bare zbar + memcpy
    relay_ratio=2.0,       # relay right after a scan <= 2x the raw round trip there
    reply_p99_ratio=2.0,   # service-procedure reply p99 under load <= 2x idle
    loop_p99_ms=2.0,       # |wait - (P - phase)| at p99, requests arriving in the sleep
    work_ratio=1.01,       # each request's work <= 1.01 x the in-process pass beside it
    heap_growth_kb=1,      # bytes in use (no per-thread cache), last half of whole cycles
    idle_pct=0.1,          # idle CPU under 0.1% of a core
    batch_zbarimg=1.0,     # rtsim scan's default over the corpus <= 1.0 x zbarimg, all CPUs
    batch_memory_kib=2 * 1024 * 1024,  # ... its process tree under 2 GiB at the peak
    batch_two_ratio=1.2,   # held to 2 CPUs: <= 1.2 x the passes' own times over 2 CPUs
)

# The relay's placements (figures.PLACEMENTS) as the page and the summary name them.
PLACEMENT_NAMES = dict(one_core="one core", free="free", after_scan="after a scan")


def cause(s, excess_ms, work=False, spread=None):
    """Why one request missed: the machine's load or the service's own time.

    spread, for the work: per frame, the in-process passes' own range over
    the run (the fastest and the slowest of the same pass in this process).
    An excess the same code shows in-process from one pass to the next is
    the machine's, not something the service added."""
    if s["pass_at_look"]:
        return "machine: the pass beside still ran at the look"
    if s["runq_ms"] >= excess_ms:
        return "machine load: %.2f ms in the run queue" % s["runq_ms"]
    if not work:
        # Between its notice and its look the service's main thread does
        # nothing but sleep: a late look is a late wake-up.
        return ("machine: the wake-up from the loop's sleep came late (%.2f ms in the run queue); "
                "from its notice to its look the service only sleeps" % s["runq_ms"])
    if spread and s["frame"] in spread:
        lo, hi = spread[s["frame"]]
        if s["work_ms"] <= hi:
            return ("machine: within what the same pass took in-process over this run "
                    "(%.2f to %.2f ms)" % (lo, hi))
    if s.get("svc_cpu", -1) >= 0 and s["svc_cpu"] != s["pass_cpu"]:
        return "machine: the service's pass ran on CPU %d, the pass beside on CPU %d" % (
            s["svc_cpu"], s["pass_cpu"])
    return ("service: its main thread %.1f ms on a CPU, %.2f ms in the run queue; the same pass "
            "took longer in the service than beside it" % (s["cpu_ms"], s["runq_ms"]))


def completion_misses(F):
    """Per request: the wait over its bound, the look off P - phase, the work
    over its pass."""
    G = GOALS
    waits, looks, works = [], [], []
    spread = {}
    for s in F["samples"]:
        lo, hi = spread.get(s["frame"], (s["pass_ms"], s["pass_ms"]))
        spread[s["frame"]] = (min(lo, s["pass_ms"]), max(hi, s["pass_ms"]))
    for s in F["samples"]:
        over = s["wait_ms"] - s["wait_bound_ms"]
        if over > 0:
            waits.append(dict(s=s, over=over, cause=cause(s, over)))
        if s["in_sleep"] and abs(s["loop_off_ms"]) > G["loop_p99_ms"]:
            off = abs(s["loop_off_ms"]) - G["loop_p99_ms"]
            looks.append(dict(s=s, over=off, cause=cause(s, off)))
        excess = s["work_ms"] - G["work_ratio"] * s["pass_ms"]
        if excess > 0:
            works.append(dict(s=s, over=excess, cause=cause(s, excess, work=True, spread=spread)))
    return waits, looks, works


def judge(F):
    """One verdict per goal, and the list of the missed ones for the summary."""
    G = GOALS
    cs = F["completion"]
    v = dict(
        copy=F["frame_copy"]["ratio"] <= G["copy_ratio"],
        scan={f: F["scan"][f]["ratio"] <= G["scan_ratio"] for f in F["frames"]},
        relay=F["relay"]["after_scan"]["ratio"] <= G["relay_ratio"],
        reply=F["reply"]["ratio99"] <= G["reply_p99_ratio"],
        loop_p99=F["loop_p99_all"],
        loop_all=F["loop_p99_all"] <= G["loop_p99_ms"],
        # None: too few scans for two whole renewal cycles (the smoke run).
        growth=None if F["memory"]["heap"]["growth"] is None
        else F["memory"]["heap"]["growth"] <= G["heap_growth_kb"],
        idle=F["idle"]["pct"] < G["idle_pct"],
        batch_all=F["batch"] is None or (
            F["batch"]["batch_s"] <= G["batch_zbarimg"] * F["batch"]["zbarimg_s"]
            and F["batch"]["memory_kib"] < G["batch_memory_kib"] and F["batch"]["exact"]),
        batch_two=F["batch"] is None
        or F["batch"]["two_s"] <= G["batch_two_ratio"] * F["batch"]["two_bound_s"],
    )
    v["scan_all"] = all(v["scan"].values())
    v["wait_misses"], v["look_misses"], v["work_misses"] = completion_misses(F)
    v["wait"] = not v["wait_misses"]
    v["work"] = {k: not any(m["s"]["frame"] + "/" + m["s"]["regime"] == k for m in v["work_misses"])
                 for k in cs}

    missed = []
    if not v["copy"]:
        missed.append("frame copy (%.3fx)" % F["frame_copy"]["ratio"])
    if not v["scan_all"]:
        missed.append("scan pass (%s)" % ", ".join(
            "%s %+.2f%%" % (f, 100 * (F["scan"][f]["ratio"] - 1)) for f in F["frames"] if not v["scan"][f]))
    if not v["relay"]:
        missed.append("relay after a scan (%.2fx)" % F["relay"]["after_scan"]["ratio"])
    if not v["reply"]:
        missed.append("service-procedure p99 (%.2fx)" % F["reply"]["ratio99"])
    if not v["wait"]:
        missed.append("wait until the look over P + 2 ms (requests: %d)" % len(v["wait_misses"]))
    if not v["loop_all"]:
        missed.append("look timing p99 (%.2f ms)" % F["loop_p99_all"])
    if v["work_misses"]:
        missed.append("work over %.2fx the pass beside (%d of %d requests, each with its cause)"
                      % (G["work_ratio"], len(v["work_misses"]), len(F["samples"])))
    if v["growth"] is False:
        H = F["memory"]["heap"]
        missed.append("bytes in use grew (%+.1f KiB over %d scans, %.1f bytes a scan)"
                      % (H["growth"], H["span"], H["per_scan"]))
    if not v["idle"]:
        missed.append("idle CPU (%.4f%%)" % F["idle"]["pct"])
    if not v["batch_all"]:
        B = F["batch"]
        missed.append("rtsim batch on all CPUs (%.2f s against zbarimg's %.2f s, %.0f MiB, results %s)"
                      % (B["batch_s"], B["zbarimg_s"], B["memory_kib"] / 1024,
                         "the same" if B["exact"] else "different"))
    if not v["batch_two"]:
        B = F["batch"]
        missed.append("rtsim batch on 2 CPUs (%.2fx the CPU bound)" % (B["two_s"] / B["two_bound_s"]))
    v["missed"] = missed
    return v
