// Pictures into frames: decoding, luma conversion, fitting into 1920x1080.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "rtsim.h"

namespace {

using rtsim::Plane;

const rtsim::Fit kWhite{rtsim::Fit::Luma, 255};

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

/* Named and printed by the sizes, e.g. Picture3840x2160To1920x1080. */
std::string fit_name(const FitCase &c) {
    return "Picture" + std::to_string(c.w) + "x" + std::to_string(c.h) + "To" +
           std::to_string(c.fw) + "x" + std::to_string(c.fh);
}
void PrintTo(const FitCase &c, std::ostream *os) {
    *os << fit_name(c);
}

class FitGeometry : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitGeometry, CentresScalesDownKeepingAspectAndFillsWhite) {
    const FitCase c = GetParam();
    std::vector<uint8_t> black(size_t(c.w) * c.h, 0);
    Plane out = rtsim::fit_plane(black.data(), c.w, c.h, kWhite);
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
                      FitCase{4000, 3, 1920, 1}),      // extreme: at least a row
    [](const ::testing::TestParamInfo<FitCase> &info) { return fit_name(info.param); });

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

    Plane out = rtsim::fit_plane(big.data(), w, h, kWhite);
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
    ASSERT_TRUE(rtsim::load_plane(path, out, err, kWhite)) << err;
    const int x0 = (RTMP_YUV_WIDTH - 6) / 2, y0 = (RTMP_YUV_HEIGHT - 1) / 2;
    const uint8_t want[] = {76, 150, 29, 124, 255, 127};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(at(out, x0 + i, y0), want[i]) << "pixel " << i;
    EXPECT_EQ(at(out, x0 - 1, y0), 255);
    EXPECT_EQ(at(out, x0, y0 + 1), 255);
}

// A picture with alpha of many colours, each repeated far apart and next
// to others: every pixel its own colour's luma on white, whatever the
// decoder keeps of colours it has seen (RGBA, and grey with alpha).
TEST_F(LoadPlane, EveryColourWithAlphaGetsItsOwnLuma) {
    const int w = 96, h = 64;
    std::vector<uint8_t> rgba(size_t(w) * h * 4), ga(size_t(w) * h * 2);
    std::vector<uint8_t> want_rgba(size_t(w) * h), want_ga(size_t(w) * h);
    const uint8_t alphas[] = {0, 1, 127, 128, 254, 255};
    for (int i = 0; i < w * h; ++i) {
        const int c = (i * 37) % 1500; /* 1500 colours, each seen four times */
        uint8_t *p = &rgba[size_t(i) * 4];
        p[0] = uint8_t(c * 7), p[1] = uint8_t(c * 13 + 5), p[2] = uint8_t(c / 6);
        p[3] = alphas[c % 6];
        if (c == 0) { /* opaque, its sum in thousandths exactly half: 22.5 */
            p[0] = 0, p[1] = 36, p[2] = 12, p[3] = 255;
        }
        ga[size_t(i) * 2] = p[0], ga[size_t(i) * 2 + 1] = p[3];
        const double a = p[3] / 255.0;
        const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        want_rgba[size_t(i)] = uint8_t(std::lround(y * a + 255.0 * (1.0 - a)));
        want_ga[size_t(i)] = uint8_t(std::lround(p[0] * a + 255.0 * (1.0 - a)));
    }
    ASSERT_TRUE(stbi_write_png(file("rgba.png").c_str(), w, h, 4, rgba.data(), w * 4));
    ASSERT_TRUE(stbi_write_png(file("ga.png").c_str(), w, h, 2, ga.data(), w * 2));
    std::vector<uint8_t> grey;
    int gw = 0, gh = 0;
    std::string err;
    ASSERT_TRUE(rtsim::load_picture(file("rgba.png"), grey, gw, gh, err)) << err;
    EXPECT_TRUE(grey == want_rgba);
    ASSERT_TRUE(rtsim::load_picture(file("ga.png"), grey, gw, gh, err)) << err;
    EXPECT_TRUE(grey == want_ga);
}

// The picture as zbarimg's ImageMagick makes it grey: Rec. 709 weights on
// the stored colour, alpha ignored (for the attributes --xml reports).
TEST_F(LoadPlane, PictureGreyAsZbarimgIsRec709WithoutAlpha) {
    const uint8_t rgba[] = {
        255, 0,   0,   255, // red: 54.227
        0,   255, 0,   255, // green: 182.365
        0,   0,   255, 255, // blue: 18.407
        0,   0,   0,   0,   // transparent black: black
    };
    const std::string path = file("colour.png");
    ASSERT_TRUE(stbi_write_png(path.c_str(), 4, 1, 4, rgba, 4 * 4));
    std::vector<uint8_t> grey;
    int w = 0, h = 0;
    std::string err;
    ASSERT_TRUE(rtsim::load_picture(path, grey, w, h, err, rtsim::kDefaultMaxPixels,
                                    rtsim::Grey::AsZbarimg))
        << err;
    EXPECT_EQ(grey, (std::vector<uint8_t>{54, 182, 18, 0}));
    ASSERT_TRUE(rtsim::load_picture(path, grey, w, h, err));
    EXPECT_EQ(grey, (std::vector<uint8_t>{76, 150, 29, 255}));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 1);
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
        ASSERT_TRUE(rtsim::load_plane(file(name), out, err, kWhite)) << name << ": " << err;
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
    ASSERT_TRUE(rtsim::load_plane(file("c.jpg"), out, err, kWhite)) << err;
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

// Into a frame the caller holds (the decode helper's window into the
// emulated memory), the same bytes and fitting as a Plane, every byte
// written whatever the frame held; a failure leaves the frame as it was.
TEST_F(LoadPlane, IntoAFrameGivesThePlanesBytesAndFitting) {
    std::string raw(RTMP_YUV_SIZE, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = char((i * 13 + i / RTMP_YUV_WIDTH) % 253);
    ASSERT_TRUE(write_file(file("frame.y"), raw));
    std::vector<uint8_t> pic(300 * 200);
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = (i / 7 + i / 300 / 9) % 2 ? 20 : 230;
    ASSERT_TRUE(stbi_write_png(file("drawn.png").c_str(), 300, 200, 1, pic.data(), 300));
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = uint8_t(i * 2654435761u >> 17);
    ASSERT_TRUE(stbi_write_png(file("photo.png").c_str(), 300, 200, 1, pic.data(), 300));
    ASSERT_TRUE(write_file(file("short.pgm"), "P5\n300 200\n255\n"));

    for (const char *name : {"frame.y", "drawn.png", "photo.png"})
        for (const rtsim::Fit fit : {rtsim::Fit(), kWhite}) {
            Plane want;
            std::string err;
            rtsim::Fit used_plane, used_frame;
            ASSERT_TRUE(rtsim::load_plane(file(name), want, err, fit, rtsim::kDefaultMaxPixels,
                                          &used_plane))
                << err;
            std::vector<uint8_t> frame(RTMP_YUV_SIZE, 0xa5);
            ASSERT_TRUE(rtsim::load_plane_into(file(name), frame.data(), err, fit,
                                               rtsim::kDefaultMaxPixels, &used_frame))
                << err;
            EXPECT_TRUE(frame == want) << name;
            EXPECT_EQ(used_frame.kind, used_plane.kind) << name;
            EXPECT_EQ(used_frame.luma, used_plane.luma) << name;
        }
    std::vector<uint8_t> frame(RTMP_YUV_SIZE, 0xa5);
    std::string err;
    EXPECT_FALSE(rtsim::load_plane_into(file("short.pgm"), frame.data(), err));
    EXPECT_EQ(err.compare(0, file("short.pgm").size() + 2, file("short.pgm") + ": "), 0) << err;
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xa5), RTMP_YUV_SIZE);
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(uint32_t v) {
    return {char(v), char(v >> 8)};
}
std::string le32(uint32_t v) {
    return le16(v) + le16(v >> 16);
}

// A PNG signature and IHDR chunk claiming w x h grey pixels, then `rest`.
// stb does not check chunk CRCs, so zeros do.
std::string png_header(uint32_t w, uint32_t h, const std::string &rest) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
           std::string("\x08\x00\x00\x00\x00", 5) + be32(0) + rest;
}
const std::string kIend = be32(0) + "IEND" + std::string("\xae\x42\x60\x82", 4);

// A JPEG start and a frame header (SOF2: progressive) of w x h and n
// components, then the end marker: no tables, no scans.
std::string jpeg_header(uint16_t w, uint16_t h, int n) {
    std::string sof = "\xff\xc2" + std::string{char(0), char(8 + 3 * n), 8,       char(h >> 8),
                                               char(h), char(w >> 8),    char(w), char(n)};
    for (int c = 1; c <= n; ++c)
        sof += std::string{char(c), 0x11, 0};
    return "\xff\xd8" + sof + "\xff\xd9";
}

// A 54-byte BMP header of w x h, 24 bits per pixel, no pixels.
std::string bmp_header(uint32_t w, uint32_t h) {
    return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h) + le16(1) +
           le16(24) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
}

// A run-length compressed BMP header of w x h (RLE8 with 8 bits, RLE4 with 4)
// and a grey palette of two colours, then `data` as its pixels.
std::string rle_bmp(uint32_t w, uint32_t h, uint16_t bits, uint32_t compression,
                    const std::string &data) {
    const uint32_t at = 54 + 8;
    return "BM" + le32(at + uint32_t(data.size())) + le32(0) + le32(at) + le32(40) + le32(w) +
           le32(h) + le16(1) + le16(bits) + le32(compression) + le32(uint32_t(data.size())) +
           le32(0) + le32(0) + le32(2) + le32(0) + le32(0) + le32(0xffffff) + data;
}

// Files that are no picture, or hostile or odd ones, fail with a message
// naming the file and why, from what the header and the file's size say:
// none of them gets as far as the decoder's allocation. The FIFO would block
// the open for ever if it were opened.
TEST_F(LoadPlane, UnusableAndHostileFilesAreRefusedWithAClearMessage) {
    std::vector<uint8_t> noise(64 * 64);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    ASSERT_TRUE(stbi_write_png(file("whole.png").c_str(), 64, 64, 1, noise.data(), 64));
    std::ifstream whole(file("whole.png"), std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    ASSERT_GT(png.size(), 100u);
    ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);

    struct Case {
        std::string name, bytes, want; // bytes of the file written under name
    } cases[] = {
        {"empty.png", "", "empty file"},
        {"text.txt", "hello, not a picture\n", "not a PNG, JPEG"},
        {"short.y", std::string(RTMP_YUV_SIZE - 1, '\0'), "not a PNG, JPEG"}, // one byte short
        {"cut.png", png.substr(0, png.size() / 2), "truncated"},
        {"noise.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x'), "truncated"},
        {"huge.png", png_header(20000, 20000, kIend), "20000x20000 pixels is over the limit"},
        {"hollow.png", png_header(6000, 6000, kIend), "truncated"}, // 36 Mpx in 57 bytes
        {"huge.jpg", jpeg_header(65000, 65000, 4), "over the limit"},
        {"hollow.jpg", jpeg_header(5000, 5000, 4), "truncated"},
        {"hollow3.jpg", jpeg_header(6000, 6000, 3), "truncated"},
        {"huge.bmp", bmp_header(20000, 20000), "over the limit"},
        {"hollow.bmp", bmp_header(4000, 4000), "truncated"},
        {"huge-rle.bmp", rle_bmp(20000, 20000, 8, 1, std::string("\0\1", 2)), "over the limit"},
        {"hollow-rle.bmp", rle_bmp(4000, 4000, 8, 1, std::string("\0\1", 2)), "truncated"},
        {"cut-rle.bmp", rle_bmp(4, 4, 8, 1, std::string("\4\1\0\0\4\1", 6)),
         "truncated: the pixel data ends before its end-of-picture mark"},
        {"literal-rle.bmp", rle_bmp(4, 1, 4, 2, std::string("\0\4\x12", 3)),
         "truncated: the pixel data ends inside a literal run"},
        {"rle4-8bit.bmp", rle_bmp(4, 4, 8, 2, std::string("\0\1", 2)),
         "RLE compression with 8 bits per pixel"},
        {"huge.gif", "GIF89a" + le16(65535) + le16(65535) + std::string("\x00\x00\x00;", 4),
         "over the limit"},
        {"huge.pgm", "P5\n60000 60000\n255\n", "over the limit"},
        {"hollow.pgm", "P5\n4000 4000\n255\n" + std::string(100, '\x80'), "truncated"},
        {"wide.pgm", "P5\n99999999999 1\n255\n", "bad header"},
        {"maxval0.pgm", "P5\n1 1\n0\n\x01", "maxval 0"},
        {"cut.pgm", "P5\n4 4", "truncated header"},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(write_file(file(c.name), c.bytes)) << c.name;

    std::vector<std::pair<std::string, std::string>> all = {
        {file("missing.png"), "No such file or directory"},
        {dir.path(), "not a regular file"},
        {file("fifo.png"), "not a regular file"},
    };
    for (const Case &c : cases)
        all.emplace_back(file(c.name), c.want);
    for (const auto &c : all) {
        Plane out;
        std::string err;
        EXPECT_FALSE(rtsim::load_plane(c.first, out, err)) << c.first;
        EXPECT_EQ(err.compare(0, c.first.size() + 2, c.first + ": "), 0) << err;
        EXPECT_NE(err.find(c.second), std::string::npos) << err;
    }
}

// The limit is the caller's: a small one refuses a picture the default takes.
TEST_F(LoadPlane, PixelLimitIsAnArgument) {
    std::vector<uint8_t> grey(40 * 30, 0);
    ASSERT_TRUE(stbi_write_png(file("small.png").c_str(), 40, 30, 1, grey.data(), 40));
    Plane out;
    std::string err;
    EXPECT_TRUE(rtsim::load_plane(file("small.png"), out, err)) << err;
    EXPECT_FALSE(rtsim::load_plane(file("small.png"), out, err, rtsim::Fit(), 1199));
    EXPECT_NE(err.find("40x30 pixels is over the limit of 1199"), std::string::npos) << err;
}

// PGM samples are scaled from 0..maxval to 0..255 whatever maxval is: a
// maxval 1 bitmap is black and white, not black and nearly black.
TEST_F(LoadPlane, PgmSamplesAreRescaledFromTheirMaxval) {
    struct Case {
        std::string header, samples;
        std::vector<uint8_t> want;
    } cases[] = {
        {"P5 4 1 1\n", std::string("\0\1\1\0", 4), {0, 255, 255, 0}},
        {"P5\n4 1\n15\n", std::string("\0\5\x0a\x0f", 4), {0, 85, 170, 255}},
        {"P5\n# a comment\n4 1\n255\n", std::string("\0\x40\x80\xff", 4), {0, 64, 128, 255}},
        {"P5 4 1 65535\n", std::string("\0\0\x80\0\x7f\xff\xff\xff", 8), {0, 128, 127, 255}},
        {"P6 4 1 3\n", std::string("\0\0\0\3\3\3\3\0\0\1\1\1", 12), {0, 255, 76, 85}},
    };
    const int x0 = (RTMP_YUV_WIDTH - 4) / 2, y0 = (RTMP_YUV_HEIGHT - 1) / 2;
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(file("p.pgm"), c.header + c.samples));
        Plane out;
        std::string err;
        ASSERT_TRUE(rtsim::load_plane(file("p.pgm"), out, err, kWhite)) << c.header << err;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(at(out, x0 + i, y0), c.want[size_t(i)]) << c.header << " sample " << i;
    }
}

// What surrounds a small picture: each fitting on a 2x2 picture of
// 0 10 / 20 250, read inside it, beside it and at the corners of the frame.
// Flat takes each pixel less the mean around it (here 70) plus 128 first.
TEST(FitPlane, EachFittingFillsTheRestOfTheFrameAsNamed) {
    const uint8_t pic[] = {0, 10, 20, 250};
    const int x0 = (RTMP_YUV_WIDTH - 2) / 2, y0 = (RTMP_YUV_HEIGHT - 2) / 2;
    struct Case {
        const char *name;
        uint8_t first, last; // the picture's first and last pixel in the frame
        uint8_t top_left, bottom_right, left_of_first, right_of_last, two_left_of_first;
    } cases[] = {
        {"white", 0, 250, 255, 255, 255, 255, 255},
        {"0x40", 0, 250, 64, 64, 64, 64, 64},
        {"mean", 0, 250, 70, 70, 70, 70, 70},
        {"median", 0, 250, 10, 10, 10, 10, 10},
        {"edge", 0, 250, 0, 250, 0, 250, 0},
        // Flat: the flattened edge pixels fading to mid-grey over 16 pixels.
        {"flat", 58, 255, 128, 128, 62, 247, 66},
        // Paper: its light level (three of the four rim pixels are dark, not
        // nearly all) in a band, the picture's mean beyond.
        {"paper", 0, 250, 70, 70, 250, 250, 250},
        // Auto: a picture thinner than zbar's smallest window gets edge.
        {"auto", 0, 250, 0, 250, 0, 250, 0},
        // Mirrored, the corners are an odd and an even number of periods away.
        {"mirror", 0, 250, 250, 0, 0, 250, 10},
    };
    for (const Case &c : cases) {
        rtsim::Fit fit;
        ASSERT_TRUE(rtsim::parse_fit(c.name, fit)) << c.name;
        Plane out = rtsim::fit_plane(pic, 2, 2, fit);
        EXPECT_EQ(at(out, x0, y0), c.first) << c.name;
        EXPECT_EQ(at(out, x0 + 1, y0 + 1), c.last) << c.name;
        EXPECT_EQ(at(out, x0 - 1, y0), c.left_of_first) << c.name;
        EXPECT_EQ(at(out, x0 - 2, y0), c.two_left_of_first) << c.name;
        EXPECT_EQ(at(out, x0 + 2, y0 + 1), c.right_of_last) << c.name;
        EXPECT_EQ(at(out, 0, 0), c.top_left) << c.name;
        EXPECT_EQ(at(out, RTMP_YUV_WIDTH - 1, RTMP_YUV_HEIGHT - 1), c.bottom_right) << c.name;
    }
    rtsim::Fit fit;
    for (const char *bad : {"", "256", "-1", "grey", "12x"})
        EXPECT_FALSE(rtsim::parse_fit(bad, fit)) << bad;
}

// A small photo of a QR code in uneven light: fitted as it is, zbar's
// 256-pixel window in the frame spans light and shade and the code is lost;
// flattened with the window zbar uses on the picture itself, it reads, as
// it does when zbar reads the picture on its own.
TEST(FitPlane, FlatReadsASmallUnevenlyLitCodeThatEdgeLoses) {
    Plane frame = fixtures::blank_plane();
    const std::string text = "https://example.com/uneven";
    ASSERT_TRUE(fixtures::draw_qr(frame, 0, 0, text, 6));
    const int n = fixtures::qr_extent(text, 6);
    std::vector<uint8_t> pic(size_t(n) * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Light falling off from the left edge to deep shade on the right.
            const double light = 1.0 - 0.9 * x / double(n);
            const uint8_t v = frame[size_t(y) * RTMP_YUV_WIDTH + x];
            pic[size_t(y) * n + x] = uint8_t((v == 0 ? 60 : 250) * light);
        }
    rtsim::Fit edge{rtsim::Fit::Edge, 255};
    const rtsim::Fit flat{rtsim::Fit::Flat, 255};
    EXPECT_EQ(rtsim::choose_fit(pic.data(), n, n).kind, rtsim::Fit::Flat);
    auto on_its_own = fixtures::decode(rtsim::fit_plane(pic.data(), n, n, flat));
    ASSERT_EQ(on_its_own.size(), 1u);
    EXPECT_EQ(on_its_own[0].data, text);
    EXPECT_TRUE(fixtures::decode(rtsim::fit_plane(pic.data(), n, n, edge)).empty())
        << "the picture no longer shows what flattening is for";
}

// A picture cut out of a plane: its pixels from (x, y), w x h.
std::vector<uint8_t> cut(const Plane &p, int x, int y, int w, int h) {
    std::vector<uint8_t> out(size_t(w) * size_t(h));
    for (int r = 0; r < h; ++r)
        std::copy_n(p.data() + size_t(y + r) * RTMP_YUV_WIDTH + x, w, out.data() + size_t(r) * w);
    return out;
}

// What auto takes for each kind of picture, and the paper level it gives.
TEST(ChooseFit, DrawnPicturesGetPaperPhotographsFlatStripsEdge) {
    Plane frame = fixtures::blank_plane();
    const std::string text = "https://example.com/auto";
    ASSERT_TRUE(fixtures::draw_qr(frame, 0, 0, text, 3));
    const int n = fixtures::qr_extent(text, 3), q = fixtures::kQrQuiet * 3;
    std::vector<uint8_t> qr = cut(frame, 0, 0, n, n);
    std::vector<uint8_t> bare = cut(frame, q, q, n - 2 * q, n - 2 * q); // no quiet zone
    std::vector<uint8_t> light_on_dark(qr.size()), grey(qr.size()), shaded(qr.size());
    for (size_t i = 0; i < qr.size(); ++i) {
        light_on_dark[i] = uint8_t(qr[i] ? 20 : 230);
        grey[i] = uint8_t(qr[i] ? 150 : 110); // too little contrast to be ink on paper
        // Light falling off across the picture, and noise.
        const double light = 1.0 - 0.7 * double(i % size_t(n)) / n;
        shaded[i] = uint8_t(std::min(255.0, (qr[i] ? 240 : 40) * light + double((i * 7919) % 23)));
    }
    std::vector<uint8_t> strip(400 * 8, 255);
    struct Case {
        const char *what;
        const std::vector<uint8_t> &pic;
        int w, h;
        rtsim::Fit::Kind kind;
        int paper; // -1: not paper
    } cases[] = {
        {"encoder output", qr, n, n, rtsim::Fit::Paper, 255},
        {"no quiet zone", bare, n - 2 * q, n - 2 * q, rtsim::Fit::Paper, 255},
        {"light on dark", light_on_dark, n, n, rtsim::Fit::Paper, 20},
        {"low contrast", grey, n, n, rtsim::Fit::Flat, -1},
        {"shade and noise", shaded, n, n, rtsim::Fit::Flat, -1},
        {"a strip", strip, 400, 8, rtsim::Fit::Edge, -1},
    };
    for (const Case &c : cases) {
        const rtsim::Fit f = rtsim::choose_fit(c.pic.data(), c.w, c.h);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        if (c.paper >= 0) {
            EXPECT_EQ(f.luma, c.paper) << c.what;
        }
        rtsim::Fit used;
        rtsim::fit_plane(c.pic.data(), c.w, c.h, rtsim::Fit(), &used);
        EXPECT_EQ(used.kind, c.kind) << c.what;
        EXPECT_NE(rtsim::fit_name(used), "auto") << c.what;
    }
    EXPECT_EQ(rtsim::choose_fit(nullptr, 0, 0).kind, rtsim::Fit::Flat);
}

// An encoder's linear code with its bars up to the picture's edge, as zbar
// reads it on the picture itself: repeating the edge pixels outwards
// (edge, flat) draws a wide bar against the code and hides it; paper gives
// it back the quiet zone the picture's edge gave it, and auto takes paper.
TEST(FitPlane, PaperReadsACodeWithoutQuietZoneThatEdgeLoses) {
    Plane frame = fixtures::blank_plane();
    auto box =
        fixtures::draw_linear(frame, 0, 0, fixtures::Linear::Code128, "no quiet zone", 2, 60);
    ASSERT_TRUE(box);
    const int q = fixtures::kLinearQuiet * 2;
    const int w = box->w - 2 * q, h = 60;
    std::vector<uint8_t> pic = cut(frame, q, box->y + (box->h - h) / 2, w, h);
    const fixtures::Decoded want =
        fixtures::linear_expected(fixtures::Linear::Code128, "no quiet zone");
    for (const char *name : {"auto", "paper"}) {
        rtsim::Fit fit;
        ASSERT_TRUE(rtsim::parse_fit(name, fit));
        auto got = fixtures::decode(rtsim::fit_plane(pic.data(), w, h, fit));
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0], want) << name;
    }
    for (rtsim::Fit::Kind k : {rtsim::Fit::Edge, rtsim::Fit::Flat})
        EXPECT_TRUE(
            fixtures::decode(rtsim::fit_plane(pic.data(), w, h, rtsim::Fit{k, 255})).empty())
            << "the picture no longer shows what paper is for";
}

} // namespace
