// Every fitting's frame, byte for byte, against the fitting written out
// pixel by pixel: fit_plane builds the frame by runs, rows copied from
// rows and a window's sums carried down the picture, and each of those is
// a place for an off-by-one at the picture's sides, the frame's sides or
// the fade's corners that a reading test would never see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "rtsim.h"

namespace {

using rtsim::Fit;
using rtsim::Plane;

constexpr int kW = RTMP_YUV_WIDTH, kH = RTMP_YUV_HEIGHT;

struct Picture {
    std::vector<uint8_t> grey;
    int w = 0, h = 0;
    uint8_t at(int x, int y) const { return grey[size_t(y) * size_t(w) + size_t(x)]; }
};

enum class Pattern { Noise, Modules, Ramp };

Picture make(int w, int h, Pattern pattern) {
    Picture p{std::vector<uint8_t>(size_t(w) * size_t(h)), w, h};
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t v = 0;
            switch (pattern) {
            case Pattern::Noise:
                seed = seed * 1103515245u + 12345u;
                v = uint8_t(seed >> 24);
                break;
            case Pattern::Modules: /* ink on paper, ink on the rim */
                v = (x == 0 || y == h - 1 || ((x / 3 + y / 5) & 1)) ? 12 : 243;
                break;
            case Pattern::Ramp: /* uneven light, noise on it */
                seed = seed * 1103515245u + 12345u;
                v = uint8_t(std::min(255, 20 + (x * 150) / w + (y * 60) / h + int(seed >> 28)));
                break;
            }
            p.grey[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    return p;
}

int clamp_index(int i, int n) {
    return std::min(std::max(i, 0), n - 1);
}

int mirror_index(int i, int n) {
    int k = i % (2 * n);
    if (k < 0)
        k += 2 * n;
    return k < n ? k : 2 * n - 1 - k;
}

// zbar's window side for a picture side of n: a power of two from 16 to
// 256, at least an eighth of n.
int window_side(int n) {
    int side = 16;
    while (side < 256 && side < (n + 7) / 8)
        side *= 2;
    return side;
}

// Each pixel less the rounded mean of the window around it (cut at the
// picture's sides), plus mid-grey, from a table of sums over rectangles.
Picture flattened(const Picture &p) {
    const int hx = window_side(p.w) / 2, hy = window_side(p.h) / 2;
    std::vector<uint64_t> sum(size_t(p.w + 1) * size_t(p.h + 1), 0);
    auto s = [&](int x, int y) -> uint64_t & {
        return sum[size_t(y) * size_t(p.w + 1) + size_t(x)];
    };
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            s(x + 1, y + 1) = s(x, y + 1) + s(x + 1, y) - s(x, y) + p.at(x, y);
    Picture out{std::vector<uint8_t>(p.grey.size()), p.w, p.h};
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const int x0 = std::max(0, x - hx), x1 = std::min(p.w, x + hx);
            const int y0 = std::max(0, y - hy), y1 = std::min(p.h, y + hy);
            const uint64_t n = uint64_t(x1 - x0) * uint64_t(y1 - y0);
            const uint64_t mean = (s(x1, y1) - s(x0, y1) - s(x1, y0) + s(x0, y0) + n / 2) / n;
            out.grey[size_t(y) * size_t(p.w) + size_t(x)] =
                uint8_t(std::min(255, std::max(0, int(p.at(x, y)) - int(mean) + 128)));
        }
    return out;
}

uint8_t mean_of(const Picture &p) {
    uint64_t sum = 0;
    for (uint8_t v : p.grey)
        sum += v;
    return uint8_t((sum + p.grey.size() / 2) / p.grey.size());
}

uint8_t median_of(const Picture &p) {
    std::vector<uint8_t> sorted = p.grey;
    std::sort(sorted.begin(), sorted.end());
    return sorted[(sorted.size() - 1) / 2];
}

// The frame `fit` (resolved: never Auto) makes of the picture as placed,
// fw x fh, each pixel on its own.
Plane reference(const Picture &placed, const Fit &fit) {
    const int x0 = (kW - placed.w) / 2, y0 = (kH - placed.h) / 2;
    const bool fills = placed.w == kW && placed.h == kH;
    const Picture pic = fit.kind == Fit::Flat && !fills ? flattened(placed) : placed;
    const uint8_t mean = mean_of(placed), median = median_of(placed);
    Plane out(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const int px = x - x0, py = y - y0;
            const int dx = px < 0 ? -px : px >= pic.w ? px - (pic.w - 1) : 0;
            const int dy = py < 0 ? -py : py >= pic.h ? py - (pic.h - 1) : 0;
            const int d = std::max(dx, dy); /* 0 inside the picture */
            const uint8_t edge = pic.at(clamp_index(px, pic.w), clamp_index(py, pic.h));
            uint8_t v = 0;
            switch (fit.kind) {
            case Fit::Edge:
                v = edge;
                break;
            case Fit::Mirror:
                v = pic.at(mirror_index(px, pic.w), mirror_index(py, pic.h));
                break;
            case Fit::Flat: {
                const int t = std::min(d, 16);
                v = uint8_t((edge * (16 - t) + 128 * t) / 16);
                break;
            }
            case Fit::Paper:
                v = d == 0 ? edge : d <= 64 ? fit.luma : mean;
                break;
            case Fit::Mean:
                v = d == 0 ? edge : mean;
                break;
            case Fit::Median:
                v = d == 0 ? edge : median;
                break;
            default:
                v = d == 0 ? edge : fit.luma;
                break;
            }
            out[size_t(y) * kW + size_t(x)] = v;
        }
    return out;
}

// The picture as fit_plane placed it (scaled down when it was larger):
// cut out of the frame at the centred rectangle of fw x fh.
Picture placed_in(const Plane &frame, int fw, int fh) {
    Picture p{std::vector<uint8_t>(size_t(fw) * size_t(fh)), fw, fh};
    const int x0 = (kW - fw) / 2, y0 = (kH - fh) / 2;
    for (int y = 0; y < fh; ++y)
        std::memcpy(&p.grey[size_t(y) * size_t(fw)], &frame[size_t(y0 + y) * kW + size_t(x0)],
                    size_t(fw));
    return p;
}

// Where the first pixel that differs is, for the failure message.
std::string first_difference(const Plane &got, const Plane &want) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "first at x " + std::to_string(i % kW) + " y " + std::to_string(i / kW) + ": " +
                   std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    return "none";
}

struct Shape {
    const char *name;
    int w, h;
    int fw, fh; /* its size in the frame */
    Pattern pattern;
};

/* Named in test listings by its name, not its bytes. */
void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.name;
}

const Shape kShapes[] = {
    {"OnePixel", 1, 1, 1, 1, Pattern::Noise},
    {"OneColumn", 1, 700, 1, 700, Pattern::Noise},
    {"OneRow", 700, 1, 700, 1, Pattern::Ramp},
    {"StripUnderTheWindow", 300, 9, 300, 9, Pattern::Modules},
    {"OddSizesWindowCutOnEverySide", 37, 23, 37, 23, Pattern::Noise},
    {"DrawnCode", 120, 90, 120, 90, Pattern::Modules},
    {"Photograph", 241, 199, 241, 199, Pattern::Ramp},
    {"FadeCutByTheFramesSides", 1911, 1073, 1911, 1073, Pattern::Ramp},
    {"TheFramesWidth", 1920, 1001, 1920, 1001, Pattern::Modules},
    {"TheFramesHeight", 999, 1080, 999, 1080, Pattern::Noise},
    {"TheFramesSize", 1920, 1080, 1920, 1080, Pattern::Ramp},
    {"ScaledDown", 2000, 1200, 1800, 1080, Pattern::Ramp},
    {"ScaledDownWide", 5000, 400, 1920, 154, Pattern::Modules},
    {"ScaledDownAfterReduction", 40000, 10, 1920, 1, Pattern::Noise},
};

const Fit kFits[] = {{Fit::Auto, 255}, {Fit::Luma, 37},    {Fit::Mean, 255}, {Fit::Median, 255},
                     {Fit::Edge, 255}, {Fit::Mirror, 255}, {Fit::Flat, 255}, {Fit::Paper, 255}};

class FitShape : public ::testing::TestWithParam<Shape> {};

TEST_P(FitShape, EveryFittingsFrameIsItsPixelByPixelDefinition) {
    const Shape &s = GetParam();
    const Picture pic = make(s.w, s.h, s.pattern);
    const Picture placed =
        placed_in(rtsim::fit_plane(pic.grey.data(), s.w, s.h, Fit{Fit::Luma, 0}), s.fw, s.fh);
    if (s.fw == s.w && s.fh == s.h) {
        ASSERT_EQ(placed.grey, pic.grey) << "placed as it is";
    }
    std::vector<uint8_t> into(RTMP_YUV_SIZE);
    for (const Fit &fit : kFits) {
        Fit used;
        const Plane got = rtsim::fit_plane(pic.grey.data(), s.w, s.h, fit, &used);
        ASSERT_NE(used.kind, Fit::Auto);
        const std::string name = rtsim::fit_name(fit);
        const Plane want = reference(placed, used);
        EXPECT_TRUE(got == want) << name << ": " << first_difference(got, want);
        /* Into a frame the caller holds: every byte written. */
        std::memset(into.data(), 0x5a, into.size());
        rtsim::fit_plane_into(pic.grey.data(), s.w, s.h, fit, into.data());
        EXPECT_TRUE(into == got) << name << ", into a frame: " << first_difference(into, got);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, FitShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return i.param.name; });

TEST(FitPlane, NoPictureIsAFrameOfTheFittingsLevel) {
    std::vector<uint8_t> into(RTMP_YUV_SIZE, 0x5a);
    rtsim::fit_plane_into(nullptr, 0, 0, Fit{Fit::Luma, 77}, into.data());
    EXPECT_TRUE(std::all_of(into.begin(), into.end(), [](uint8_t v) { return v == 77; }));
    Fit used;
    const Plane none = rtsim::fit_plane(nullptr, 4, 4, Fit(), &used);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [&](uint8_t v) { return v == used.luma; }));
}

} // namespace
