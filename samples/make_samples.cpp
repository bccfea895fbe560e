// Writes the demo's sample pictures, made with real encoders: a QR code, an
// EAN-13, a Code 128 and one frame holding several codes.
#include <cstdio>
#include <string>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "fixtures.h"

namespace {

// Crops the drawn area (with a margin) so each sample is a picture of its
// own size, as a user's photo would be, rather than a ready-made frame.
bool save_png(const fixtures::Plane &plane, fixtures::Box box, const std::string &path) {
    const int m = 40;
    int x0 = std::max(0, box.x - m), y0 = std::max(0, box.y - m);
    int x1 = std::min(RTMP_YUV_WIDTH, box.x + box.w + m);
    int y1 = std::min(RTMP_YUV_HEIGHT, box.y + box.h + m);
    const uint8_t *first = plane.data() + size_t(y0) * RTMP_YUV_WIDTH + x0;
    return stbi_write_png(path.c_str(), x1 - x0, y1 - y0, 1, first, RTMP_YUV_WIDTH) != 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    bool ok = true;

    {
        auto p = fixtures::blank_plane();
        auto box = fixtures::draw_qr(p, 100, 100, "https://example.com/camera/rtmp", 8);
        ok = ok && box && save_png(p, *box, dir + "/qr.png");
    }
    {
        auto p = fixtures::blank_plane();
        auto box = fixtures::draw_linear(p, 100, 100, fixtures::Linear::EAN13, "400638133393");
        ok = ok && box && save_png(p, *box, dir + "/ean13.png");
    }
    {
        auto p = fixtures::blank_plane();
        auto box = fixtures::draw_linear(p, 100, 100, fixtures::Linear::Code128, "RTMP-0042");
        ok = ok && box && save_png(p, *box, dir + "/code128.png");
    }
    {
        auto p = fixtures::noise_plane(7);
        fixtures::draw_mixed(p);
        ok = ok && stbi_write_png((dir + "/several.png").c_str(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT,
                                  1, p.data(), RTMP_YUV_WIDTH) != 0;
    }
    if (!ok) {
        std::fprintf(stderr, "%s: could not make the samples in %s\n", argv[0], dir.c_str());
        return 1;
    }
    return 0;
}
