"""Every figure of the performance report, computed from one run's files.

compute() returns one dict; nothing here judges, plots or words anything.
"""
import statistics

import numpy as np

FRAMES = ["blank", "qr", "mixed8", "texture"]
REGIMES = ["uniform", "back_to_back"]
# Where the relay pair runs: every thread on one CPU (the pinned run), the
# threads where the scheduler puts them, and each pair after 30 ms of work.
PLACEMENTS = ["one_core", "free", "after_scan"]
STAGING_KB = 2073600 / 1024.0


def runs(gb, name):
    """Per-repetition rows of one benchmark (manual- and real-time rows carry a suffix)."""
    out = [b for b in gb["benchmarks"]
           if b.get("run_type") == "iteration"
           and b["run_name"] in (name, name + "/manual_time", name + "/real_time")]
    if not out:
        raise SystemExit("report: no runs of %s" % name)
    return out


def med(rows, key):
    return statistics.median(r[key] for r in rows)


def quantile(v, q):
    return float(np.quantile(np.asarray(v), q))


def pair(rows):
    """A figure measured beside its limit: medians, ratio, pairs, context switches."""
    return dict(
        fig=med(rows, "figure"),
        lim=med(rows, "limit"),
        ratio=med(rows, "ratio"),
        pairs=int(sum(x["pairs"] for x in rows)),
        sw_fig=med(rows, "figure_switches") if "figure_switches" in rows[0] else None,
        sw_lim=med(rows, "limit_switches") if "limit_switches" in rows[0] else None,
    )


def new_connection(rows):
    """The round trip on a new connection each time: wall time and context switches per call."""
    return dict(us=med(rows, "real_time"),
                switches=med(rows, "switches") if "switches" in rows[0] else None)


QUANTILES = [("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("max", 1.0)]
# The slack of the loop's timing goals: usleep's overshoot and a wake-up.
LOOP_SLACK_MS = 2.0


def quantiles(v):
    return {k: quantile(v, q) for k, q in QUANTILES} if v else None


def completion(comp, scan):
    """Request to result per request, per frame and regime.

    Every request is judged on its own figures: its wait until the loop's
    look against one poll period P (plus the remainder of a pass that was
    running when it came: none of these requests arrives during a pass),
    the same wait against P - phase (the loop sleeps P after the previous
    notice), and its work from the look to the notice against the same
    frame's in-process pass timed beside it.
    """
    P = comp["poll_period_ms"]
    samples = comp["samples"]
    for s in samples:
        s["remainder_ms"] = max(0.0, (s["prev_notice_ns"] - s["sent_ns"]) / 1e6)
        s["wait_bound_ms"] = P + s["remainder_ms"] + LOOP_SLACK_MS
        s["in_sleep"] = s["phase_ms"] < P
        s["loop_off_ms"] = s["wait_ms"] - (P - s["phase_ms"]) if s["in_sleep"] else None
        s["work_ratio"] = s["work_ms"] / s["pass_ms"] if s["pass_ms"] > 0 else float("inf")
    cs = {}
    for f in FRAMES:
        for regime in REGIMES:
            v = [s for s in samples if s["frame"] == f and s["regime"] == regime]
            if not v:
                continue
            offs = [abs(s["loop_off_ms"]) for s in v if s["in_sleep"]]
            firsts = [s["first_ms"] for s in v if s["first_ms"] is not None]
            cs["%s/%s" % (f, regime)] = dict(
                n=len(v),
                phase_lo=min(s["phase_ms"] for s in v),
                phase_hi=max(s["phase_ms"] for s in v),
                wait_max=max(s["wait_ms"] for s in v),
                wait_max_over=max(s["wait_ms"] - s["wait_bound_ms"] + LOOP_SLACK_MS for s in v),
                loop_p99=quantile(offs, 0.99) if offs else 0.0,
                loop_max=max(offs) if offs else 0.0,
                work_med=statistics.median(s["work_ms"] for s in v),
                pass_med=statistics.median(s["pass_ms"] for s in v),
                ratio_med=statistics.median(s["work_ratio"] for s in v),
                ratio_max=max(s["work_ratio"] for s in v),
                runq_max=max(s["runq_ms"] for s in v),
                total=quantiles([s["total_ms"] for s in v]),
                first=quantiles(firsts),
                results=statistics.median(s["results"] for s in v),
                alone=sum(1 for s in v if s["pass_alone"]),
            )
    offs = [abs(s["loop_off_ms"]) for s in samples if s["in_sleep"]]
    cs["_loop_p99_all"] = quantile(offs, 0.99) if offs else 0.0
    # The ideal for a request at a uniformly random phase: it waits a
    # uniformly distributed time in [0, P) and then the pass runs; its
    # quantiles are q P + the in-process pass.
    for f in FRAMES:
        c = cs.get(f + "/uniform")
        if c:
            c["ideal"] = {k: q * P + c["pass_med"] for k, q in QUANTILES}
    return P, samples, cs


def in_use_kb(heap):
    """What malloc counts in use: its arenas' chunks and the ones it mmaps."""
    return (heap["in_use_b"] + heap["mmapped_b"]) / 1024.0


def half_growth(series, key):
    """From the first sample of the last half to the last sample, by key(sample)."""
    last = series[-1]
    half = [s for s in series if s["scans"] >= last["scans"] / 2]
    return last["scans"] - half[0]["scans"], key(half[-1]) - key(half[0])


def memory(mem):
    series = mem["harness_series"]
    zbar_ws = mem["zbar_after"]["anon_kb"] - mem["zbar_before"]["anon_kb"]
    h_start = mem["harness_start"]["rss_kb"]
    last = series[-1]
    span, growth = half_growth(series, lambda s: s["mem"]["rss_kb"])
    _, cached_growth = half_growth(series, lambda s: in_use_kb(s["heap"]))
    # The judged figure: bytes in use in the child without malloc's
    # per-thread cache, sampled at whole renewal cycles only (the series'
    # last sample may fall between two).
    cycle = mem["exact_heap_cycle"]
    exact = mem["exact_heap_series"]
    whole = [s for s in exact if s["scans"] % cycle == 0]
    heap = dict(series=exact, cycle=cycle, cache_off=not exact[-1]["heap"]["tcache"],
                start=in_use_kb(mem["exact_heap_start"]["heap"]), span=None, growth=None,
                per_scan=None)
    if len(whole) >= 2:
        heap["span"], g = half_growth(whole, lambda s: in_use_kb(s["heap"]))
        heap["growth"] = g
        heap["per_scan"] = g * 1024.0 / heap["span"]
        heap["last"] = whole[-1]
    # The sample from which the resident size stays at its last value.
    flat_from = last
    for smp in reversed(series):
        if smp["mem"]["rss_kb"] != last["mem"]["rss_kb"]:
            break
        flat_from = smp
    return dict(
        raw=mem,
        series=series,
        flat_from=flat_from["scans"],
        staging_kb=STAGING_KB,
        zbar_ws=zbar_ws,
        zbar_peak=mem["zbar_after"]["hwm_kb"] - mem["zbar_before"]["rss_kb"],
        start=h_start,
        start_in_use=in_use_kb(mem["harness_start_heap"]),
        model=h_start + STAGING_KB + STAGING_KB + zbar_ws,
        last=last,
        span=span,
        growth=growth,
        cached_growth=cached_growth,
        arena_growth=(half_growth(series, lambda s: s["heap"]["arena_b"] / 1024.0))[1],
        heap=heap,
    )


def compute(gb, gb1, sysj, mach, batch=None):
    """gb: rtmp_bench's whole run; gb1: its relay pairs with every thread on one CPU."""
    ctx = gb["context"]
    F = dict(machine=mach, frames=FRAMES)

    F["frame_copy"] = pair(runs(gb, "copy"))

    F["scan"] = {}
    for f in FRAMES:
        r = runs(gb, "scan/" + f)
        F["scan"][f] = dict(pair(r), symbols=int(r[0]["symbols"]), relayed=int(r[0]["relayed"]),
                            label=ctx["frame.%s.label" % f], codes=ctx["frame.%s.codes" % f],
                            decoded=ctx["frame.%s.decoded" % f])

    F["placements"] = PLACEMENTS
    F["pinned_cpu"] = gb1["context"].get("pinned_cpu", "?")
    F["relay"] = dict(one_core=pair(runs(gb1, "relay")), free=pair(runs(gb, "relay")),
                      after_scan=pair(runs(gb, "relay_after_scan/iterations:100")))
    F["new_connection"] = {k: new_connection(runs(doc, "relay_new_connection"))
                           for k, doc in (("one_core", gb1), ("free", gb))}

    F["zbarimg"] = {f: med(runs(gb, "zbarimg/" + f), "real_time") for f in FRAMES}

    rep = sysj["reply"]
    F["reply"] = dict(raw=rep)
    for k in ("idle", "busy"):
        v = rep[k]
        F["reply"][k] = dict(p50=quantile(v, 0.5), p99=quantile(v, 0.99), n=len(v), max=max(v))
    F["reply"]["ratio99"] = F["reply"]["busy"]["p99"] / F["reply"]["idle"]["p99"]
    F["reply"]["ratio50"] = F["reply"]["busy"]["p50"] / F["reply"]["idle"]["p50"]

    P, samples, cs = completion(sysj["completion"], F["scan"])
    F["loop_p99_all"] = cs.pop("_loop_p99_all")
    F["poll_ms"] = P
    F["completion"] = cs
    F["completion_cpu"] = sysj["completion"].get("cpu", -1)
    F["samples"] = samples
    F["line_path"] = sysj["completion"].get("line_path", {})
    F["unrecorded"] = sysj["completion"].get("unrecorded_requests", 0)
    F["loop_slack_ms"] = LOOP_SLACK_MS

    F["memory"] = memory(sysj["memory"])

    idle = sysj["idle"]
    F["idle"] = dict(raw=idle, pct=100.0 * idle["cpu_ns"] / (idle["seconds"] * 1e9),
                     wakeups=idle["switches"] / idle["seconds"], cpu_ms=idle["cpu_ns"] / 1e6)

    # bench/rtsim_batch.py's figures as it wrote them, or None when the run
    # had no corpus of photographs to scan.
    F["batch"] = batch
    return F
