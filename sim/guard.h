/*
 * Checks of a picture's compressed data that bound what decoding it costs,
 * made before the decoder sees it: a PNG's image data may inflate to no more
 * than its header's size needs, and a JPEG may hold only so many scans (a
 * progressive decoder goes over the whole picture at every scan). Both read
 * untrusted bytes with bounds checks.
 */
#ifndef RTSIM_GUARD_H
#define RTSIM_GUARD_H

#include <cstdint>
#include <string>
#include <vector>

namespace rtsim {

/* More scans than any encoder writes for a picture (a progressive JPEG has
 * about ten), few enough that the decoder's passes over the picture stay a
 * small multiple of one decode. */
constexpr unsigned kMaxJpegScans = 500;

/* A PNG whose IDAT data inflates to more than its header's width, height,
 * colour type, bit depth and interlacing need (or is not a whole zlib
 * stream of that size) is refused: false, with why. Inflates into a buffer
 * of exactly that size, so no more is ever made. */
bool png_inflates_within(const std::vector<uint8_t> &d, std::string &why);

/* A JPEG of more than kMaxJpegScans scans is refused: false, with why. */
bool jpeg_scans_within(const std::vector<uint8_t> &d, std::string &why);

/* A picture far longer or wider than the frame's shape, reduced by whole
 * factors (each output pixel the mean of a block) until no side is more
 * than 8 times what the frame fitting will scale it to: the resampler's
 * tables grow with the longest side, so a 16,000,000x1 picture would cost
 * it hundreds of MB and a minute where its pixels deserve a fraction of a
 * second. A picture within that shape (every camera or scanner picture) is
 * left as it is (false). fw, fh: the size the fitting scales w x h to. */
bool reduce_elongated(const uint8_t *grey, int &w, int &h, int fw, int fh,
                      std::vector<uint8_t> &out);

} // namespace rtsim

#endif /* RTSIM_GUARD_H */
