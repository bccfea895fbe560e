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

constexpr int kW = RTMP_YUV_WIDTH, kH = RTMP_YUV_HEIGHT;

/* A histogram of n pixels, counted in four interleaved parts: consecutive
 * pixels of one level (most of a drawn picture) would otherwise each wait
 * for the previous increment of the same counter. */
void histogram(const uint8_t *p, uint64_t n, uint64_t (&hist)[256]) {
    uint64_t part[4][256] = {};
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++part[0][p[i]];
        ++part[1][p[i + 1]];
        ++part[2][p[i + 2]];
        ++part[3][p[i + 3]];
    }
    for (; i < n; ++i)
        ++part[0][p[i]];
    for (int v = 0; v < 256; ++v)
        hist[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

/* What surrounds the picture in the frame, per pixel outside it. */
uint8_t border_luma(const Fit &fit, const uint8_t *src, int w, int h) {
    const uint64_t n = uint64_t(w) * uint64_t(h);
    if (fit.kind == Fit::Mean) {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < n; ++i)
            sum += src[i];
        return uint8_t((sum + n / 2) / n);
    }
    if (fit.kind == Fit::Median) {
        uint64_t hist[256];
        histogram(src, n, hist);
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

/* The frame around the picture at (x0, y0), fw x fh: `near` within `band`
 * pixels of it (either way, so the band's corners are square), `far`
 * beyond; the picture's own rows are copied in from src on the way. Each
 * row is a few runs of one level, so this is memset and memcpy only. */
void fill_around(uint8_t *frame, const uint8_t *src, int x0, int y0, int fw, int fh, uint8_t far,
                 uint8_t near, int band) {
    const int bx0 = std::max(0, x0 - band), bx1 = std::min(kW, x0 + fw + band);
    const int by0 = std::max(0, y0 - band), by1 = std::min(kH, y0 + fh + band);
    for (int y = 0; y < kH; ++y) {
        uint8_t *row = frame + size_t(y) * kW;
        if (y < by0 || y >= by1) {
            std::memset(row, far, kW);
            continue;
        }
        std::memset(row, far, size_t(bx0));
        std::memset(row + bx1, far, size_t(kW - bx1));
        if (y < y0 || y >= y0 + fh) {
            std::memset(row + bx0, near, size_t(bx1 - bx0));
            continue;
        }
        std::memset(row + bx0, near, size_t(x0 - bx0));
        std::memcpy(row + x0, src + size_t(y - y0) * size_t(fw), size_t(fw));
        std::memset(row + x0 + fw, near, size_t(bx1 - x0 - fw));
    }
}

/* The picture with its edge pixels repeated outwards, or mirrored about
 * its edges. Only the picture's own rows are built pixel by pixel (and
 * only at their sides); every other row of the frame repeats one of them. */
void repeat_around(uint8_t *frame, const uint8_t *src, int x0, int y0, int fw, int fh,
                   bool mirror) {
    int col[kW];
    for (int x = 0; x < kW; ++x)
        col[x] = outside_index(x - x0, fw, mirror);
    for (int y = y0; y < y0 + fh; ++y) {
        const uint8_t *s = src + size_t(y - y0) * size_t(fw);
        uint8_t *row = frame + size_t(y) * kW;
        if (mirror) {
            for (int x = 0; x < x0; ++x)
                row[x] = s[col[x]];
            for (int x = x0 + fw; x < kW; ++x)
                row[x] = s[col[x]];
        } else {
            std::memset(row, s[0], size_t(x0));
            std::memset(row + x0 + fw, s[fw - 1], size_t(kW - x0 - fw));
        }
        std::memcpy(row + x0, s, size_t(fw));
    }
    for (int y = 0; y < kH; ++y)
        if (y < y0 || y >= y0 + fh)
            std::memcpy(frame + size_t(y) * kW,
                        frame + size_t(y0 + outside_index(y - y0, fh, mirror)) * kW, kW);
}

/* zbar finds QR codes in a picture binarised against the mean of a window
 * an eighth of the picture's size (16 to 256 pixels a side). On a small
 * picture that window is small and follows uneven light; once the picture
 * sits in a 1920x1080 frame, the window is 256 pixels and spans the whole
 * picture and its surroundings. Flattening evens the light out beforehand
 * with the window zbar would have used on the picture itself: each pixel
 * less the mean around it, plus mid-grey. Edges keep their steps, so the
 * linear codes read as before. The window's side for a picture side of n,
 * as a power of two: its log2, 4 to 8. */
int zbar_window_log2(int n) {
    int log = 4;
    while (log < 8 && (1 << log) < ((n + 7) >> 3))
        ++log;
    return log;
}

/* One flattened row: the window around pixel x spans columns
 * [x - hx, x + hx) of the rows summed in `run` (running sums of the
 * columns' sums, run[x] holding columns [0, x)), cut at the picture's
 * sides; each pixel less the rounded mean of its window, plus 128. Where
 * the window is whole and its rows are too, its pixel count is a power of
 * two and the mean a shift; at the picture's sides it is divided. */
void flatten_row(const uint8_t *s, const uint32_t *run, int w, int hx, uint32_t rows,
                 int whole_shift, uint8_t *out) {
    auto put = [&](int x, uint32_t mean) {
        out[x] = uint8_t(std::min(255, std::max(0, int(s[x]) - int(mean) + 128)));
    };
    auto cut = [&](int x) {
        const int x0 = std::max(0, x - hx), x1 = std::min(w, x + hx);
        const uint32_t n = uint32_t(x1 - x0) * rows;
        put(x, (run[x1] - run[x0] + n / 2) / n);
    };
    const int left = std::min(hx, w), right = std::max(left, w - hx);
    for (int x = 0; x < left; ++x)
        cut(x);
    if (whole_shift >= 0) {
        const uint32_t half = uint32_t(1) << whole_shift >> 1;
        for (int x = left; x < right; ++x)
            put(x, (run[x + hx] - run[x - hx] + half) >> whole_shift);
    } else {
        const uint32_t n = uint32_t(2 * hx) * rows;
        for (int x = left; x < right; ++x)
            put(x, (run[x + hx] - run[x - hx] + n / 2) / n);
    }
    for (int x = right; x < w; ++x)
        cut(x);
}

/* The picture flattened into out (rows `stride` apart). The window's sums
 * run down the picture: each column's sum over the window's rows gains the
 * row entering it and loses the row leaving it, and a running sum along
 * those gives any span of columns. */
void flatten(const uint8_t *src, int w, int h, uint8_t *out, size_t stride) {
    const int lw = zbar_window_log2(w), lh = zbar_window_log2(h);
    const int hx = (1 << lw) / 2, hy = (1 << lh) / 2;
    std::vector<uint32_t> col(size_t(w), 0), run(size_t(w) + 1, 0);
    int top = 0, bottom = 0; /* the rows [top, bottom) summed in col */
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(0, y - hy), y1 = std::min(h, y + hy);
        for (; bottom < y1; ++bottom) {
            const uint8_t *r = src + size_t(bottom) * size_t(w);
            for (int x = 0; x < w; ++x)
                col[size_t(x)] += r[x];
        }
        for (; top < y0; ++top) {
            const uint8_t *r = src + size_t(top) * size_t(w);
            for (int x = 0; x < w; ++x)
                col[size_t(x)] -= r[x];
        }
        for (int x = 0; x < w; ++x)
            run[size_t(x) + 1] = run[size_t(x)] + col[size_t(x)];
        const uint32_t rows = uint32_t(y1 - y0);
        flatten_row(src + size_t(y) * size_t(w), run.data(), w, hx, rows,
                    rows == uint32_t(2 * hy) ? lw + lh : -1, out + size_t(y) * stride);
    }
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

/* v blended towards mid-grey by t sixteenths. */
uint8_t fade(int v, int t) {
    return uint8_t((v * (kFlatFade - t) + 128 * t) / kFlatFade);
}

/* Every pixel outside the flattened picture at (x0, y0), fw x fh, already
 * in the frame: the nearest edge pixel of the picture, blended to mid-grey
 * with its distance from the picture (the larger of the two, so the fade
 * has square corners). From kFlatFade pixels on that is mid-grey itself,
 * which is most of the frame. */
void fade_around(uint8_t *frame, int x0, int y0, int fw, int fh) {
    const int lx = std::max(0, x0 - (kFlatFade - 1));
    const int rx = std::min(kW, x0 + fw + (kFlatFade - 1));
    for (int y = 0; y < kH; ++y) {
        const int dy = y < y0 ? y0 - y : y >= y0 + fh ? y - (y0 + fh - 1) : 0;
        uint8_t *row = frame + size_t(y) * kW;
        if (dy >= kFlatFade) {
            std::memset(row, 128, kW);
            continue;
        }
        /* The picture's row nearest to this one: its inside is never
         * written here, so it still holds the flattened pixels. */
        const uint8_t *edge = frame + size_t(std::min(std::max(y, y0), y0 + fh - 1)) * kW;
        std::memset(row, 128, size_t(lx));
        for (int x = lx; x < x0; ++x)
            row[x] = fade(edge[x0], std::max(x0 - x, dy));
        if (dy > 0)
            for (int x = x0; x < x0 + fw; ++x)
                row[x] = fade(edge[x], dy);
        for (int x = x0 + fw; x < rx; ++x)
            row[x] = fade(edge[x0 + fw - 1], std::max(x - (x0 + fw - 1), dy));
        std::memset(row + rx, 128, size_t(kW - rx));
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

/* Paper around a drawn picture: its light level (that of all but 0.5% of
 * its pixels), unless ink fills nearly
 * all of its rim (a code printed light on dark, or a dark page), then its
 * dark level, so that the surround continues what the picture's edge
 * shows. A code drawn without a quiet zone has ink on part of its rim (a
 * QR code's finder patterns, data modules), and gets its light level. */
Fit paper_of(const uint8_t *grey, int w, int h, const uint64_t (&hist)[256]) {
    const uint64_t n = uint64_t(w) * uint64_t(h);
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
    return Fit{Fit::Paper, uint8_t(dark * 10 >= rim * 9 ? lo : hi)};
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
    uint64_t hist[256];
    histogram(grey, n, hist);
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
    return paper_of(grey, w, h, hist);
}

Fit paper_fit(const uint8_t *grey, int w, int h) {
    if (!grey || w <= 0 || h <= 0)
        return Fit{Fit::Paper, 255};
    uint64_t hist[256];
    histogram(grey, uint64_t(w) * uint64_t(h), hist);
    return paper_of(grey, w, h, hist);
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

void fit_plane_into(const uint8_t *grey, int w, int h, const Fit &asked, uint8_t *frame,
                    Fit *used) {
    Fit fit = asked;
    if (asked.kind == Fit::Auto)
        fit = choose_fit(grey, w, h);
    else if (asked.kind == Fit::Paper)
        fit = paper_fit(grey, w, h);
    if (used)
        *used = fit;
    if (!frame)
        return;
    if (!grey || w <= 0 || h <= 0) {
        std::memset(frame, fit.luma, RTMP_YUV_SIZE);
        return;
    }

    int fw = w, fh = h;
    std::vector<uint8_t> scaled, reduced;
    const uint8_t *src = grey;
    if (w > kW || h > kH) {
        /* Scale by the dimension that overflows most, the other in proportion
         * (rounded, at least one pixel). */
        if (int64_t(w) * kH >= int64_t(h) * kW) {
            fw = kW;
            fh = int((int64_t(h) * kW * 2 + w) / (int64_t(w) * 2));
        } else {
            fh = kH;
            fw = int((int64_t(w) * kH * 2 + h) / (int64_t(h) * 2));
        }
        fw = std::max(1, std::min(kW, fw));
        fh = std::max(1, std::min(kH, fh));
        if (reduce_elongated(grey, w, h, fw, fh, reduced))
            grey = reduced.data();
        scaled.resize(size_t(fw) * fh);
        /* Catmull-Rom keeps bar edges sharp where a softer filter would blur
         * narrow bars together; stb widens the kernel with the scale factor,
         * so a strong reduction is still filtered, not decimated. */
        if (!stbir_resize_uint8_generic(
                grey, w, h, 0, scaled.data(), fw, fh, 0, 1, STBIR_ALPHA_CHANNEL_NONE, 0,
                STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
            std::memset(frame, fit.luma, RTMP_YUV_SIZE);
            return;
        }
        src = scaled.data();
    }

    const int x0 = (kW - fw) / 2;
    const int y0 = (kH - fh) / 2;
    switch (fit.kind) {
    case Fit::Edge:
    case Fit::Mirror:
        repeat_around(frame, src, x0, y0, fw, fh, fit.kind == Fit::Mirror);
        return;
    case Fit::Flat:
        if (fw == kW && fh == kH) { /* nothing around it to even out against */
            std::memcpy(frame, src, RTMP_YUV_SIZE);
            return;
        }
        /* Flattened straight into its place, then faded outwards from there. */
        flatten(src, fw, fh, frame + size_t(y0) * kW + size_t(x0), kW);
        fade_around(frame, x0, y0, fw, fh);
        return;
    case Fit::Paper:
        /* The paper band, then the picture's mean beyond it (see
         * kPaperBand). */
        fill_around(frame, src, x0, y0, fw, fh, border_luma(Fit{Fit::Mean, 0}, src, fw, fh),
                    fit.luma, kPaperBand);
        return;
    default: {
        const uint8_t fill = border_luma(fit, src, fw, fh);
        fill_around(frame, src, x0, y0, fw, fh, fill, fill, 0);
        return;
    }
    }
}

Plane fit_plane(const uint8_t *grey, int w, int h, const Fit &fit, Fit *used) {
    Plane out(RTMP_YUV_SIZE);
    fit_plane_into(grey, w, h, fit, out.data(), used);
    return out;
}

} // namespace rtsim
