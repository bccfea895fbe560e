/*
 * BI_RLE8 and BI_RLE4 BMP files. The pixel data is a sequence of two-byte
 * commands: a run (count, value: count pixels of one index, or for RLE4 of
 * two indices taking turns) or an escape (0, code): 0 ends the row, 1 ends
 * the picture, 2 skips right and up by the next two bytes, and 3..255 copies
 * that many pixels literally, padded to an even number of bytes. Rows go
 * bottom up unless the height is negative.
 */
#include "bmp_rle.h"

#include <algorithm>
#include <cstring>

namespace rtsim {

namespace {

constexpr size_t kFileHeader = 14;
constexpr uint32_t kRle8 = 1, kRle4 = 2;

uint32_t le32(const std::vector<uint8_t> &d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t> &d, size_t at) {
    return uint16_t(d[at] | d[at + 1] << 8);
}

struct Header {
    uint32_t data_at = 0, info_size = 0, compression = 0, colours = 0;
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
};

bool header(const std::vector<uint8_t> &d, Header &h, std::string &why) {
    /* The file header, then at least the 40-byte BITMAPINFOHEADER (the
     * 12-byte OS/2 header has no compression field). */
    if (d.size() < kFileHeader + 40 || d[0] != 'B' || d[1] != 'M') {
        why = "truncated header";
        return false;
    }
    h.data_at = le32(d, 10);
    h.info_size = le32(d, kFileHeader);
    h.width = int32_t(le32(d, kFileHeader + 4));
    h.height = int32_t(le32(d, kFileHeader + 8));
    h.bits = le16(d, kFileHeader + 14);
    h.compression = le32(d, kFileHeader + 16);
    h.colours = le32(d, kFileHeader + 32);
    if (h.info_size < 40 || h.info_size > d.size() - kFileHeader) {
        why = "bad header: info header of " + std::to_string(h.info_size) + " bytes";
        return false;
    }
    if (!((h.compression == kRle8 && h.bits == 8) || (h.compression == kRle4 && h.bits == 4))) {
        why = "bad header: RLE compression with " + std::to_string(h.bits) + " bits per pixel";
        return false;
    }
    const uint32_t max_colours = 1u << h.bits;
    if (h.colours == 0 || h.colours > max_colours)
        h.colours = max_colours;
    /* The palette may be shorter than it claims when the data starts
     * earlier; it never reaches into the data or past the file. */
    const uint64_t palette_at = kFileHeader + uint64_t(h.info_size);
    if (h.data_at < palette_at || h.data_at > d.size()) {
        why = "bad header: pixel data at " + std::to_string(h.data_at) + " of a " +
              std::to_string(d.size()) + "-byte file";
        return false;
    }
    h.colours = uint32_t(std::min<uint64_t>(h.colours, (h.data_at - palette_at) / 4));
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) {
        why = "bad header: picture of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
              " pixels";
        return false;
    }
    return true;
}

/* Writes pixels into one row, dropping those past its end. */
struct Cursor {
    IndexedPicture &pic;
    bool top_down;
    int64_t x = 0, y = 0; /* y counts rows in file order */

    bool in_picture() const { return y < pic.h; }
    void put(uint8_t v) {
        if (x < pic.w && y < pic.h) {
            const int64_t row = top_down ? y : pic.h - 1 - y;
            pic.index[size_t(row) * size_t(pic.w) + size_t(x)] = v;
        }
        ++x;
    }
};

} // namespace

bool bmp_is_rle(const std::vector<uint8_t> &d) {
    if (d.size() < kFileHeader + 20 || d[0] != 'B' || d[1] != 'M' || le32(d, kFileHeader) < 40)
        return false;
    const uint32_t c = le32(d, kFileHeader + 16);
    return c == kRle8 || c == kRle4;
}

bool bmp_rle_size(const std::vector<uint8_t> &d, uint64_t &w, uint64_t &h, std::string &why) {
    Header hd;
    if (!header(d, hd, why))
        return false;
    w = uint64_t(hd.width);
    h = uint64_t(hd.height < 0 ? -int64_t(hd.height) : int64_t(hd.height));
    return true;
}

bool bmp_rle_decode(const std::vector<uint8_t> &d, IndexedPicture &pic, std::string &why) {
    Header hd;
    if (!header(d, hd, why))
        return false;
    pic.w = hd.width;
    pic.h = int(hd.height < 0 ? -int64_t(hd.height) : int64_t(hd.height));
    pic.index.assign(size_t(pic.w) * size_t(pic.h), 0);
    pic.rgb.fill(0);
    const size_t palette_at = kFileHeader + hd.info_size;
    for (uint32_t i = 0; i < hd.colours; ++i) {
        const size_t e = palette_at + 4 * size_t(i); /* B, G, R, unused */
        pic.rgb[3 * i] = d[e + 2];
        pic.rgb[3 * i + 1] = d[e + 1];
        pic.rgb[3 * i + 2] = d[e];
    }

    const bool rle4 = hd.compression == kRle4;
    Cursor cur{pic, hd.height < 0};
    size_t p = hd.data_at;
    const size_t end = d.size();
    auto put_pair = [&cur, rle4](uint8_t v, uint32_t count) {
        for (uint32_t k = 0; k < count && cur.x < cur.pic.w; ++k)
            cur.put(rle4 ? (k & 1 ? v & 15 : v >> 4) : v);
        /* The rest of a run past the row's end is dropped. */
    };
    while (cur.in_picture()) {
        if (end - p < 2) {
            why = "truncated: the pixel data ends before its end-of-picture mark";
            return false;
        }
        const uint8_t count = d[p], value = d[p + 1];
        p += 2;
        if (count > 0) {
            put_pair(value, count);
            continue;
        }
        if (value == 0) { /* end of row */
            cur.x = 0;
            ++cur.y;
        } else if (value == 1) { /* end of picture */
            return true;
        } else if (value == 2) { /* skip right and up (in file order) */
            if (end - p < 2) {
                why = "truncated: the pixel data ends inside a skip";
                return false;
            }
            cur.x += d[p];
            cur.y += d[p + 1];
            p += 2;
        } else { /* `value` literal pixels, padded to an even byte count */
            const size_t bytes = rle4 ? (size_t(value) + 1) / 2 : value;
            const size_t padded = bytes + (bytes & 1);
            if (end - p < padded) {
                why = "truncated: the pixel data ends inside a literal run";
                return false;
            }
            for (uint32_t k = 0; k < value; ++k) {
                const uint8_t b = d[p + (rle4 ? k / 2 : k)];
                if (cur.x >= cur.pic.w)
                    break;
                cur.put(rle4 ? (k & 1 ? b & 15 : b >> 4) : b);
            }
            p += padded;
        }
    }
    /* Rows enough: a missing end-of-picture mark after the last row is
     * forgiven, as other readers do. */
    return true;
}

} // namespace rtsim
