/*
 * Bounds on what a picture's compressed data makes the decoder do (see
 * guard.h).
 */
#include "guard.h"

#include <stb_image.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rtsim {

namespace {

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/* Bytes of filtered scanlines a w x h picture of this many bits a pixel
 * takes: each row its filter byte and its pixels rounded up to a byte. */
uint64_t png_rows(uint64_t w, uint64_t h, uint64_t bits) {
    if (w == 0 || h == 0)
        return 0;
    return h * (1 + (w * bits + 7) / 8);
}

} // namespace

bool png_inflates_within(const std::vector<uint8_t> &d, std::string &why) {
    /* Signature, then chunks: length, type, data, CRC. */
    size_t at = 8;
    uint64_t w = 0, h = 0, bits = 0;
    bool interlaced = false, header = false, raw_deflate = false;
    std::vector<uint8_t> idat;
    while (at + 12 <= d.size()) {
        const uint32_t len = be32(&d[at]);
        const uint8_t *type = &d[at + 4];
        if (len > d.size() - at - 12) {
            why = "truncated: a chunk runs past the end of the file";
            return false;
        }
        const uint8_t *data = &d[at + 8];
        if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
            static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
            w = be32(data);
            h = be32(data + 4);
            const unsigned depth = data[8], colour = data[9];
            if (colour > 6 || channels[colour] == 0 || depth == 0 || depth > 16) {
                why = "bad PNG header";
                return false;
            }
            bits = uint64_t(depth) * uint64_t(channels[colour]);
            interlaced = data[12] != 0;
            header = true;
        } else if (std::memcmp(type, "CgBI", 4) == 0) {
            raw_deflate = true; /* Apple's kind: deflate without zlib's wrapper */
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            idat.insert(idat.end(), data, data + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += size_t(len) + 12;
    }
    if (!header || idat.empty())
        return true; /* the decoder says what is missing */
    uint64_t need = 0;
    if (!interlaced) {
        need = png_rows(w, h, bits);
    } else {
        /* Adam7: seven passes over sub-grids of the picture. */
        static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        static const int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p)
            need += png_rows((w + uint64_t(dx[p] - x0[p] - 1)) / uint64_t(dx[p]),
                             (h + uint64_t(dy[p] - y0[p] - 1)) / uint64_t(dy[p]), bits);
    }
    /* One byte more than needed tells data that goes on past the need. */
    if (need >= uint64_t(INT32_MAX) || idat.size() >= size_t(INT32_MAX)) {
        why = "PNG too large";
        return false;
    }
    const int room = int(need + 1);
    std::unique_ptr<char[]> out(new char[size_t(room)]);
    const char *in = reinterpret_cast<const char *>(idat.data());
    const int n = raw_deflate
                      ? stbi_zlib_decode_noheader_buffer(out.get(), room, in, int(idat.size()))
                      : stbi_zlib_decode_buffer(out.get(), room, in, int(idat.size()));
    if (n < 0) {
        /* Either cut short or corrupt, or it would not fit: tell which. */
        if (std::strcmp(stbi_failure_reason() ? stbi_failure_reason() : "",
                        "output buffer limit") == 0)
            why = "PNG data inflates to more than the " + std::to_string(need) + " bytes its " +
                  std::to_string(w) + "x" + std::to_string(h) + " pixels need";
        else
            why = "cannot decode: PNG, corrupt image data (" +
                  std::string(stbi_failure_reason() ? stbi_failure_reason() : "zlib") + ")";
        return false;
    }
    if (uint64_t(n) > need) {
        why = "PNG data inflates to more than the " + std::to_string(need) + " bytes its " +
              std::to_string(w) + "x" + std::to_string(h) + " pixels need";
        return false;
    }
    return true;
}

bool jpeg_scans_within(const std::vector<uint8_t> &d, std::string &why) {
    /* Markers after SOI: each segment's length, then after a start of scan
     * (SOS) its entropy-coded data up to the next marker that is neither a
     * stuffed 0xff00 nor a restart marker. */
    size_t at = 2;
    unsigned scans = 0;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xff) {
            ++at; /* garbage between segments: the decoder skips it too */
            continue;
        }
        const uint8_t m = d[at + 1];
        if (m == 0xff) {
            ++at; /* fill byte */
            continue;
        }
        if (m == 0xd9)
            break; /* EOI */
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
            at += 2;
            continue;
        }
        const size_t len = size_t(d[at + 2]) << 8 | d[at + 3];
        if (len < 2)
            break;
        at += 2 + len;
        if (m != 0xda)
            continue;
        if (++scans > kMaxJpegScans) {
            why = "JPEG of more than " + std::to_string(kMaxJpegScans) +
                  " scans (a picture needs a few): refused";
            return false;
        }
        while (at + 1 < d.size() &&
               !(d[at] == 0xff && d[at + 1] != 0 && !(d[at + 1] >= 0xd0 && d[at + 1] <= 0xd7)))
            ++at;
    }
    return true;
}

bool reduce_elongated(const uint8_t *grey, int &w, int &h, int fw, int fh,
                      std::vector<uint8_t> &out) {
    constexpr int kKeep = 8, kAbove = 16;
    const int kx = w > kAbove * fw ? w / (kKeep * fw) : 1;
    const int ky = h > kAbove * fh ? h / (kKeep * fh) : 1;
    if (kx <= 1 && ky <= 1)
        return false;
    const int rw = w / kx, rh = h / ky; /* the remainder rows and columns are left out */
    std::vector<uint32_t> acc(size_t(rw), 0);
    out.assign(size_t(rw) * size_t(rh), 0);
    const uint32_t n = uint32_t(kx) * uint32_t(ky);
    for (int ry = 0; ry < rh; ++ry) {
        std::fill(acc.begin(), acc.end(), 0);
        for (int y = ry * ky; y < (ry + 1) * ky; ++y) {
            const uint8_t *row = grey + size_t(y) * size_t(w);
            for (int rx = 0, x = 0; rx < rw; ++rx)
                for (int i = 0; i < kx; ++i, ++x)
                    acc[size_t(rx)] += row[x];
        }
        for (int rx = 0; rx < rw; ++rx)
            out[size_t(ry) * size_t(rw) + size_t(rx)] = uint8_t((acc[size_t(rx)] + n / 2) / n);
    }
    w = rw;
    h = rh;
    return true;
}

} // namespace rtsim
