/*
 * Pictures into camera frames: decode, convert to luma, fit into 1920x1080.
 *
 * Decoding and scaling are stb's (Debian's libstb); this file only sniffs the
 * format, converts to luma and places the picture.
 */
#include "rtsim.h"

#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace rtsim {

namespace {

/* Refuse pictures whose decoded form would not fit comfortably in memory;
 * 400 megapixels is far beyond any camera or scanner image. */
constexpr uint64_t kMaxPixels = 400000000ull;

/* stb decodes more formats than we offer, and some of them (TGA above all)
 * have such weak signatures that a corrupt file could "decode" as noise.
 * Only files whose first bytes name a format we accept go to the decoder. */
bool known_format(const std::vector<uint8_t> &d) {
    auto starts = [&d](const char *sig, size_t n) {
        return d.size() >= n && std::memcmp(d.data(), sig, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) || starts("BM", 2) ||
        starts("GIF8", 4))
        return true;
    /* Binary PGM and PPM: "P5" or "P6" and whitespace. */
    return d.size() >= 3 && d[0] == 'P' && (d[1] == '5' || d[1] == '6') &&
           std::strchr(" \t\r\n", d[2]) != nullptr;
}

bool read_file(const std::string &path, std::vector<uint8_t> &data, std::string &err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = path + ": not a regular file";
        return false;
    }
    if (ok && uint64_t(st.st_size) > uint64_t(INT32_MAX)) {
        ::close(fd);
        err = path + ": file too large";
        return false;
    }
    data.clear();
    if (ok)
        data.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            data.insert(data.end(), buf, buf + n);
    }
    int saved = errno;
    ::close(fd);
    if (!ok) {
        err = path + ": cannot read: " + std::strerror(saved);
        return false;
    }
    return true;
}

const char *stb_reason() {
    const char *r = stbi_failure_reason();
    return r ? r : "unknown error";
}

uint8_t round_byte(double v) {
    long r = std::lround(v);
    return uint8_t(std::min(255L, std::max(0L, r)));
}

/* BT.601 luma of one pixel whose colour channels are c[0..2] (or one grey
 * channel), composited onto a white background by its alpha. */
uint8_t luma(const uint8_t *px, int channels) {
    double y;
    int alpha = 255;
    switch (channels) {
    case 1:
        return px[0];
    case 2:
        y = px[0];
        alpha = px[1];
        break;
    case 3:
        /* The weights are exact thousandths, so integer rounding is exact. */
        return uint8_t((299u * px[0] + 587u * px[1] + 114u * px[2] + 500u) / 1000u);
    default:
        y = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
        alpha = px[3];
        break;
    }
    const double a = alpha / 255.0;
    return round_byte(y * a + 255.0 * (1.0 - a));
}

} // namespace

Plane fit_plane(const uint8_t *grey, int w, int h, uint8_t border) {
    Plane out(RTMP_YUV_SIZE, border);
    if (!grey || w <= 0 || h <= 0)
        return out;

    int fw = w, fh = h;
    std::vector<uint8_t> scaled;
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
    for (int y = 0; y < fh; ++y)
        std::memcpy(out.data() + size_t(y0 + y) * RTMP_YUV_WIDTH + x0, src + size_t(y) * fw,
                    size_t(fw));
    return out;
}

bool load_plane(const std::string &path, Plane &out, std::string &err, uint8_t border) {
    std::vector<uint8_t> data;
    if (!read_file(path, data, err))
        return false;

    /* A raw frame is exactly one plane's bytes and goes in as it is. */
    if (data.size() == RTMP_YUV_SIZE) {
        out = std::move(data);
        return true;
    }
    if (data.empty()) {
        err = path + ": empty file";
        return false;
    }
    if (!known_format(data)) {
        err = path + ": not a PNG, JPEG, PGM/PPM (binary), BMP or GIF image, nor a raw " +
              std::to_string(RTMP_YUV_WIDTH) + "x" + std::to_string(RTMP_YUV_HEIGHT) +
              " luma plane of " + std::to_string(RTMP_YUV_SIZE) + " bytes";
        return false;
    }
    int w = 0, h = 0, n = 0;
    const int len = int(data.size());
    if (!stbi_info_from_memory(data.data(), len, &w, &h, &n)) {
        err = path + ": cannot decode: " + stb_reason();
        return false;
    }
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) {
        err = path + ": picture of " + std::to_string(w) + "x" + std::to_string(h) +
              " pixels is too large";
        return false;
    }

    std::unique_ptr<stbi_uc, void (*)(void *)> pixels(
        stbi_load_from_memory(data.data(), len, &w, &h, &n, 0), stbi_image_free);
    if (!pixels) {
        err = path + ": cannot decode: " + stb_reason();
        return false;
    }
    data.clear();
    data.shrink_to_fit();

    std::vector<uint8_t> grey(size_t(w) * h);
    const stbi_uc *px = pixels.get();
    for (size_t i = 0; i < grey.size(); ++i, px += n)
        grey[i] = luma(px, n);
    pixels.reset();

    out = fit_plane(grey.data(), w, h, border);
    return true;
}

} // namespace rtsim
