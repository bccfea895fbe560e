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


def completion(comp, scan):
    """Request to completion per frame and regime, beside the latency model.

    The latency model is the time a request takes when it just misses a look
    of the command loop: the poll period P plus the bare scan S of that frame.
    A request at a random phase waits P/2 on average instead, so its mean is
    compared with P/2 + S.
    """
    P = comp["poll_period_ms"]
    samples = comp["samples"]
    cs = {}
    for f in FRAMES:
        for regime in REGIMES:
            v = [s for s in samples if s["frame"] == f and s["regime"] == regime]
            if not v:
                continue
            # A bare scan that was still running at the next look shared the
            # CPU with the service's scan: it is no measure of "that frame".
            vb = [s for s in v if not s["bare_overlap"]] or v
            S = statistics.mean(s["bare_ms"] for s in vb)
            tot = [s["total_ms"] for s in v]
            wait_expected = P / 2 if regime == "uniform" else P
            c = dict(
                n=len(v),
                n_bare=len(vb),
                mean=statistics.mean(tot),
                p50=statistics.median(tot),
                lo=min(tot),
                hi=max(tot),
                wait=statistics.mean(s["wait_ms"] for s in v),
                wait_expected=wait_expected,
                # The wait each request should see: the next look comes one
                # poll period after the previous completion notice.
                wait_cond=statistics.mean(max(P - s["phase_ms"], 0.0) for s in v),
                work=statistics.mean(s["work_ms"] for s in v),
                cpu=statistics.mean(s["cpu_ms"] for s in v),
                runq=statistics.mean(s["runq_ms"] for s in v),
                bare=S,
                bare_inproc=scan[f]["lim"],
                model=wait_expected + S,
                latency_model=P + S,
            )
            c["off"] = c["mean"] - c["model"]
            c["off_latency_model"] = c["mean"] - c["latency_model"]
            c["phases_drawn"] = c["wait_cond"] - c["wait_expected"]
            c["loop_timing"] = c["wait"] - c["wait_cond"]
            c["work_minus_bare"] = c["work"] - c["bare"]
            cs["%s/%s" % (f, regime)] = c
    return P, samples, cs


def memory(mem):
    series = mem["harness_series"]
    zbar_ws = mem["zbar_after"]["anon_kb"] - mem["zbar_before"]["anon_kb"]
    h_start = mem["harness_start"]["rss_kb"]
    last = series[-1]
    half = [s for s in series if s["scans"] >= last["scans"] / 2]
    return dict(
        raw=mem,
        series=series,
        staging_kb=STAGING_KB,
        zbar_ws=zbar_ws,
        zbar_peak=mem["zbar_after"]["hwm_kb"] - mem["zbar_before"]["rss_kb"],
        start=h_start,
        model=h_start + STAGING_KB + STAGING_KB + zbar_ws,
        last=last,
        span=last["scans"] - half[0]["scans"],
        growth=half[-1]["mem"]["rss_kb"] - half[0]["mem"]["rss_kb"],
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
    F["poll_ms"] = P
    F["completion"] = cs
    F["completion_cpu"] = sysj["completion"].get("cpu", -1)
    F["samples"] = samples
    F["bare_left_out"] = sum(c["n"] - c["n_bare"] for c in cs.values())
    F["bare_all"] = sum(c["n"] for c in cs.values())

    F["memory"] = memory(sysj["memory"])

    idle = sysj["idle"]
    F["idle"] = dict(raw=idle, pct=100.0 * idle["cpu_ns"] / (idle["seconds"] * 1e9),
                     wakeups=idle["switches"] / idle["seconds"], cpu_ms=idle["cpu_ns"] / 1e6)

    # bench/rtsim_batch.py's figures as it wrote them, or None when the run
    # had no corpus of photographs to scan.
    F["batch"] = batch
    return F
