"""The goals of the performance report and the verdict on one run's figures.

The goals are the project's regression guard; they are the only numbers of
the report that do not come from the run.
"""
GOALS = dict(
    copy_ratio=1.1,        # frame copy out of the mapped window <= 1.1x memcpy
    scan_ratio=1.01,       # scan pass <= 1.01x bare zbar + memcpy
    relay_ratio=2.0,       # relay <= 2x the raw round trip, in each placement
    reply_p99_ratio=2.0,   # service-procedure reply p99 under load <= 2x idle
    completion_ms=5.0,     # request-to-completion mean within 5 ms of its model
    growth_kb=256,         # resident memory flat: at most 256 KiB over the last half
    idle_pct=0.1,          # idle CPU under 0.1% of a core
    batch_ratio=1.25,      # rtsim scan -j N over P pictures <= 1.25 x (P / N) x one picture
)

# The relay's placements (figures.PLACEMENTS) as the page and the summary name them.
PLACEMENT_NAMES = dict(one_core="one core", free="free", after_scan="after a scan")


def judge(F):
    """One verdict per goal, and the list of the missed ones for the summary."""
    G = GOALS
    cs = F["completion"]
    v = dict(
        copy=F["frame_copy"]["ratio"] <= G["copy_ratio"],
        scan={f: F["scan"][f]["ratio"] <= G["scan_ratio"] for f in F["frames"]},
        relay={k: F["relay"][k]["ratio"] <= G["relay_ratio"] for k in F["placements"]},
        reply=F["reply"]["ratio99"] <= G["reply_p99_ratio"],
        completion={k: abs(c["off"]) <= G["completion_ms"] for k, c in cs.items()},
        latency_model_uniform=all(abs(cs[f + "/uniform"]["off_latency_model"]) <= G["completion_ms"]
                                  for f in F["frames"]),
        growth=F["memory"]["growth"] <= G["growth_kb"],
        idle=F["idle"]["pct"] < G["idle_pct"],
        batch=F["batch"] is None or F["batch"]["batch_s"] <= F["batch"]["bound_s"],
    )
    v["scan_all"] = all(v["scan"].values())
    v["relay_all"] = all(v["relay"].values())
    v["uniform_all"] = all(v["completion"][f + "/uniform"] for f in F["frames"])
    v["b2b_all"] = all(v["completion"][f + "/back_to_back"] for f in F["frames"])

    missed = []
    if not v["copy"]:
        missed.append("frame copy (%.3fx)" % F["frame_copy"]["ratio"])
    if not v["scan_all"]:
        missed.append("scan pass (%s)" % ", ".join(
            "%s %+.2f%%" % (f, 100 * (F["scan"][f]["ratio"] - 1)) for f in F["frames"] if not v["scan"][f]))
    if not v["relay_all"]:
        missed.append("relay (%s)" % ", ".join(
            "%s %.2fx" % (PLACEMENT_NAMES[k], F["relay"][k]["ratio"])
            for k in F["placements"] if not v["relay"][k]))
    if not v["reply"]:
        missed.append("service-procedure p99 (%.2fx)" % F["reply"]["ratio99"])
    if not v["uniform_all"]:
        missed.append("request to completion against P/2 + S")
    if not v["b2b_all"]:
        missed.append("request to completion right after the notice against the latency model P + S")
    if not v["growth"]:
        missed.append("memory growth (%+d KiB)" % F["memory"]["growth"])
    if not v["idle"]:
        missed.append("idle CPU (%.4f%%)" % F["idle"]["pct"])
    if not v["batch"]:
        missed.append("rtsim batch (%.2f s against %.2f s)" % (F["batch"]["batch_s"], F["batch"]["bound_s"]))
    v["missed"] = missed
    return v
