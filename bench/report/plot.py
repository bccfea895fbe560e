"""The request-to-completion plot of the performance report."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

COLOURS = {"blank": "tab:blue", "qr": "tab:orange", "mixed8": "tab:red", "texture": "tab:green"}


def plot(F, path):
    P, samples = F["poll_ms"], F["samples"]
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.2), gridspec_kw={"width_ratios": [3, 2]})
    ax = axes[0]
    for f in F["frames"]:
        for regime in ("uniform", "back_to_back"):
            v = sorted(s["total_ms"] for s in samples if s["frame"] == f and s["regime"] == regime)
            if not v:
                continue
            y = (np.arange(len(v)) + 1.0) / len(v)
            ax.step(v, y, where="post", color=COLOURS[f], ls="-" if regime == "uniform" else ":",
                    lw=1.4, label="%s, %s" % (f, "random phase" if regime == "uniform"
                                              else "right after the last notice"))
        c = F["completion"][f + "/uniform"]
        ax.axvline(c["model"], color=COLOURS[f], ls="--", lw=0.8, alpha=0.8)
        ax.axvline(c["latency_model"], color=COLOURS[f], ls="-.", lw=0.8, alpha=0.8)
    ax.set_xlabel("request to completion notice (ms)")
    ax.set_ylabel("fraction of requests")
    ax.set_title("Request to completion, real rtmp_client and simulator\n"
                 "dashed: P/2 + bare scan, dash-dot: the latency model P + bare scan (P = %g ms)" % P,
                 fontsize=10)
    ax.legend(fontsize=7, loc="upper left")
    ax.grid(alpha=0.3)

    ax = axes[1]
    for f in F["frames"]:
        v = [s for s in samples if s["frame"] == f]
        ax.scatter([s["phase_ms"] for s in v], [s["wait_ms"] for s in v], s=10, color=COLOURS[f],
                   label=f)
    xs = np.linspace(0, P, 50)
    ax.plot(xs, P - xs, color="k", lw=0.8, label="P - phase")
    ax.set_xlabel("request sent this long after the previous completion notice (ms)")
    ax.set_ylabel("wait until the loop's next look (ms)")
    ax.set_title("Where the wait comes from", fontsize=10)
    ax.legend(fontsize=7)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
