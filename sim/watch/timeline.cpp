// The timeline PNG: axis-aligned boxes and stb_easy_font's glyph quads,
// rasterised by hand (they are all axis-aligned rectangles), then stb's PNG
// writer.
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <stb_easy_font.h>
#include <stb_image_write.h>

namespace rtsim {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kInk{40, 40, 40};
constexpr Rgb kGrid{225, 225, 225};
constexpr Rgb kMark{31, 119, 180};
constexpr Rgb kTick{110, 110, 110};

// Pixels are row by row from the top left, three bytes each, starting white. Only box() writes
// them, so its clipping covers text as well.
class Canvas {
  public:
    Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * size_t(h) * 3, 255) {}
    // x1 and y1 are excluded, so box(x, y, x + 1, y + 1) paints one pixel. A box wholly outside
    // the canvas leaves an empty range and paints nothing.
    void box(int x0, int y0, int x1, int y1, Rgb c) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, w_);
        y1 = std::min(y1, h_);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                uint8_t *p = &px_[(size_t(y) * size_t(w_) + size_t(x)) * 3];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
    }
    /* Text at (x, y), its glyphs `scale` times stb_easy_font's size. */
    void text(int x, int y, const std::string &s, int scale, Rgb c) {
        // Static keeps 64 KB off the stack, but all calls share it: text() must not run on two
        // threads at once.
        static char quads[65536];
        // text_width() cuts at the same 400 bytes, so the measured width is that of the text
        // drawn.
        std::string t = s.substr(0, 400);
        int n =
            stb_easy_font_print(0, 0, const_cast<char *>(t.c_str()), nullptr, quads, sizeof quads);
        for (int q = 0; q < n; ++q) {
            // A quad is 64 bytes, or 16 floats. v[0] and v[1] are the first corner; v[8] and v[9]
            // belong to the third vertex, the opposite corner, and the two suffice for an upright
            // rectangle.
            const float *v = reinterpret_cast<const float *>(quads + q * 64);
            /* Four vertices of 16 bytes: x, y, z and a colour. */
            float qx0 = v[0], qy0 = v[1], qx1 = v[8], qy1 = v[9];
            box(x + int(std::lround(qx0 * scale)), y + int(std::lround(qy0 * scale)),
                x + int(std::lround(qx1 * scale)), y + int(std::lround(qy1 * scale)), c);
        }
    }
    static int text_width(const std::string &s, int scale) {
        std::string t = s.substr(0, 400);
        return stb_easy_font_width(const_cast<char *>(t.c_str())) * scale;
    }
    bool write(const std::string &path) const {
        return stbi_write_png(path.c_str(), w_, h_, 3, px_.data(), w_ * 3) != 0;
    }

  private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

/* A round step for the time axis: 1, 2 or 5 times a power of ten, giving
 * about ten labels. */
double axis_step(double span) {
    // For a span of 42, raw is 4.2 and p is 1; 1 and 2 are too small, so the step is 5 and the
    // labels run 0, 5, up to 40.
    double raw = span / 10;
    double p = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw)
            return m * p;
    return 10 * p;
}

} // namespace

bool write_timeline(const std::string &path, const std::vector<TimelineRow> &rows,
                    const std::vector<double> &passes, double end_t, std::string &err) {
    constexpr int kScale = 2, kRowH = 28, kTop = 16, kLabelMax = 56;
    constexpr int kPlotW = 1000, kTicksH = 22, kAxisH = 36;
    /* Labels are cut so that a long text cannot widen the picture without
     * bound; the full texts are in the summary. */
    std::vector<std::string> labels;
    // The tick strip's own label stands in the same column, so it sets the least width.
    int label_w = Canvas::text_width("passes", kScale);
    for (const TimelineRow &r : rows) {
        std::string l =
            r.label.size() > kLabelMax ? r.label.substr(0, kLabelMax - 3) + "..." : r.label;
        labels.push_back(l);
        label_w = std::max(label_w, Canvas::text_width(l, kScale));
    }
    // Labels start at x = 8, which leaves 16 pixels between the longest one and the plot.
    const int left = label_w + 24;
    const int width = left + kPlotW + 24;
    const int rows_h = int(rows.size()) * kRowH;
    const int height = kTop + rows_h + kTicksH + kAxisH;
    Canvas c(width, height);
    // A zero or negative end would break the division in xof() and the axis loop, so one second
    // stands in.
    const double span = end_t > 0 ? end_t : 1;
    // With left = 100 and span = 40, t = 10 gives 100 + 250 = 350.
    auto xof = [&](double t) { return left + int(std::lround(t / span * kPlotW)); };

    const double step = axis_step(span);
    // The small margin keeps the last label when repeated adding of step lands just above span.
    for (double t = 0; t <= span + 1e-9; t += step) {
        int x = xof(t);
        // Grid lines go in before the marks, since later boxes overwrite earlier ones.
        c.box(x, kTop, x + 1, kTop + rows_h + kTicksH, kGrid);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", t);
        c.text(x - Canvas::text_width(buf, kScale) / 2, kTop + rows_h + kTicksH + 6, buf, kScale,
               kInk);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        int y = kTop + int(i) * kRowH;
        c.text(8, y + 6, labels[i], kScale, kInk);
        for (double t : rows[i].reads) {
            int x = xof(t);
            // Five pixels wide and centred on x, as the right edge is excluded.
            c.box(x - 2, y + 4, x + 3, y + kRowH - 4, kMark);
        }
    }
    int ty = kTop + rows_h;
    c.text(8, ty + 4, "passes", kScale, kTick);
    for (double t : passes) {
        int x = xof(t);
        c.box(x - 1, ty + 4, x + 1, ty + kTicksH - 2, kTick);
    }
    // The extra pixel takes the line under t = span, which xof() puts at left + kPlotW.
    c.box(left, ty + kTicksH - 2, left + kPlotW + 1, ty + kTicksH - 1, kInk);
    std::string s = "seconds";
    c.text(width - 16 - Canvas::text_width(s, kScale), height - 16, s, kScale, kTick);
    if (!c.write(path)) {
        err = path + ": cannot be written";
        return false;
    }
    return true;
}

} // namespace rtsim
