// Pictures into frames: decoding, luma conversion, fitting into 1920x1080.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <algorithm>
#include <fstream>

#include "fixtures.h"
#include "rtsim.h"

namespace {

using rtsim::Plane;

struct Rect {
    int x0, y0, x1, y1; // inclusive; x1 < x0 when empty
};

// The bounding box of the pixels darker than mid-grey, and how many there are.
Rect dark_box(const Plane &p, size_t *count) {
    Rect r{RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, -1, -1};
    *count = 0;
    for (int y = 0; y < RTMP_YUV_HEIGHT; ++y)
        for (int x = 0; x < RTMP_YUV_WIDTH; ++x)
            if (p[size_t(y) * RTMP_YUV_WIDTH + x] < 128) {
                ++*count;
                r.x0 = std::min(r.x0, x);
                r.y0 = std::min(r.y0, y);
                r.x1 = std::max(r.x1, x);
                r.y1 = std::max(r.y1, y);
            }
    return r;
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

uint8_t at(const Plane &p, int x, int y) {
    return p[size_t(y) * RTMP_YUV_WIDTH + x];
}

// A black picture of w x h must come out as a black rectangle of the given
// size, centred, with everything else white.
struct FitCase {
    int w, h;
    int fw, fh; // expected size in the frame
};

class FitGeometry : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitGeometry, CentresScalesDownKeepingAspectAndFillsWhite) {
    const FitCase c = GetParam();
    std::vector<uint8_t> black(size_t(c.w) * c.h, 0);
    Plane out = rtsim::fit_plane(black.data(), c.w, c.h);
    ASSERT_EQ(out.size(), RTMP_YUV_SIZE);

    size_t n = 0;
    Rect r = dark_box(out, &n);
    const int x0 = (RTMP_YUV_WIDTH - c.fw) / 2, y0 = (RTMP_YUV_HEIGHT - c.fh) / 2;
    EXPECT_EQ(r.x0, x0);
    EXPECT_EQ(r.y0, y0);
    EXPECT_EQ(r.x1, x0 + c.fw - 1);
    EXPECT_EQ(r.y1, y0 + c.fh - 1);
    EXPECT_EQ(n, size_t(c.fw) * c.fh) << "the rectangle is solid";
    // The border is pure white, not just light.
    const size_t white = size_t(std::count(out.begin(), out.end(), uint8_t(255)));
    EXPECT_EQ(white, RTMP_YUV_SIZE - size_t(c.fw) * c.fh);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FitGeometry,
    ::testing::Values(FitCase{1920, 1080, 1920, 1080}, // exact: as it is
                      FitCase{100, 50, 100, 50},       // smaller: not enlarged
                      FitCase{1, 1, 1, 1},             // odd remainder goes right/down
                      FitCase{1920, 500, 1920, 500},   // one side full, no scaling
                      FitCase{3840, 2160, 1920, 1080}, // same aspect, halved
                      FitCase{3840, 1080, 1920, 540},  // wider: width limits
                      FitCase{200, 2160, 100, 1080},   // taller: height limits
                      FitCase{1921, 1081, 1919, 1080}, // just over: height limits
                      FitCase{4000, 3, 1920, 1}));     // extreme: at least a row

// Scaling must keep bars and modules apart: a QR code shown 2.5 times larger
// than the frame still reads once fitted.
TEST(FitPlane, DownscaledQrCodeStaysReadable) {
    Plane src = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(src, 700, 300, "https://example.com/fitted?x=1", 4));
    const int w = RTMP_YUV_WIDTH * 5 / 2, h = RTMP_YUV_HEIGHT * 5 / 2;
    std::vector<uint8_t> big(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            big[size_t(y) * w + x] = src[size_t(y * 2 / 5) * RTMP_YUV_WIDTH + x * 2 / 5];

    Plane out = rtsim::fit_plane(big.data(), w, h);
    auto got = fixtures::decode(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "https://example.com/fitted?x=1");
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string file(const std::string &name) const { return dir.path() + "/" + name; }
    rtsim::RendezvousDir dir; // any private directory will do
};

using LoadPlane = TempDir;

// BT.601 weights, rounded, and alpha laid over white, through a real PNG.
TEST_F(LoadPlane, ColourBecomesBt601LumaAndAlphaIsOnWhite) {
    const uint8_t rgba[] = {
        255, 0,   0,   255, // red: 76.245
        0,   255, 0,   255, // green: 149.685
        0,   0,   255, 255, // blue: 29.07
        10,  200, 30,  255, // 123.81
        0,   0,   0,   0,   // transparent: white
        0,   0,   0,   128, // half black on white: 127
    };
    const std::string path = file("colour.png");
    ASSERT_TRUE(stbi_write_png(path.c_str(), 6, 1, 4, rgba, 6 * 4));

    Plane out;
    std::string err;
    ASSERT_TRUE(rtsim::load_plane(path, out, err)) << err;
    const int x0 = (RTMP_YUV_WIDTH - 6) / 2, y0 = (RTMP_YUV_HEIGHT - 1) / 2;
    const uint8_t want[] = {76, 150, 29, 124, 255, 127};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(at(out, x0 + i, y0), want[i]) << "pixel " << i;
    EXPECT_EQ(at(out, x0 - 1, y0), 255);
    EXPECT_EQ(at(out, x0, y0 + 1), 255);
}

// Each decoded format, one grey pixel pattern each.
TEST_F(LoadPlane, GreyPngPgmPpmAndJpegDecode) {
    const uint8_t grey[] = {0, 64, 128, 255};
    ASSERT_TRUE(stbi_write_png(file("g.png").c_str(), 4, 1, 1, grey, 4));
    ASSERT_TRUE(
        write_file(file("g.pgm"), std::string("P5\n4 1\n255\n") + std::string(grey, grey + 4)));
    std::string ppm = "P6\n4 1\n255\n";
    for (uint8_t g : grey)
        ppm += std::string(3, char(g));
    ASSERT_TRUE(write_file(file("g.ppm"), ppm));

    const int x0 = (RTMP_YUV_WIDTH - 4) / 2, y0 = (RTMP_YUV_HEIGHT - 1) / 2;
    for (const char *name : {"g.png", "g.pgm", "g.ppm"}) {
        Plane out;
        std::string err;
        ASSERT_TRUE(rtsim::load_plane(file(name), out, err)) << name << ": " << err;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(at(out, x0 + i, y0), grey[i]) << name << " pixel " << i;
    }

    // JPEG is lossy: a flat colour comes back close to its luma (124.2).
    std::vector<uint8_t> rgb(16 * 16 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 200;
        rgb[i + 1] = 100;
        rgb[i + 2] = 50;
    }
    ASSERT_TRUE(stbi_write_jpg(file("c.jpg").c_str(), 16, 16, 3, rgb.data(), 100));
    Plane out;
    std::string err;
    ASSERT_TRUE(rtsim::load_plane(file("c.jpg"), out, err)) << err;
    EXPECT_NEAR(at(out, RTMP_YUV_WIDTH / 2, RTMP_YUV_HEIGHT / 2), 124, 3);
    EXPECT_EQ(at(out, (RTMP_YUV_WIDTH - 16) / 2 - 1, RTMP_YUV_HEIGHT / 2), 255);
}

// A file of exactly one plane's size is a raw frame, byte for byte.
TEST_F(LoadPlane, RawPlaneIsTakenAsItIs) {
    std::string raw(RTMP_YUV_SIZE, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = char((i * 7 + i / RTMP_YUV_WIDTH) % 251);
    ASSERT_TRUE(write_file(file("frame.y"), raw));
    Plane out;
    std::string err;
    ASSERT_TRUE(rtsim::load_plane(file("frame.y"), out, err)) << err;
    ASSERT_EQ(out.size(), raw.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), raw.begin(),
                           [](uint8_t a, char b) { return a == uint8_t(b); }));
}

// Files that are no picture fail with a message naming the file and why.
TEST_F(LoadPlane, UnusableFilesFailWithAClearMessage) {
    std::string png_sig = "\x89PNG\r\n\x1a\n";
    ASSERT_TRUE(write_file(file("corrupt.png"), png_sig + std::string(200, 'x')));
    ASSERT_TRUE(write_file(file("text.txt"), "hello, not a picture\n"));
    ASSERT_TRUE(write_file(file("empty.png"), ""));
    ASSERT_TRUE(write_file(file("short.y"), std::string(RTMP_YUV_SIZE - 1, '\0')));

    struct Case {
        std::string path, want;
    } cases[] = {
        {file("missing.png"), "No such file or directory"},
        {dir.path(), "not a regular file"},
        {file("empty.png"), "empty file"},
        {file("corrupt.png"), "cannot decode"},
        {file("text.txt"), "not a PNG, JPEG"},
        {file("short.y"), "not a PNG, JPEG"}, // one byte short of a raw frame
    };
    for (const Case &c : cases) {
        Plane out;
        std::string err;
        EXPECT_FALSE(rtsim::load_plane(c.path, out, err)) << c.path;
        EXPECT_NE(err.find(c.path), std::string::npos) << err;
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
}

} // namespace
