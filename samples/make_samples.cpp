// Writes the demo's sample pictures, made with real encoders: a QR code, an
// EAN-13, a Code 128 and one frame holding eight codes, whose first QR code
// describes the others.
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
        // Eight codes on a textured background; the first QR code says what
        // the picture holds, so the demo's output explains itself.
        struct Code {
            bool qr;
            fixtures::Linear sym;
            int x, y, module;
            const char *data;
        } codes[] = {
            {true,
             {},
             60,
             60,
             4,
             "several.png holds 8 codes: 4 QR codes (this one, a URL, a Wi-Fi login, a "
             "contact) and EAN-13, Code 128, Code 39 and Interleaved 2 of 5"},
            {true, {}, 420, 60, 6, "https://example.com/camera/0001"},
            {true, {}, 760, 60, 5, "WIFI:T:WPA;S:cam-net;P:s3cret;;"},
            {true, {}, 1060, 60, 4, "MECARD:N:Camera Service;EMAIL:rtmp@example.com;;"},
            {false, fixtures::Linear::EAN13, 60, 560, 3, "400638133393"},
            {false, fixtures::Linear::Code128, 520, 560, 3, "RTMP-128-0042"},
            {false, fixtures::Linear::Code39, 60, 820, 3, "CAM39"},
            {false, fixtures::Linear::I25, 700, 820, 3, "12345670"},
        };
        auto p = fixtures::noise_plane(7);
        for (const Code &c : codes) {
            auto box = c.qr ? fixtures::draw_qr(p, c.x, c.y, c.data, c.module)
                            : fixtures::draw_linear(p, c.x, c.y, c.sym, c.data, c.module);
            if (!box)
                std::fprintf(stderr, "%s: cannot place '%s'\n", argv[0], c.data);
            ok = ok && box;
        }
        ok = ok && stbi_write_png((dir + "/several.png").c_str(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT,
                                  1, p.data(), RTMP_YUV_WIDTH) != 0;
    }
    if (!ok) {
        std::fprintf(stderr, "%s: could not make the samples in %s\n", argv[0], dir.c_str());
        return 1;
    }
    return 0;
}
