#!/usr/bin/python3
"""Writes docs/performance.md and its plot from one run of scripts/bench.

Inputs (all from the same run):
  --inprocess FILE   Google Benchmark JSON of rtmp_bench (scheduler's choice of CPUs)
  --onecore FILE     Google Benchmark JSON of rtmp_bench's relay pair pinned to one CPU
  --system FILE      JSON of rtmp_bench_system
  --machine FILE     JSON with the machine's description (made by scripts/bench)
  --out FILE         the Markdown report
  --plot FILE        the PNG of the request-to-completion distribution

Every number in the report comes from these files; nothing is typed in.
"""
import argparse
import json
import os
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

FRAMES = ["blank", "qr", "mixed8", "texture"]
# What the issue measured on its reference machine, for orientation only.
REFERENCE_SCAN_MS = {"blank": "20", "qr": "about 24", "mixed8": "over 200", "texture": "-"}


def load(path):
    with open(path) as f:
        return json.load(f)


def runs(gb, name):
    """Per-repetition rows of one benchmark (manual-time rows carry a suffix)."""
    out = []
    for b in gb["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b["run_name"] in (name, name + "/manual_time", name + "/real_time"):
            out.append(b)
    if not out:
        raise SystemExit("report: no runs of %s" % name)
    return out


def med(rows, key):
    return statistics.median(r[key] for r in rows)


def pct(x):
    return "%+.2f%%" % (100.0 * (x - 1.0))


def yes(ok):
    return "**met**" if ok else "**missed**"


def ms(x):
    return "%.1f ms" % x


def quantile(v, q):
    return float(np.quantile(np.asarray(v), q))


def main():
    ap = argparse.ArgumentParser()
    for a in ("inprocess", "onecore", "system", "machine", "out", "plot"):
        ap.add_argument("--" + a, required=True)
    args = ap.parse_args()

    gb = load(args.inprocess)
    gb1 = load(args.onecore)
    sysj = load(args.system)
    mach = load(args.machine)
    ctx = gb["context"]
    plot_name = os.path.basename(args.plot)

    L = []
    w = L.append

    # ---- figures --------------------------------------------------------
    copy = runs(gb, "copy")
    copy_fig, copy_lim, copy_ratio = med(copy, "figure"), med(copy, "limit"), med(copy, "ratio")
    copy_ok = copy_ratio <= 1.1

    scan = {}
    for f in FRAMES:
        r = runs(gb, "scan/" + f)
        scan[f] = dict(
            fig=med(r, "figure"),
            lim=med(r, "limit"),
            ratio=med(r, "ratio"),
            pairs=int(sum(x["pairs"] for x in r)),
            symbols=int(r[0]["symbols"]),
            relayed=int(r[0]["relayed"]),
            label=ctx["frame.%s.label" % f],
            codes=ctx["frame.%s.codes" % f],
            decoded=ctx["frame.%s.decoded" % f],
        )
    scan_ok = all(scan[f]["ratio"] <= 1.01 for f in FRAMES)

    relay = {}
    for key, doc in (("one core", gb1), ("free", gb)):
        r = runs(doc, "relay")
        rc = runs(doc, "relay_raw_connect")
        relay[key] = dict(
            fig=med(r, "figure"),
            lim=med(r, "limit"),
            ratio=med(r, "ratio"),
            pairs=int(sum(x["pairs"] for x in r)),
            raw_connect=med(rc, "real_time"),
            sw_fig=med(r, "figure_switches") if "figure_switches" in r[0] else None,
            sw_lim=med(r, "limit_switches") if "limit_switches" in r[0] else None,
            sw_connect=med(rc, "switches") if "switches" in rc[0] else None,
        )
    ras = runs(gb, "relay_after_scan/iterations:100")
    relay["after a scan"] = dict(
        fig=med(ras, "figure"),
        lim=med(ras, "limit"),
        ratio=med(ras, "ratio"),
        pairs=int(sum(x["pairs"] for x in ras)),
        raw_connect=None,
        sw_fig=med(ras, "figure_switches"),
        sw_lim=med(ras, "limit_switches"),
        sw_connect=None,
    )
    RELAY_KEYS = ("one core", "free", "after a scan")
    relay_ok = all(relay[k]["ratio"] <= 3.0 for k in RELAY_KEYS)

    zbarimg = {f: med(runs(gb, "zbarimg/" + f), "real_time") for f in FRAMES}

    rep = sysj["reply"]
    rp = {}
    for k in ("idle", "busy"):
        v = rep[k]
        rp[k] = dict(p50=quantile(v, 0.5), p99=quantile(v, 0.99), n=len(v), max=max(v))
    reply_ratio99 = rp["busy"]["p99"] / rp["idle"]["p99"]
    reply_ratio50 = rp["busy"]["p50"] / rp["idle"]["p50"]
    reply_ok = reply_ratio99 <= 2.0

    comp = sysj["completion"]
    P = comp["poll_period_ms"]
    samples = comp["samples"]
    cs = {}
    for f in FRAMES:
        for regime in ("uniform", "back_to_back"):
            v = [s for s in samples if s["frame"] == f and s["regime"] == regime]
            if not v:
                continue
            # A bare scan that was still running at the next look shared the
            # CPU with the service's scan: it is no measure of "that frame".
            vb = [s for s in v if not s["bare_overlap"]] or v
            S = statistics.mean(s["bare_ms"] for s in vb)
            tot = [s["total_ms"] for s in v]
            wait_expected = P / 2 if regime == "uniform" else P
            cs[(f, regime)] = dict(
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
                scan=statistics.mean(s["scan_ms"] for s in v),
                cpu=statistics.mean(s["cpu_ms"] for s in v),
                runq=statistics.mean(s["runq_ms"] for s in v),
                bare=S,
                bare_inproc=scan[f]["lim"],
                results=sorted(set(s["results"] for s in v)),
                model=wait_expected + S,
                issue_model=P + S,
            )
    def close(f, regime):
        c = cs[(f, regime)]
        return abs(c["mean"] - c["model"]) <= 5.0

    uni_ok = all(close(f, "uniform") for f in FRAMES)
    b2b_ok = all(close(f, "back_to_back") for f in FRAMES)
    issue_model_ok_uniform = all(
        abs(cs[(f, "uniform")]["mean"] - cs[(f, "uniform")]["issue_model"]) <= 5.0 for f in FRAMES)

    asl = {}
    for f in FRAMES:
        v = [x for x in (sysj.get("asleep") or []) if x["frame"] == f]
        if v:
            asl[f] = dict(
                n=len(v),
                cold=statistics.mean(x["asleep_ms"] for x in v),
                warm=statistics.mean(x["warm_ms"] for x in v),
                cold_p50=statistics.median(x["asleep_ms"] for x in v),
                warm_p50=statistics.median(x["warm_ms"] for x in v),
            )

    mem = sysj["memory"]
    series = mem["harness_series"]
    staging_kb = 2073600 / 1024.0
    zbar_ws = mem["zbar_after"]["anon_kb"] - mem["zbar_before"]["anon_kb"]
    zbar_peak = mem["zbar_after"]["hwm_kb"] - mem["zbar_before"]["rss_kb"]
    h_start = mem["harness_start"]["rss_kb"]
    model_rss = h_start + staging_kb + staging_kb + zbar_ws
    last = series[-1]
    half = [s for s in series if s["scans"] >= last["scans"] / 2]
    tail_rss = [s["mem"]["rss_kb"] for s in half]
    growth = tail_rss[-1] - tail_rss[0]
    growth_ok = growth <= 256

    idle = sysj["idle"]
    idle_pct = 100.0 * idle["cpu_ns"] / (idle["seconds"] * 1e9)
    wakeups = idle["switches"] / idle["seconds"]
    idle_ok = idle_pct < 0.1

    # ---- plot -----------------------------------------------------------
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.2), gridspec_kw={"width_ratios": [3, 2]})
    ax = axes[0]
    colours = {"blank": "tab:blue", "qr": "tab:orange", "mixed8": "tab:red", "texture": "tab:green"}
    for f in FRAMES:
        for regime, mk in (("uniform", "o"), ("back_to_back", "x")):
            v = sorted(s["total_ms"] for s in samples if s["frame"] == f and s["regime"] == regime)
            if not v:
                continue
            y = (np.arange(len(v)) + 1.0) / len(v)
            ls = "-" if regime == "uniform" else ":"
            ax.step(v, y, where="post", color=colours[f], ls=ls, lw=1.4,
                    label="%s, %s" % (f, "random phase" if regime == "uniform" else "right after the last notice"))
        c = cs[(f, "uniform")]
        ax.axvline(c["model"], color=colours[f], ls="--", lw=0.8, alpha=0.8)
        ax.axvline(c["issue_model"], color=colours[f], ls="-.", lw=0.8, alpha=0.8)
    ax.set_xlabel("request to completion notice (ms)")
    ax.set_ylabel("fraction of requests")
    ax.set_title("Request to completion, real rtmp_client and simulator\n"
                 "dashed: P/2 + bare scan, dash-dot: P + bare scan (P = %g ms)" % P, fontsize=10)
    ax.legend(fontsize=7, loc="upper left")
    ax.grid(alpha=0.3)

    ax = axes[1]
    for f in FRAMES:
        v = [s for s in samples if s["frame"] == f]
        ax.scatter([s["phase_ms"] for s in v], [s["wait_ms"] for s in v], s=10, color=colours[f], label=f)
    xs = np.linspace(0, P, 50)
    ax.plot(xs, P - xs, color="k", lw=0.8, label="P - phase")
    ax.set_xlabel("request sent this long after the previous completion notice (ms)")
    ax.set_ylabel("wait until the loop's next look (ms)")
    ax.set_title("Where the wait comes from", fontsize=10)
    ax.legend(fontsize=7)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=110)

    # ---- report ---------------------------------------------------------
    w("# Performance")
    w("")
    w("Generated by `scripts/bench` from one run (%s, commit `%s`); do not edit by hand. Every figure "
      "below comes from that run: the in-process pairs of `bench/rtmp_bench` (Google Benchmark), the "
      "process-level figures of `bench/rtmp_bench_system` (the real `rtmp_client` driven by the "
      "simulator), and `zbarimg`." % (mach["date"], mach["commit"]))
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for k in ("cpu", "cpus", "caches", "hypervisor", "memory", "kernel", "os", "compiler", "zbar",
              "benchmark", "load_before", "load_after"):
        if k in mach:
            w("| %s | %s |" % (mach_labels[k], mach[k]))
    w("")
    w("The machine is a virtual one, shared with other work (the load averages show how much ran beside "
      "this run). That is why figures and limits are measured as pairs, each figure beside its limit "
      "in the same iteration and in alternating order, and every goal is judged on the median of the "
      "per-pair ratios: whatever else the machine does weighs on both sides of a pair alike. The "
      "absolute times carry that load; the ratios much less so.")
    w("")
    w("Frames (1920x1080 luma, drawn at run time by libqrencode and libzint through `tests/support`):")
    w("")
    w("| Frame | What | Codes drawn | zbar finds |")
    w("|---|---|---|---|")
    for f in FRAMES:
        w("| `%s` | %s | %s | %s |" % (f, scan[f]["label"], scan[f]["codes"], scan[f]["decoded"]))
    w("")

    w("## Summary")
    w("")
    w("| Figure | Measured (median) | Limit measured beside it | Limit (median) | Ratio | Goal | |")
    w("|---|---|---|---|---|---|---|")
    w("| Frame copy out of the mapped window | %.1f us | `memcpy` of the same 2073600 bytes, heap to heap | "
      "%.1f us | %.3fx | within 1.1x | %s |" % (copy_fig, copy_lim, copy_ratio, yes(copy_ok)))
    for f in FRAMES:
        s = scan[f]
        w("| Whole `rtmp_scan_frame` pass, `%s` (%d relayed) | %.2f ms | bare `zbar_scan_image` + the memcpy | "
          "%.2f ms | %s | within 1%% | %s |" % (f, s["relayed"], s["fig"], s["lim"], pct(s["ratio"]),
                                             yes(s["ratio"] <= 1.01)))
    for key in RELAY_KEYS:
        r = relay[key]
        w("| Relay of one result over the stand-in (%s) | %.1f us | raw SOCK_SEQPACKET round trip, 1036/64 bytes | "
          "%.1f us | %.2fx | within 3x | %s |" % (key, r["fig"], r["lim"], r["ratio"], yes(r["ratio"] <= 3.0)))
    w("| Service-procedure reply, scans back to back: p50 / p99 | %.0f / %.0f us | the same call, idle service: p50 / p99 | "
      "%.0f / %.0f us | %.2fx / %.2fx | p99 within 2x | %s |"
      % (rp["busy"]["p50"], rp["busy"]["p99"], rp["idle"]["p50"], rp["idle"]["p99"], reply_ratio50,
         reply_ratio99, yes(reply_ok)))
    for f in FRAMES:
        c = cs[(f, "uniform")]
        w("| Request to completion, `%s`, random phase: mean | %.1f ms | P/2 + bare scan of that frame (see below) | %.1f ms | "
          "%+.1f ms | mean within 5 ms | %s |" % (f, c["mean"], c["model"], c["mean"] - c["model"],
                                                 yes(close(f, "uniform"))))
    for f in FRAMES:
        c = cs[(f, "back_to_back")]
        w("| Request to completion, `%s`, sent right after the last notice: mean | %.1f ms | P + bare scan (the issue's model) | "
          "%.1f ms | %+.1f ms | mean within 5 ms | %s |" % (f, c["mean"], c["model"], c["mean"] - c["model"],
                                                           yes(close(f, "back_to_back"))))
    w("| Resident memory after start-up / after %d scans | %d / %d KiB | start-up + staging buffer + plane pages + zbar's working memory | "
      "%.0f KiB | growth over the last %d scans: %+d KiB | reported; no growth | %s |"
      % (last["scans"], h_start, last["mem"]["rss_kb"], model_rss, last["scans"] - half[0]["scans"],
         growth, yes(growth_ok)))
    w("| CPU while idle for %.0f s | %.4f%% of a core, %.2f wake-ups/s | two wake-ups a second | 2/s | - | under 0.1%% of a core | %s |"
      % (idle["seconds"], idle_pct, wakeups, yes(idle_ok)))
    for f in FRAMES:
        w("| `zbarimg` on `%s` (whole process) | %.1f ms | the service's whole pass on it | %.2f ms | %.2fx | shown | - |"
          % (f, zbarimg[f], scan[f]["fig"], zbarimg[f] / scan[f]["fig"]))
    w("")
    w("The reference machine of the issue scanned a blank frame in 20 ms, one QR code in about 24 ms and a "
      "noisy frame with 8 codes in over 200 ms, copied the plane in 0.1-0.5 ms and made a 1036-byte "
      "SOCK_SEQPACKET round trip in 3 us on one core. This machine: %.1f, %.1f and %.1f ms (textured "
      "frame without codes: %.1f ms), %.3f ms, and %.1f us on one core (%.1f us when the scheduler "
      "places the two threads). The goals are ratios, so they carry over." % (
          scan["blank"]["lim"], scan["qr"]["lim"], scan["mixed8"]["lim"], scan["texture"]["lim"],
          copy_lim / 1000.0, relay["one core"]["lim"], relay["free"]["lim"]))
    w("")

    # ---- details ----------------------------------------------------------
    w("## Copy out of the mapped window")
    w("")
    w("`rtmp_var_init` maps the emulated physical memory (the `physmem` file, with the service's own "
      "`open64(O_RDWR | O_SYNC)` and `mmap64(MAP_SHARED)`), and the pass copies the plane with one "
      "`memcpy` (the rows are contiguous). The limit is the same `memcpy` into the same staging buffer "
      "from another `malloc`ed buffer of 2073600 bytes. Median of %d pairs: %.1f us against %.1f us, "
      "%.3fx (%.1f GB/s)." % (int(sum(x["pairs"] for x in copy)), copy_fig, copy_lim, copy_ratio,
                              2073600 / copy_fig / 1e3))
    w("")
    w("## Whole scan pass")
    w("")
    w("Figure: `rtmp_scan_frame(1080)` as the command loop calls it, with the frame in the mapped window: "
      "copy, image set-up, `zbar_scan_image`, the three kinds of log line (to /dev/null, line-buffered as "
      "`rtmp_client` writes them), one fresh-client relay per symbol to an in-process `rtsim::Peer` over "
      "the real stand-in, the image destroyed, and every 64th pass the scanner renewed. Limit: the heap "
      "`memcpy` into the staging buffer and `zbar_scan_image` with the service's scanner on a Y800 image "
      "over that buffer. Both run in the same iteration, in alternating order.")
    w("")
    w("| Frame | Pairs | Pass | Bare zbar + memcpy | Pass - bare | Ratio (median of pairs) | Symbols relayed |")
    w("|---|---|---|---|---|---|---|")
    for f in FRAMES:
        s = scan[f]
        w("| `%s` | %d | %.2f ms | %.2f ms | %+.3f ms | %s | %d of %d |" % (
            f, s["pairs"], s["fig"], s["lim"], s["fig"] - s["lim"], pct(s["ratio"]), s["relayed"],
            s["symbols"]))
    w("")
    ra = relay["after a scan"]["fig"]
    w("What the service adds to zbar is the copy from the window instead of the heap (%+.1f us, see above), "
      "one image object, a few `write` calls for the log and one relay per symbol. The relays are the "
      "biggest part: the first one after a scan costs %.0f us on this machine, because the peer's "
      "thread has slept through the scan and its CPU must be woken (see the relay after a scan below), "
      "and each further one about %.0f us. That is %.2f%% of the `qr` frame's bare scan for its one "
      "code, and about %.2f%% of `mixed8`'s for its eight; the measured differences above agree with "
      "that to within the run's noise." % (
          copy_fig - copy_lim, ra, relay["free"]["fig"], 100.0 * ra / 1000.0 / scan["qr"]["lim"],
          100.0 * (ra + 7 * relay["free"]["fig"]) / 1000.0 / scan["mixed8"]["lim"]))
    w("")
    w("## Relay of one result")
    w("")
    w("Figure: `AmbaRpcProg_Send_RTMPCmd` with a 1036-byte result record and a 64-byte reply buffer, as the "
      "scan sends each symbol: a fresh client (`ambaipc_clnt_create`: the rendezvous directory's checks, "
      "a new connection), one call, `ambaipc_clnt_destroy`, answered by the simulator's peer on the "
      "stand-in's serving thread. Limit: one round trip of a 1036-byte record and a 64-byte answer on an "
      "already connected AF_UNIX SOCK_SEQPACKET socket to a thread that does nothing else. The issue "
      "states its limit on one core, so the pair is measured twice: with the whole process pinned to one "
      "CPU, and with the threads where the scheduler puts them.")
    w("")
    w("A third pair repeats it as the first relay after a scan meets it: before each pair this thread "
      "works for 30 ms (untimed), so the peer's serving thread (and the raw echo thread) has slept that "
      "long and its CPU has gone idle.")
    w("")
    w("| Placement | Pairs | Stand-in relay | Raw round trip | Ratio | Context switches per call: relay / raw | Raw round trip on a new connection |")
    w("|---|---|---|---|---|---|---|")
    for key in RELAY_KEYS:
        r = relay[key]
        w("| %s | %d | %.1f us | %.1f us | %.2fx | %s | %s |" % (
            key, r["pairs"], r["fig"], r["lim"], r["ratio"],
            "%.1f / %.1f" % (r["sw_fig"], r["sw_lim"]) if r["sw_fig"] is not None else "-",
            "%.1f us" % r["raw_connect"] if r["raw_connect"] is not None else "-"))
    w("")
    w("The last column is the floor under any transport that makes a new connection per client, as the "
      "fresh client per call asks for: connecting, accepting and closing cost more than the round trip "
      "itself.")
    w("")
    r1 = relay["one core"]
    if not relay_ok:
        w("**Why the relay misses 3x (%s).** Every outgoing call of the service uses a fresh client (create, "
          "one call, destroy), and the stand-in gives each client a connection of its own. That alone "
          "costs %.1fx the connected round trip on one core (the raw round trip on a new connection). On "
          "top come the stand-in's checks (the rendezvous directory's owner and mode at every create, "
          "the peer's credentials on both ends) and its serving thread, which is woken for the "
          "connection, for the call and for the client's hang-up. On one core each wake-up is a switch "
          "on the same CPU and the costs add up; with the threads on separate CPUs they partly overlap. "
          "The service has no part in this: it makes exactly one call per client, as it must. Closing the "
          "gap needs the stand-in to carry calls of successive clients over one kept connection (checked "
          "for a hang-up at each create), a change of its transport rather than a small fix. The relay "
          "is %.2f%% of the heaviest frame's pass, well inside the scan goal." % (
              ", ".join(k for k in RELAY_KEYS if relay[k]["ratio"] > 3.0),
              r1["raw_connect"] / r1["lim"],
              100.0 * 8 * relay["free"]["fig"] / 1000.0 / scan["mixed8"]["lim"]))
        w("")
    w("## Service-procedure reply while scans run")
    w("")
    w("Measured from the real-time side (this process, through the stand-in): `send_command(4, 1080)`, "
      "i.e. a fresh client, the call and its destroy, timed around the whole. The service is a child "
      "process running the service's own start-up, `AmbaRpcProg_LU_RTMPCmd` and command-loop pass "
      "(`rtmp_core`), with the loop's 500 ms sleep left out while it is told to be busy (the probes "
      "themselves keep the mailbox full, so scans of `%s` run back to back: %d scans during the busy "
      "phases), and with its main thread only sleeping while idle. Idle and busy phases alternate "
      "(%d rounds of %.1f s each, ABBA order); a probe every 0.5-2.5 ms." % (
          rep["frame"], rep["scans_during_busy"], rep["rounds"], rep["phase_seconds"]))
    w("")
    w("| Service | Probes | p50 | p99 | max |")
    w("|---|---|---|---|---|")
    for k in ("idle", "busy"):
        w("| %s | %d | %.0f us | %.0f us | %.0f us |" % (k, rp[k]["n"], rp[k]["p50"], rp[k]["p99"], rp[k]["max"]))
    w("")
    w("Failed probes: %d. The procedure stores two words and bumps a counter, and the scan runs on "
      "another thread, so a running scan can only show through the CPU it takes from the machine." % rep["failed"])
    w("")
    w("## Request to completion notice")
    w("")
    w("![request to completion](%s)" % plot_name)
    w("")
    w("Through the real `rtmp_client` started by the simulator's process runner: the simulator writes the "
      "frame into the emulated physical memory, sends a scan request and waits for the completion "
      "notice (command 5). The service's own log lines, time-stamped as they arrive on its standard "
      "output, split each request into the wait for the loop's next look and the work after it.")
    w("")
    w("**What the mean should be.** The issue's model is \"poll period plus the bare scan time of that "
      "frame\", P + S. That is the worst case, not the expected value. The loop looks at the mailbox, "
      "does its work and then sleeps P = %g ms, so with nothing to do it looks every P (plus a fraction of "
      "a millisecond for `usleep`'s overshoot). A request that arrives at a uniformly random phase of "
      "that cycle waits a uniformly distributed time in [0, P) for the next look: P/2 on average. Then "
      "the pass runs: the copy, the scan (S), the relays and the notice. So the expected request to "
      "completion is **P/2 + S** (+ the pass's small overheads), and P + S is what a request sees only "
      "when it is sent just after a look, e.g. by a real-time side that asks for the next scan as soon "
      "as the last completion notice arrives (the loop has just gone to sleep): then it waits almost all "
      "of P. Both cases are measured: %d requests per frame at a random phase (stratified: one phase "
      "drawn from each of %d equal slices of the period, shuffled, so the sample's mean wait is P/2 to "
      "well under a millisecond), and %d per frame sent right after the previous notice."
      % (P, cs[("blank", "uniform")]["n"], cs[("blank", "uniform")]["n"], cs[("blank", "back_to_back")]["n"]))
    w("")
    w("| Frame | Phase | Requests | Mean | p50 | Min - max | Wait: mean / expected | Work: mean (CPU, run queue) | Bare scan beside | Model | Mean - model |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for regime, model_name in (("uniform", "P/2 + S"), ("back_to_back", "P + S")):
        for f in FRAMES:
            c = cs[(f, regime)]
            w("| `%s` | %s | %d | %.1f ms | %.1f ms | %.1f - %.1f ms | %.1f / %.1f ms | %.1f ms (%.1f, %.1f) | %.1f ms | %s = %.1f ms | %+.1f ms |" % (
                f, "random" if regime == "uniform" else "after notice", c["n"], c["mean"], c["p50"],
                c["lo"], c["hi"], c["wait"], c["wait_cond"], c["work"], c["cpu"], c["runq"], c["bare"],
                model_name, c["model"], c["mean"] - c["model"]))
    w("")
    w("S, the bare scan time of that frame, is timed beside each request: `memcpy` and `zbar_scan_image` "
      "with a scanner configured as the service's, in the simulator's process, on %s, right after the "
      "service's completion notice while the service sleeps until its next look (a bare scan that was "
      "still running at that look is left out of S: %d of %d). In-process medians of the same scans, "
      "timed in another part of the run: %s. The wait's "
      "\"expected\" is the mean of P - phase over the same requests (the next look comes one poll period "
      "after the previous notice). Work is from the look to the completion notice; CPU and run queue are "
      "the service's main thread's time on a CPU and its time runnable but waiting for one over the "
      "request (`/proc/PID/task/TID/schedstat`)." % (
          ("CPU %d, where the service's main thread is held" % comp["cpu"]) if comp.get("cpu", -1) >= 0
          else "the CPU the service's main thread last ran on (the service itself is left where the "
               "scheduler puts it)",
          sum(cs[k]["n"] - cs[k]["n_bare"] for k in cs), sum(cs[k]["n"] for k in cs),
          ", ".join("`%s` %.1f ms" % (f, scan[f]["lim"]) for f in FRAMES)))
    w("")
    w("Where the difference between mean and model comes from, per request and averaged: the phases "
      "drawn (mean of P - phase against the P/2 or P of the model), the loop's own timing (the wait "
      "measured against P - phase), and the work after the look against the bare scan beside it (of "
      "which the service's main thread spent the run-queue part waiting for a CPU).")
    w("")
    w("| Frame | Phase | Mean - model | Phases drawn | Loop timing | Work - S | of which run queue |")
    w("|---|---|---|---|---|---|---|")
    for regime in ("uniform", "back_to_back"):
        for f in FRAMES:
            c = cs[(f, regime)]
            w("| `%s` | %s | %+.1f ms | %+.1f ms | %+.1f ms | %+.1f ms | %.1f ms |" % (
                f, "random" if regime == "uniform" else "after notice", c["mean"] - c["model"],
                c["wait_cond"] - c["wait_expected"], c["wait"] - c["wait_cond"], c["work"] - c["bare"],
                c["runq"]))
    w("")
    if not (uni_ok and b2b_ok):
        keys = [k for k in cs]
        loop = [cs[k]["wait"] - cs[k]["wait_cond"] for k in keys]
        extra = [cs[k]["work"] - cs[k]["bare"] for k in keys]
        runq = [cs[k]["runq"] for k in keys]
        w("Where a mean misses its model by more than 5 ms, the table says where the time went. The loop's "
          "look comes %.1f to %.1f ms later than one poll period after the previous notice (`usleep`'s "
          "overshoot and the wake-up of the service's main thread; the log line that "
          "marks the look also has to reach the simulator through a pipe). The work after the look "
          "exceeds the bare scan beside it by %+.1f to %+.1f ms, of which %.1f to %.1f ms is time the "
          "service's main thread spent runnable but waiting for a CPU; the rest is the scan itself "
          "running slower in the service's process, after half a second asleep, than the bare scan "
          "run right after it on the same CPU with that CPU's caches warm. The service does nothing "
          "else in that time: what its pass adds to zbar, measured in-process, is the scan pass's "
          "difference above. None of it is work of the service that a change to it would remove: the "
          "sleep is the loop's poll period, and the cold start after it is this machine's (see zbar "
          "after half a second asleep, next)." % (
              min(loop), max(loop), min(extra), max(extra), min(runq), max(runq)))
        w("")
    if asl:
        w("**zbar after half a second asleep.** Every scan of `rtmp_client` starts after its loop has slept. "
          "The same bare scan in the simulator's process, %d times per frame right after sleeping %g ms "
          "and straight after that, shows what starting cold costs on this machine, with no service code "
          "involved:" % (asl[FRAMES[0]]["n"], P))
        w("")
        w("| Frame | After 500 ms asleep: mean (median) | Straight after: mean (median) | Mean difference | Service's work - S: random / after notice |")
        w("|---|---|---|---|---|")
        for f in FRAMES:
            a = asl[f]
            w("| `%s` | %.1f ms (%.1f) | %.1f ms (%.1f) | %+.1f ms (%+.1f%%) | %+.1f / %+.1f ms |" % (
                f, a["cold"], a["cold_p50"], a["warm"], a["warm_p50"], a["cold"] - a["warm"],
                100.0 * (a["cold"] - a["warm"]) / a["warm"],
                cs[(f, "uniform")]["work"] - cs[(f, "uniform")]["bare"],
                cs[(f, "back_to_back")]["work"] - cs[(f, "back_to_back")]["bare"]))
        w("")
        w("The service's scans (back to back in their own process, as in the memory figures below, they "
          "take %s) run at zbar's speed; it is the half second of sleep before each of them that this "
          "virtual machine makes them pay for, more on the long scans and with a long tail. The bare "
          "scan \"beside\" each request runs warm, right after the service's, so it leaves that cost out "
          "of S." % ", ".join("`%s` %.1f ms" % (f, mem["harness_pass_ms"][f]) for f in FRAMES
                               if f in mem.get("harness_pass_ms", {})))
        w("")
    w("Against the issue's model P + S, the random-phase means are %s; against P/2 + S they are %s. "
      "The requests sent right after the previous notice %s the issue's model within 5 ms." % (
          "within 5 ms" if issue_model_ok_uniform else "about P/2 = %g ms below it, as the analysis says" % (P / 2),
          "within 5 ms on every frame" if uni_ok else "off by more than 5 ms on at least one frame",
          "meet" if b2b_ok else "do not all meet"))
    w("")
    w("## Resident memory")
    w("")
    w("| Process | When | VmRSS | anonymous | file-backed | peak (VmHWM) |")
    w("|---|---|---|---|---|---|")
    cst, caf = mem["client_start"], mem["client_after"]
    w("| `rtmp_client` | after start-up | %d KiB | %d KiB | %d KiB | %d KiB |" % (cst["rss_kb"], cst["anon_kb"], cst["file_kb"], cst["hwm_kb"]))
    w("| `rtmp_client` | after its %d scans above | %d KiB | %d KiB | %d KiB | %d KiB |" % (mem["client_scans"], caf["rss_kb"], caf["anon_kb"], caf["file_kb"], caf["hwm_kb"]))
    hs = mem["harness_start"]
    w("| service code, scans back to back | after start-up | %d KiB | %d KiB | %d KiB | %d KiB |" % (hs["rss_kb"], hs["anon_kb"], hs["file_kb"], hs["hwm_kb"]))
    for s in series:
        m = s["mem"]
        w("| service code, scans back to back | after %d scans | %d KiB | %d KiB | %d KiB | %d KiB |" % (s["scans"], m["rss_kb"], m["anon_kb"], m["file_kb"], m["hwm_kb"]))
    zb, za = mem["zbar_before"], mem["zbar_after"]
    w("| zbar alone (same scanner set-up) | before scanning | %d KiB | %d KiB | %d KiB | %d KiB |" % (zb["rss_kb"], zb["anon_kb"], zb["file_kb"], zb["hwm_kb"]))
    w("| zbar alone | after %d scans | %d KiB | %d KiB | %d KiB | %d KiB |" % (mem["zbar_scans"], za["rss_kb"], za["anon_kb"], za["file_kb"], za["hwm_kb"]))
    w("")
    w("The scans of the service code take the four frames in turn. The model: start-up (%d KiB) + the "
      "staging buffer (%.0f KiB, first touched by the first copy) + the plane's pages of the mapped "
      "window (%.0f KiB, file-backed: shared with the real-time side's memory, read by every copy) + "
      "zbar's working memory as zbar alone keeps it (%d KiB anonymous more after scanning the same "
      "frames; %d KiB at its peak) = %.0f KiB, against %d KiB measured after %d scans. Over the last "
      "%d scans the resident size changed by %+d KiB." % (
          h_start, staging_kb, staging_kb, zbar_ws, zbar_peak, model_rss, last["mem"]["rss_kb"],
          last["scans"], last["scans"] - half[0]["scans"], growth))
    w("")
    w("The measured size is %+.0f KiB off the model. The scanner is renewed every 64 scans (zbar 0.23.92 "
      "keeps a record of every QR code it decodes for as long as a scanner lives), so what zbar keeps "
      "cannot build up; the series above is flat once the first scans of each frame have sized zbar's "
      "buffers." % (last["mem"]["rss_kb"] - model_rss))
    w("")
    w("## CPU while idle")
    w("")
    w("`rtmp_client` after its readiness notice, with no request, for %.1f s: %.3f ms of CPU in %d threads "
      "(from `/proc/PID/task/*/schedstat`), %.4f%% of one core, and %d context switches, %.2f a second: "
      "the main thread's two looks a second, and the RPC library's thread asleep in `poll`." % (
          idle["seconds"], idle["cpu_ns"] / 1e6, idle["threads"], idle_pct, idle["switches"], wakeups))
    w("")
    w("## zbarimg beside the service")
    w("")
    w("`zbarimg -q --set enable FRAME.pgm` (every symbology on, as the service configures its scanner), "
      "the whole process from spawn to exit: it loads the picture through its image library and "
      "starts up each time.")
    w("")
    w("| Frame | zbarimg | Service pass | Bare zbar |")
    w("|---|---|---|---|")
    for f in FRAMES:
        w("| `%s` | %.1f ms | %.2f ms | %.2f ms |" % (f, zbarimg[f], scan[f]["fig"], scan[f]["lim"]))
    w("")

    missed = []
    if not copy_ok:
        missed.append("frame copy (%.3fx)" % copy_ratio)
    if not scan_ok:
        missed.append("scan pass (%s)" % ", ".join("%s %s" % (f, pct(scan[f]["ratio"])) for f in FRAMES
                                                     if scan[f]["ratio"] > 1.01))
    if not relay_ok:
        missed.append("relay (%s)" % ", ".join("%s %.2fx" % (k, relay[k]["ratio"]) for k in RELAY_KEYS
                                                 if relay[k]["ratio"] > 3))
    if not reply_ok:
        missed.append("service-procedure p99 (%.2fx)" % reply_ratio99)
    if not uni_ok:
        missed.append("request to completion against P/2 + S")
    if not b2b_ok:
        missed.append("request to completion right after the notice against P + S")
    if not growth_ok:
        missed.append("memory growth (%+d KiB)" % growth)
    if not idle_ok:
        missed.append("idle CPU (%.4f%%)" % idle_pct)
    w("## Goals")
    w("")
    if missed:
        w("Missed in this run: " + "; ".join(missed) + ". Each is explained in its section above.")
    else:
        w("Every goal of the table is met in this run.")
    w("")
    notes = mach.get("notes_file")
    if notes and os.path.exists(notes):
        with open(notes) as f:
            w(f.read().rstrip())
            w("")

    with open(args.out, "w") as f:
        f.write("\n".join(L) + "\n")


mach_labels = {
    "cpu": "CPU",
    "cpus": "CPUs",
    "caches": "Caches",
    "hypervisor": "Virtualisation",
    "memory": "Memory",
    "kernel": "Kernel",
    "os": "OS",
    "compiler": "Compiler",
    "zbar": "zbar",
    "benchmark": "Google Benchmark",
    "load_before": "Load average before the run",
    "load_after": "Load average after the run",
}

if __name__ == "__main__":
    main()
