/*
 * Run-length compressed BMP (BI_RLE8 and BI_RLE4): what ImageMagick writes
 * for a palette picture by default, and what stb does not decode. Every
 * other BMP stb decodes (image.cpp).
 */
#ifndef RTSIM_BMP_RLE_H
#define RTSIM_BMP_RLE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rtsim {

/* A palette picture: one index per pixel, top row first, and the palette's
 * colours as R, G, B (entries the file does not give are black). */
struct IndexedPicture {
    int w = 0, h = 0;
    std::vector<uint8_t> index;
    std::array<uint8_t, 256 * 3> rgb{};
};

/* Whether the file is a BMP whose pixels are RLE8 or RLE4 compressed. */
bool bmp_is_rle(const std::vector<uint8_t> &file);

/* Reads the header of an RLE BMP: its size. False with `why` for a header
 * that is cut short or inconsistent (bit depth that does not go with the
 * compression, palette or pixel data outside the file). */
bool bmp_rle_size(const std::vector<uint8_t> &file, uint64_t &w, uint64_t &h, std::string &why);

/* Decodes an RLE BMP whose size was checked: every run, copy and skip is
 * held to the picture and every read to the file, so a hostile file can
 * neither write outside the picture nor read outside the data. Pixels the
 * data does not reach keep index 0, as other readers leave them. False with
 * `why` for a file that bmp_rle_size refuses or whose data ends before its
 * end-of-picture mark. */
bool bmp_rle_decode(const std::vector<uint8_t> &file, IndexedPicture &out, std::string &why);

} // namespace rtsim

#endif /* RTSIM_BMP_RLE_H */
