/*
 * Pictures into camera frames: read the header, decode, convert to luma, fit
 * into 1920x1080.
 *
 * Every picture is outside input. Its dimensions are read from the header
 * and checked against a pixel limit and against the file's size before
 * anything is decoded, so a few hostile bytes that claim a huge picture cost
 * a stat, a read and a refusal, never the decoder's allocation.
 *
 * PNG, JPEG, BMP and GIF are decoded and scaled by stb (Debian's libstb).
 * Binary PGM and PPM are decoded here: stb takes a maxval below 255 as if
 * it were 255 (so maxval 1 and 15 pictures come out as black frames), and
 * the format is a header and raw samples.
 */
#include "bmp_rle.h"
#include "guard.h"
#include "rtsim.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace rtsim {

namespace {

/* The least a compressed picture of a given pixel count can take, as the
 * count divided by the format's best case: PNG's deflate packs at most
 * about 1032:1 and 1-bit pixels add 8 (16384 leaves room); a JPEG needs at
 * least one bit per 8x8 block for the DC scan (1024 leaves room); GIF's LZW
 * at most about 2700:1 (4096); BMP's RLE8 127:1 (256). A file below this is
 * missing most of its data: refused as truncated before the decoder would
 * allocate the whole picture for it. */
struct Format {
    const char *name;
    uint64_t pixels_per_byte;
};
constexpr Format kPng{"PNG", 16384}, kJpeg{"JPEG", 1024}, kGif{"GIF", 4096}, kBmp{"BMP", 256};

const Format *stb_format(const std::vector<uint8_t> &d) {
    auto starts = [&d](const char *sig, size_t n) {
        return d.size() >= n && std::memcmp(d.data(), sig, n) == 0;
    };
    /* stb decodes more formats than we offer, and some of them (TGA above
     * all) have such weak signatures that a corrupt file could "decode" as
     * noise: only these signatures go to the decoder. */
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return &kPng;
    if (starts("\xff\xd8\xff", 3))
        return &kJpeg;
    if (starts("GIF8", 4))
        return &kGif;
    if (starts("BM", 2))
        return &kBmp;
    return nullptr;
}

bool is_pnm(const std::vector<uint8_t> &d) {
    return d.size() >= 3 && d[0] == 'P' && (d[1] == '5' || d[1] == '6') &&
           std::strchr(" \t\r\n", d[2]) != nullptr;
}

/* Refuses anything but a regular file before opening it for reading (a
 * FIFO's open blocks until a writer comes), and opens without blocking and
 * checks again, in case the name was swapped in between. */
bool read_file(const std::string &path, uint64_t max_bytes, std::vector<uint8_t> &data,
               std::string &err) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        err = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        err = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = path + ": not a regular file";
        return false;
    }
    if (ok && uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        err = path + ": file of " + std::to_string(st.st_size) + " bytes is larger than " +
              std::to_string(max_bytes) + " (see --max-pixels)";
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
        else if (data.size() + size_t(n) > max_bytes) /* it grew while we read */
            ok = false, errno = EFBIG;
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
 * channel), composited onto a white background by its alpha; or, as
 * zbarimg's ImageMagick takes it, Rec. 709 luma of the colour as it is
 * stored, its alpha ignored. */
uint8_t luma(const uint8_t *px, int channels, Grey grey) {
    if (grey == Grey::AsZbarimg) {
        if (channels < 3)
            return px[0];
        return round_byte(0.212656 * px[0] + 0.715158 * px[1] + 0.072186 * px[2]);
    }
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
    default: {
        /* An opaque pixel (most of a picture with alpha) is its luma as it
         * is, and the sum in thousandths rounds as the blend below would:
         * the double is within far less than a thousandth of it, so only a
         * sum ending in exactly half can round differently (a fifth of
         * those do, the double falling just short of the half), and that
         * one is left to the double. */
        const unsigned s = 299u * px[0] + 587u * px[1] + 114u * px[2];
        if (px[3] == 255 && s % 1000u != 500u)
            return uint8_t((s + 500u) / 1000u);
        y = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
        alpha = px[3];
        break;
    }
    }
    /* The blend's own result where it has nothing to blend: fully
     * transparent is the white background, opaque is y itself. */
    if (alpha == 0)
        return 255;
    if (alpha == 255)
        return round_byte(y);
    const double a = alpha / 255.0;
    return round_byte(y * a + 255.0 * (1.0 - a));
}

/* The header of a binary PGM (P5) or PPM (P6): magic, width, height and
 * maxval, separated by whitespace and '#' comments, then exactly one
 * whitespace byte before the samples. */
struct PnmHeader {
    int channels = 1;
    uint64_t w = 0, h = 0, maxval = 0;
    size_t data_at = 0;
};

bool pnm_header(const std::vector<uint8_t> &d, PnmHeader &hd, std::string &why) {
    size_t i = 2;
    hd.channels = d[1] == '6' ? 3 : 1;
    uint64_t *fields[3] = {&hd.w, &hd.h, &hd.maxval};
    for (uint64_t *f : fields) {
        for (;;) {
            while (i < d.size() && std::strchr(" \t\r\n\v\f", d[i]) != nullptr && d[i] != 0)
                ++i;
            if (i < d.size() && d[i] == '#') {
                while (i < d.size() && d[i] != '\n')
                    ++i;
                continue;
            }
            break;
        }
        if (i >= d.size()) {
            why = "truncated header";
            return false;
        }
        if (d[i] < '0' || d[i] > '9') {
            why = "bad header";
            return false;
        }
        uint64_t v = 0;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
            v = v * 10 + uint64_t(d[i] - '0');
            if (v > 0xffffffffu) {
                why = "bad header: number too large";
                return false;
            }
            ++i;
        }
        *f = v;
    }
    if (i >= d.size()) {
        why = "truncated header";
        return false;
    }
    if (std::strchr(" \t\r\n\v\f", d[i]) == nullptr || d[i] == 0) {
        why = "bad header";
        return false;
    }
    hd.data_at = i + 1;
    if (hd.maxval < 1 || hd.maxval > 65535) {
        why = "maxval " + std::to_string(hd.maxval) + " is not within 1..65535";
        return false;
    }
    return true;
}

std::string dims(uint64_t w, uint64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

bool check_pixels(const std::string &path, uint64_t w, uint64_t h, uint64_t max_pixels,
                  std::string &err) {
    if (w == 0 || h == 0) {
        err = path + ": picture of " + dims(w, h) + " pixels is empty";
        return false;
    }
    if (w * h > max_pixels || w > INT32_MAX || h > INT32_MAX) {
        err = path + ": picture of " + dims(w, h) + " pixels is over the limit of " +
              std::to_string(max_pixels) + " pixels (--max-pixels raises it)";
        return false;
    }
    return true;
}

/* Samples scaled from 0..maxval to 0..255 (16-bit samples are big-endian),
 * colour turned into luma. */
bool decode_pnm(const std::string &path, const std::vector<uint8_t> &d, uint64_t max_pixels,
                Grey grey_as, std::vector<uint8_t> &grey, int &w, int &h, std::string &err) {
    PnmHeader hd;
    std::string why;
    if (!pnm_header(d, hd, why)) {
        err = path + ": " + why;
        return false;
    }
    if (!check_pixels(path, hd.w, hd.h, max_pixels, err))
        return false;
    const uint64_t bps = hd.maxval > 255 ? 2 : 1;
    const uint64_t need = hd.w * hd.h * uint64_t(hd.channels) * bps;
    if (d.size() - hd.data_at < need) {
        err = path + ": truncated: " + dims(hd.w, hd.h) + " pixels need " + std::to_string(need) +
              " bytes of samples, the file has " + std::to_string(d.size() - hd.data_at);
        return false;
    }
    w = int(hd.w);
    h = int(hd.h);
    grey.resize(size_t(hd.w * hd.h));
    const uint8_t *p = d.data() + hd.data_at;
    const uint32_t maxval = uint32_t(hd.maxval);
    auto sample = [&p, bps, maxval]() {
        uint32_t v = bps == 2 ? uint32_t(p[0]) << 8 | p[1] : p[0];
        p += bps;
        v = std::min(v, maxval);
        return uint8_t((v * 255u * 2 + maxval) / (2 * maxval));
    };
    for (uint8_t &g : grey) {
        if (hd.channels == 1) {
            g = sample();
        } else {
            uint8_t rgb[3];
            rgb[0] = sample();
            rgb[1] = sample();
            rgb[2] = sample();
            g = luma(rgb, 3, grey_as);
        }
    }
    return true;
}

/* A PNG ends with its IEND chunk; without it the file was cut short. */
bool png_complete(const std::vector<uint8_t> &d) {
    static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return d.size() >= 12 && std::memcmp(d.data() + d.size() - 12, iend, 12) == 0;
}

bool decode_stb(const std::string &path, const std::vector<uint8_t> &d, const Format &fmt,
                uint64_t max_pixels, Grey grey_as, std::vector<uint8_t> &grey, int &w, int &h,
                std::string &err) {
    if (d.size() > size_t(INT32_MAX)) {
        err = path + ": file too large";
        return false;
    }
    int n = 0;
    const int len = int(d.size());
    if (!stbi_info_from_memory(d.data(), len, &w, &h, &n)) {
        const bool cut = &fmt == &kPng && !png_complete(d);
        err = path + (cut ? ": truncated: " : ": cannot decode: ") + fmt.name + ", " + stb_reason();
        return false;
    }
    if (w < 0 || h < 0 || !check_pixels(path, uint64_t(w), uint64_t(h), max_pixels, err))
        return false;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels / fmt.pixels_per_byte > d.size() || (&fmt == &kPng && !png_complete(d))) {
        err = path + ": truncated: " + fmt.name + " of " + dims(uint64_t(w), uint64_t(h)) +
              " pixels in only " + std::to_string(d.size()) + " bytes";
        return false;
    }
    /* What the compressed data would make the decoder do, bounded first. */
    std::string why;
    if ((&fmt == &kPng && !png_inflates_within(d, why)) ||
        (&fmt == &kJpeg && !jpeg_scans_within(d, why))) {
        err = path + ": " + why;
        return false;
    }
    std::unique_ptr<stbi_uc, void (*)(void *)> pixels_buf(
        stbi_load_from_memory(d.data(), len, &w, &h, &n, 0), stbi_image_free);
    if (!pixels_buf) {
        err = path + ": cannot decode: " + fmt.name + ", " + stb_reason();
        return false;
    }
    grey.resize(size_t(w) * size_t(h));
    const stbi_uc *px = pixels_buf.get();
    if (n == 2 || n == 4) {
        /* Blending with alpha is done in double, per pixel several times
         * the cost of decoding it; a picture with alpha has few colours (a
         * palette, a drawing), so each colour's luma is kept once worked
         * out, in a small table indexed by a hash of the colour. */
        struct Seen {
            uint32_t colour;
            uint8_t luma;
            bool set;
        } seen[256] = {};
        for (size_t i = 0; i < grey.size(); ++i, px += n) {
            const uint32_t c = n == 4 ? uint32_t(px[0]) | uint32_t(px[1]) << 8 |
                                            uint32_t(px[2]) << 16 | uint32_t(px[3]) << 24
                                      : uint32_t(px[0]) | uint32_t(px[1]) << 8;
            Seen &e = seen[(c * 2654435761u) >> 24];
            if (!e.set || e.colour != c)
                e = Seen{c, luma(px, n, grey_as), true};
            grey[i] = e.luma;
        }
        return true;
    }
    for (size_t i = 0; i < grey.size(); ++i, px += n)
        grey[i] = luma(px, n, grey_as);
    return true;
}

/* A run-length compressed BMP, which stb does not decode: sized from its
 * header and held to the same limits as every other format before its
 * pixels are decoded. */
bool decode_bmp_rle(const std::string &path, const std::vector<uint8_t> &d, uint64_t max_pixels,
                    Grey grey_as, std::vector<uint8_t> &grey, int &w, int &h, std::string &err) {
    uint64_t pw = 0, ph = 0;
    std::string why;
    if (!bmp_rle_size(d, pw, ph, why)) {
        err = path + ": cannot decode: BMP, " + why;
        return false;
    }
    if (!check_pixels(path, pw, ph, max_pixels, err))
        return false;
    if (pw * ph / kBmp.pixels_per_byte > d.size()) {
        err = path + ": truncated: BMP of " + dims(pw, ph) + " pixels in only " +
              std::to_string(d.size()) + " bytes";
        return false;
    }
    IndexedPicture pic;
    if (!bmp_rle_decode(d, pic, why)) {
        err = path + ": " + (why.compare(0, 10, "truncated:") == 0 ? "" : "cannot decode: BMP, ") +
              why;
        return false;
    }
    uint8_t lut[256];
    for (int i = 0; i < 256; ++i)
        lut[i] = luma(&pic.rgb[size_t(3 * i)], 3, grey_as);
    w = pic.w;
    h = pic.h;
    grey.resize(pic.index.size());
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = lut[pic.index[i]];
    return true;
}

} // namespace

bool load_picture(const std::string &path, std::vector<uint8_t> &grey, int &w, int &h,
                  std::string &err, uint64_t max_pixels, Grey grey_as) {
    /* No picture format stores a pixel in more than 8 bytes (16-bit RGBA);
     * the header check below is what refuses a picture that is too large. */
    const uint64_t max_bytes = std::max<uint64_t>(max_pixels * 8 + 65536, RTMP_YUV_SIZE);
    std::vector<uint8_t> data;
    if (!read_file(path, max_bytes, data, err))
        return false;

    /* A raw frame is exactly one plane's bytes. */
    if (data.size() == RTMP_YUV_SIZE) {
        grey = std::move(data);
        w = RTMP_YUV_WIDTH;
        h = RTMP_YUV_HEIGHT;
        return true;
    }
    if (data.empty()) {
        err = path + ": empty file";
        return false;
    }
    if (is_pnm(data))
        return decode_pnm(path, data, max_pixels, grey_as, grey, w, h, err);
    if (bmp_is_rle(data))
        return decode_bmp_rle(path, data, max_pixels, grey_as, grey, w, h, err);
    if (const Format *fmt = stb_format(data))
        return decode_stb(path, data, *fmt, max_pixels, grey_as, grey, w, h, err);
    err = path + ": not a PNG, JPEG, PGM/PPM (binary), BMP or GIF image, nor a raw " +
          std::to_string(RTMP_YUV_WIDTH) + "x" + std::to_string(RTMP_YUV_HEIGHT) +
          " luma plane of " + std::to_string(RTMP_YUV_SIZE) + " bytes";
    return false;
}

bool load_plane(const std::string &path, Plane &out, std::string &err, const Fit &fit,
                uint64_t max_pixels, Fit *used) {
    out.resize(RTMP_YUV_SIZE);
    if (load_plane_into(path, out.data(), err, fit, max_pixels, used))
        return true;
    out.clear();
    return false;
}

bool load_plane_into(const std::string &path, uint8_t *frame, std::string &err, const Fit &fit,
                     uint64_t max_pixels, Fit *used) {
    std::vector<uint8_t> grey;
    int w = 0, h = 0;
    if (!load_picture(path, grey, w, h, err, max_pixels))
        return false;
    /* A raw frame goes in as it is. */
    if (w == RTMP_YUV_WIDTH && h == RTMP_YUV_HEIGHT && grey.size() == RTMP_YUV_SIZE) {
        std::memcpy(frame, grey.data(), RTMP_YUV_SIZE);
        if (used)
            *used = Fit();
        return true;
    }
    fit_plane_into(grey.data(), w, h, fit, frame, used);
    return true;
}

} // namespace rtsim
