// Run-length compressed BMP files for the reader's tests: the headers and
// a grey palette around RLE data the test writes itself.
#ifndef RTSIM_TEST_RLE_BMP_FILE_H
#define RTSIM_TEST_RLE_BMP_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rle_bmp_test {

inline void put32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A BMP file around RLE data: file and info headers, then `colours` grey
// palette entries (index i is grey level i * 255 / (colours - 1)).
inline std::vector<uint8_t> rle_bmp(int w, int h, int bits, const std::vector<uint8_t> &data,
                                    int colours = 16) {
    std::vector<uint8_t> d(14 + 40 + 4 * size_t(colours));
    d[0] = 'B', d[1] = 'M';
    put32(d, 10, uint32_t(d.size()));
    put32(d, 14, 40);
    put32(d, 18, uint32_t(w));
    put32(d, 22, uint32_t(h));
    d[26] = 1;
    d[28] = uint8_t(bits);
    put32(d, 30, bits == 8 ? 1 : 2);
    put32(d, 34, uint32_t(data.size()));
    put32(d, 46, uint32_t(colours));
    for (int i = 0; i < colours; ++i) {
        const uint8_t g = uint8_t(i * 255 / (colours - 1));
        d[54 + 4 * size_t(i)] = d[55 + 4 * size_t(i)] = d[56 + 4 * size_t(i)] = g;
    }
    put32(d, 2, uint32_t(d.size() + data.size()));
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

} // namespace rle_bmp_test

#endif
