"""The request-to-result plot of the performance report: per frame, the
distribution of request -> first result and request -> cmd 5 at a random
phase, beside the ideal (a uniform wait in [0, P) and then the pass)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

COLOURS = {"blank": "tab:blue", "qr": "tab:orange", "mixed8": "tab:red", "texture": "tab:green"}


def cdf(ax, v, **kw):
    v = sorted(v)
    if v:
        ax.step(v, (np.arange(len(v)) + 1.0) / len(v), where="post", **kw)


def plot(F, path):
    P, samples = F["poll_ms"], F["samples"]
    fig, ax = plt.subplots(figsize=(11, 5.5))
    for f in F["frames"]:
        v = [s for s in samples if s["frame"] == f and s["regime"] == "uniform"]
        if not v:
            continue
        col = COLOURS.get(f, "k")
        cdf(ax, [s["total_ms"] for s in v], color=col, lw=1.6, label="%s: to cmd 5" % f)
        cdf(ax, [s["first_ms"] for s in v if s["first_ms"] is not None], color=col, lw=1.0,
            ls=":", label="%s: to the first result" % f)
        base = F["completion"][f + "/uniform"]["pass_med"]
        ax.plot([base, base + P], [0, 1], color=col, lw=0.8, ls="--", alpha=0.8,
                label="%s: ideal, uniform wait + pass" % f)
    ax.set_xlabel("request to result (ms)")
    ax.set_ylabel("fraction of requests")
    ax.set_title("Request to result at a random phase, real rtmp_client and simulator (P = %g ms)" % P,
                 fontsize=10)
    ax.legend(fontsize=7, loc="lower right", ncol=2)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
