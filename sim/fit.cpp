/*
 * Fitting a decoded picture into the 1920x1080 frame the service scans.
 *
 * zbar on a picture and zbar on a frame holding that picture are not the
 * same reader: the frame is larger, so the window zbar binarises QR codes
 * against grows, and whatever surrounds the picture becomes part of every
 * scan line that crosses it. The fitting decides what that surround is and
 * whether the picture's own pixels are evened out first; the aim is that
 * the service reads on the frame what zbar reads on the picture itself.
 * docs/fitting.md has the measurements behind each rule here.
 */
#include "guard.h"
#include "rtsim.h"

#include <stb_image_resize.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rtsim {

namespace {

/* What surrounds the picture in the frame, per pixel outside it. */
uint8_t border_luma(const Fit &fit, const uint8_t *src, int w, int h) {
    const size_t n = size_t(w) * size_t(h);
    if (fit.kind == Fit::Mean) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += src[i];
        return uint8_t((sum + n / 2) / n);
    }
    if (fit.kind == Fit::Median) {
        uint64_t hist[256] = {};
        for (size_t i = 0; i < n; ++i)
            ++hist[src[i]];
        uint64_t seen = 0;
        for (int v = 0; v < 256; ++v)
            if ((seen += hist[v]) * 2 >= n)
                return uint8_t(v);
    }
    return fit.luma;
}

/* Index into [0, n) of a coordinate outside it: the nearest edge pixel, or
 * the picture reflected about its edges (period 2n: the edge pixel and its
 * reflection side by side, as a mirror shows it). */
int outside_index(int i, int n, bool mirror) {
    if (!mirror)
        return std::min(std::max(i, 0), n - 1);
    const int period = 2 * n;
    int k = i % period;
    if (k < 0)
        k += period;
    return k < n ? k : period - 1 - k;
}

/* zbar finds QR codes in a picture binarised against the mean of a window
 * an eighth of the picture's size (16 to 256 pixels a side). On a small
 * picture that window is small and follows uneven light; once the picture
 * sits in a 1920x1080 frame, the window is 256 pixels and spans the whole
 * picture and its surroundings. Flattening evens the light out beforehand
 * with the window zbar would have used on the picture itself: each pixel
 * less the mean around it, plus mid-grey. Edges keep their steps, so the
 * linear codes read as before. */
int zbar_window(int n) {
    int log = 4;
    while (log < 8 && (1 << log) < ((n + 7) >> 3))
        ++log;
    return 1 << log;
}

std::vector<uint8_t> flatten(const uint8_t *src, int w, int h) {
    const int ww = zbar_window(w), wh = zbar_window(h);
    /* Sums over every rectangle from one table of running sums. */
    std::vector<uint32_t> sum(size_t(w + 1) * size_t(h + 1), 0);
    for (int y = 0; y < h; ++y) {
        uint32_t row = 0;
        for (int x = 0; x < w; ++x) {
            row += src[size_t(y) * w + x];
            sum[size_t(y + 1) * (w + 1) + x + 1] = sum[size_t(y) * (w + 1) + x + 1] + row;
        }
    }
    std::vector<uint8_t> out(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(0, y - wh / 2), y1 = std::min(h, y + wh / 2);
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(0, x - ww / 2), x1 = std::min(w, x + ww / 2);
            const uint64_t s = uint64_t(sum[size_t(y1) * (w + 1) + x1]) -
                               sum[size_t(y0) * (w + 1) + x1] - sum[size_t(y1) * (w + 1) + x0] +
                               sum[size_t(y0) * (w + 1) + x0];
            const int n = (x1 - x0) * (y1 - y0);
            const int mean = int((s + uint64_t(n) / 2) / uint64_t(n));
            out[size_t(y) * w + x] =
                uint8_t(std::min(255, std::max(0, int(src[size_t(y) * w + x]) - mean + 128)));
        }
    }
    return out;
}

/* How far paper reaches around a drawn picture before the frame takes the
 * picture's mean level. Two readers of zbar pull in opposite directions:
 * a linear code needs a quiet zone (ten modules of up to 6 px: 60 px) where
 * the picture's edge gave it one, while the QR reader binarises against
 * the mean of a 256-pixel window, and a small picture inside a window of
 * nothing but paper is judged against a level far lighter than its own:
 * its light modules, dimmed by JPEG or blur, turn dark. A quarter of that
 * window of paper keeps the quiet zone and leaves the window mostly at the
 * picture's own mean, as zbar's smaller window on the picture itself sees
 * it. (Measured: 8 px loses linear codes, 128 px small QR codes.) */
constexpr int kPaperBand = 64;

/* How far a flattened picture's edge pixels run on before the frame is
 * mid-grey, the flattened picture's mean. A photograph's edge still runs on
 * without a step, so no border line appears where none was; but a code
 * that touches the picture's edge (a tight crop, a softened drawing that
 * reads as a photograph) gets its own finder patterns or bars repeated a
 * few pixels only, not drawn out into a wide dark band that hides it.
 * (Measured: small pictures 80% of zbar's reads without the fade, 98%
 * with it; the photographs alike.) */
constexpr int kFlatFade = 16;

/* Every pixel outside the picture at (x0, y0), fw x fh, blended from what
 * it holds to mid-grey with its distance from the picture. */
void fade_outside(Plane &out, int x0, int y0, int fw, int fh) {
    for (int y = 0; y < RTMP_YUV_HEIGHT; ++y) {
        const int dy = y < y0 ? y0 - y : y >= y0 + fh ? y - (y0 + fh - 1) : 0;
        uint8_t *dst = out.data() + size_t(y) * RTMP_YUV_WIDTH;
        for (int x = 0; x < RTMP_YUV_WIDTH; ++x) {
            const int dx = x < x0 ? x0 - x : x >= x0 + fw ? x - (x0 + fw - 1) : 0;
            const int t = std::min(std::max(dx, dy), kFlatFade);
            if (t > 0)
                dst[x] = uint8_t((dst[x] * (kFlatFade - t) + 128 * t) / kFlatFade);
        }
    }
}

/* The grey level below which the given share (0..1) of n pixels lies. */
int level_at(const uint64_t (&hist)[256], uint64_t n, double share) {
    const uint64_t want = uint64_t(share * double(n));
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v)
        if ((seen += hist[v]) > want)
            return v;
    return 255;
}

/* The darkest and the lightest level of a picture of n pixels, passing
 * over the few stray pixels noise puts beyond them: a ten-thousandth of
 * the picture, at least 16 on a picture of 1600 pixels or more. A page with
 * one small code still has that code's ink as its darkest level. */
void ink_and_paper(const uint64_t (&hist)[256], uint64_t n, int &lo, int &hi) {
    const uint64_t stray = std::max<uint64_t>(n / 10000, std::min<uint64_t>(16, n / 100));
    uint64_t seen = 0;
    for (lo = 0; lo < 255 && (seen += hist[lo]) <= stray; ++lo) {
    }
    seen = 0;
    for (hi = 255; hi > 0 && (seen += hist[hi]) <= stray; --hi) {
    }
    if (hi < lo) /* fewer pixels than the stray count: one level */
        hi = lo;
}

} // namespace

/* A drawn picture (an encoder's output, a screenshot, a scan of print) is
 * ink on paper: nearly every pixel is at one of two levels far apart. A
 * photograph has its light spread over many levels, shade and noise. The
 * two want different fittings:
 *
 * - A drawn picture is read by zbar on the picture as it is, and its edges
 *   are often the code's own: an encoder writes bars or modules up to the
 *   edge (no quiet zone, or a narrow one). zbar's scan lines start at the
 *   picture's edge, so zbar reads it there; in the frame, repeating those
 *   edge pixels outwards would draw a bar hundreds of pixels wide against
 *   the code and hide it. Paper around it (the picture's paper level, or
 *   its ink level where ink fills the picture's rim: a code printed light
 *   on dark) gives the code the quiet zone the picture's edge gave it, and
 *   beyond a band of paper the picture's mean (see kPaperBand).
 *   Flattening would only harm it: a module larger than a sixteenth of the
 *   window zbar would use turns grey in its middle.
 * - A photograph is flattened and its edges repeated (see flatten): its
 *   light is evened out as zbar's window evens it on the picture itself,
 *   and no border line appears where none was.
 *
 * A strip thinner than zbar's smallest window (16 px) gets Edge.
 *
 * "Nearly every pixel at two levels": at least 90% of the pixels within a
 * quarter of the contrast of the darkest or the lightest level (past a
 * ten-thousandth of the pixels, so that stray noise does not move them),
 * with a contrast of at least 64 levels. Encoder output in any pixel
 * format (1-bit, palette, grey with alpha composited onto white), pages
 * with text and JPEG-compressed copies of them pass; photographs, even of
 * a well-lit label, rarely do: their paper has shade across it. */
Fit choose_fit(const uint8_t *grey, int w, int h) {
    Fit flat{Fit::Flat, 255};
    if (!grey || w <= 0 || h <= 0)
        return flat;
    /* Thinner than zbar's smallest window: no room for a QR code, only for
     * a strip of bars, which flattening across so few rows would dim. */
    if (std::min(w, h) < 16)
        return Fit{Fit::Edge, 255};
    const uint64_t n = uint64_t(w) * uint64_t(h);
    uint64_t hist[256] = {};
    for (uint64_t i = 0; i < n; ++i)
        ++hist[grey[i]];
    int lo = 0, hi = 0;
    ink_and_paper(hist, n, lo, hi);
    if (hi - lo < 64)
        return flat;
    const int tol = (hi - lo) / 4;
    uint64_t near = 0;
    for (int v = 0; v < 256; ++v)
        if (v <= lo + tol || v >= hi - tol)
            near += hist[v];
    if (near * 10 < n * 9)
        return flat;
    return paper_fit(grey, w, h);
}

/* Paper around a drawn picture: its light level (that of all but 0.5% of
 * its pixels), unless ink fills nearly
 * all of its rim (a code printed light on dark, or a dark page), then its
 * dark level, so that the surround continues what the picture's edge
 * shows. A code drawn without a quiet zone has ink on part of its rim (a
 * QR code's finder patterns, data modules), and gets its light level. */
Fit paper_fit(const uint8_t *grey, int w, int h) {
    Fit paper{Fit::Paper, 255};
    if (!grey || w <= 0 || h <= 0)
        return paper;
    const uint64_t n = uint64_t(w) * uint64_t(h);
    uint64_t hist[256] = {};
    for (uint64_t i = 0; i < n; ++i)
        ++hist[grey[i]];
    /* The levels most of the paper and the ink are at, not the extremes: a
     * speck of glare lighter than the paper would light the band beyond
     * what zbar's window sees on the picture itself. */
    const int lo = level_at(hist, n, 0.005), hi = level_at(hist, n, 0.995);
    const int mid = (lo + hi + 1) / 2;
    uint64_t rim = 0, dark = 0;
    auto at = [&](int x, int y) {
        ++rim;
        dark += grey[size_t(y) * size_t(w) + size_t(x)] < mid;
    };
    for (int x = 0; x < w; ++x) {
        at(x, 0);
        if (h > 1)
            at(x, h - 1);
    }
    for (int y = 1; y + 1 < h; ++y) {
        at(0, y);
        if (w > 1)
            at(w - 1, y);
    }
    paper.luma = uint8_t(dark * 10 >= rim * 9 ? lo : hi);
    return paper;
}

std::string fit_name(const Fit &fit) {
    switch (fit.kind) {
    case Fit::Auto:
        return "auto";
    case Fit::Mean:
        return "mean";
    case Fit::Median:
        return "median";
    case Fit::Edge:
        return "edge";
    case Fit::Mirror:
        return "mirror";
    case Fit::Flat:
        return "flat";
    case Fit::Paper:
        return "paper";
    case Fit::Luma:
        break;
    }
    return fit.luma == 255 ? "white" : fit.luma == 0 ? "black" : std::to_string(fit.luma);
}

bool parse_fit(const std::string &s, Fit &fit) {
    static const struct {
        const char *name;
        Fit::Kind kind;
    } names[] = {{"mean", Fit::Mean},     {"median", Fit::Median}, {"edge", Fit::Edge},
                 {"mirror", Fit::Mirror}, {"flat", Fit::Flat},     {"auto", Fit::Auto},
                 {"paper", Fit::Paper}};
    for (const auto &n : names)
        if (s == n.name) {
            fit = Fit{n.kind, 255};
            return true;
        }
    if (s == "white") {
        fit = Fit{Fit::Luma, 255};
        return true;
    }
    if (s == "black") {
        fit = Fit{Fit::Luma, 0};
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno != 0 || *end != '\0' || v < 0 || v > 255)
        return false;
    fit = Fit{Fit::Luma, uint8_t(v)};
    return true;
}

Plane fit_plane(const uint8_t *grey, int w, int h, const Fit &asked, Fit *used) {
    Fit fit = asked;
    if (asked.kind == Fit::Auto)
        fit = choose_fit(grey, w, h);
    else if (asked.kind == Fit::Paper)
        fit = paper_fit(grey, w, h);
    if (used)
        *used = fit;
    Plane out(RTMP_YUV_SIZE, fit.luma);
    if (!grey || w <= 0 || h <= 0)
        return out;

    int fw = w, fh = h;
    std::vector<uint8_t> scaled, reduced;
    const uint8_t *src = grey;
    if (w > RTMP_YUV_WIDTH || h > RTMP_YUV_HEIGHT) {
        /* Scale by the dimension that overflows most, the other in proportion
         * (rounded, at least one pixel). */
        if (int64_t(w) * RTMP_YUV_HEIGHT >= int64_t(h) * RTMP_YUV_WIDTH) {
            fw = RTMP_YUV_WIDTH;
            fh = int((int64_t(h) * RTMP_YUV_WIDTH * 2 + w) / (int64_t(w) * 2));
        } else {
            fh = RTMP_YUV_HEIGHT;
            fw = int((int64_t(w) * RTMP_YUV_HEIGHT * 2 + h) / (int64_t(h) * 2));
        }
        fw = std::max(1, std::min(RTMP_YUV_WIDTH, fw));
        fh = std::max(1, std::min(RTMP_YUV_HEIGHT, fh));
        if (reduce_elongated(grey, w, h, fw, fh, reduced))
            grey = reduced.data();
        scaled.resize(size_t(fw) * fh);
        /* Catmull-Rom keeps bar edges sharp where a softer filter would blur
         * narrow bars together; stb widens the kernel with the scale factor,
         * so a strong reduction is still filtered, not decimated. */
        if (!stbir_resize_uint8_generic(grey, w, h, 0, scaled.data(), fw, fh, 0, 1,
                                        STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                        STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
            return out;
        src = scaled.data();
    }

    const int x0 = (RTMP_YUV_WIDTH - fw) / 2;
    const int y0 = (RTMP_YUV_HEIGHT - fh) / 2;
    std::vector<uint8_t> flat;
    if (fit.kind == Fit::Flat && (fw < RTMP_YUV_WIDTH || fh < RTMP_YUV_HEIGHT)) {
        flat = flatten(src, fw, fh);
        src = flat.data();
    }
    if (fit.kind == Fit::Edge || fit.kind == Fit::Mirror || fit.kind == Fit::Flat) {
        const bool mirror = fit.kind == Fit::Mirror;
        std::vector<int> col(RTMP_YUV_WIDTH);
        for (int x = 0; x < RTMP_YUV_WIDTH; ++x)
            col[size_t(x)] = outside_index(x - x0, fw, mirror);
        for (int y = 0; y < RTMP_YUV_HEIGHT; ++y) {
            const uint8_t *row = src + size_t(outside_index(y - y0, fh, mirror)) * fw;
            uint8_t *dst = out.data() + size_t(y) * RTMP_YUV_WIDTH;
            for (int x = 0; x < RTMP_YUV_WIDTH; ++x)
                dst[x] = row[col[size_t(x)]];
        }
        if (fit.kind == Fit::Flat)
            fade_outside(out, x0, y0, fw, fh);
        return out;
    }
    if (fit.kind == Fit::Paper) {
        /* The paper band, then the picture's mean beyond it (see
         * kPaperBand). */
        std::fill(out.begin(), out.end(), border_luma(Fit{Fit::Mean, 0}, src, fw, fh));
        const int bx0 = std::max(0, x0 - kPaperBand),
                  bx1 = std::min(RTMP_YUV_WIDTH, x0 + fw + kPaperBand);
        const int by0 = std::max(0, y0 - kPaperBand),
                  by1 = std::min(RTMP_YUV_HEIGHT, y0 + fh + kPaperBand);
        for (int y = by0; y < by1; ++y)
            std::memset(out.data() + size_t(y) * RTMP_YUV_WIDTH + bx0, fit.luma, size_t(bx1 - bx0));
    } else {
        const uint8_t fill = border_luma(fit, src, fw, fh);
        if (fill != fit.luma)
            std::fill(out.begin(), out.end(), fill);
    }
    for (int y = 0; y < fh; ++y)
        std::memcpy(out.data() + size_t(y0 + y) * RTMP_YUV_WIDTH + x0, src + size_t(y) * fw,
                    size_t(fw));
    return out;
}

} // namespace rtsim
