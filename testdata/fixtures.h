/*
 * Barcode frames for tests and benchmarks, made at run time with real
 * encoders (libqrencode for QR codes, libzint for the linear codes), and a
 * direct zbar decode of a frame to compare the service's results with.
 *
 * Everything here is deterministic: the same arguments give the same plane,
 * byte for byte, on every run.
 */
#ifndef RTMP_FIXTURES_H
#define RTMP_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtmp_msg.h"

namespace fixtures {

/* A 1920x1080 8-bit luma plane, row pitch 1920. */
using Plane = std::vector<uint8_t>;

/* The area a drawn code covers, quiet zone included. */
struct Box {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

/* Quiet zones: the 4 modules QR codes require, and more than the 10 that
 * Code 128, Interleaved 2 of 5 and the EAN/UPC family need on each side
 * (without them zbar does not find linear codes). */
constexpr int kQrQuiet = 4;
constexpr int kLinearQuiet = 12;

/* Module sizes zbar reads reliably on a clean frame. */
constexpr int kQrModule = 4;
constexpr int kLinearModule = 3;
constexpr int kLinearHeight = 120;

/* A plane of one grey level (white by default). */
Plane blank_plane(uint8_t luma = 255);

/* A textured, noisy background without any code: a few overlaid waves plus
 * per-pixel noise, all from `seed`. Light enough that dark modules drawn on
 * it still contrast. */
Plane noise_plane(uint32_t seed);

enum class QrLevel { L, M, Q, H };

/* ECI designators zbar honours: with 26 it takes the bytes as UTF-8. Without
 * an ECI, zbar 0.23.92 guesses the encoding of 8-bit data, and bytes that
 * also read as Shift-JIS (ASCII followed by, say, "\xe2\x82\xac") come back
 * transcoded from Shift-JIS, '~' as U+203E among them. */
constexpr int kEciNone = 0;
constexpr int kEciUtf8 = 26;

/* Draws a QR code holding `data` as 8-bit bytes (any byte, NUL included) with
 * its top-left quiet-zone corner at (x, y), after an ECI designator when eci
 * is not kEciNone. version 0 picks the smallest that fits. The quiet zone is
 * painted white. nullopt when the data does not fit the version, or the
 * code does not fit the plane at (x, y). */
std::optional<Box> draw_qr(Plane &plane, int x, int y, const std::string &data,
                           int module = kQrModule, int version = 0, QrLevel level = QrLevel::L,
                           int eci = kEciNone);

/* Side of a QR code with its quiet zone, in pixels, as draw_qr would draw
 * it; 0 when the data does not fit. */
int qr_extent(const std::string &data, int module = kQrModule, int version = 0,
              QrLevel level = QrLevel::L, int eci = kEciNone);

enum class Linear { EAN13, EAN8, UPCA, UPCE, Code128, Code39, I25 };

/* Draws a linear code with its quiet zones, top-left corner of the quiet
 * zone at (x, y). `data` is what the encoder takes: EAN-13 12 digits, EAN-8
 * 7, UPC-A 11, UPC-E 7 (number system 0 or 1 and six digits; the check digit
 * is added), Code 128 and Code 39 text, Interleaved 2 of 5 an even number
 * of digits. nullopt when the encoder refuses the data or the code does not
 * fit. */
std::optional<Box> draw_linear(Plane &plane, int x, int y, Linear sym, const std::string &data,
                               int module = kLinearModule, int height = kLinearHeight);

/* One symbol as zbar reports it: the symbology's name from
 * zbar_get_symbol_name and the whole decoded data (which may hold NULs). */
struct Decoded {
    std::string type;
    std::string data;
    bool operator==(const Decoded &o) const { return type == o.type && data == o.data; }
};

/* Decodes a plane with zbar configured as the service configures it (one
 * ZBAR_NONE, ZBAR_CFG_ENABLE, 1 call) and returns the symbols in the order
 * the library lists them. */
std::vector<Decoded> decode(const Plane &plane);

/* A deterministic printable-ASCII text of n bytes (no quote, backslash or
 * percent sign), different for different seeds. */
std::string ascii_text(size_t n, uint32_t seed = 1);

/* `s` n times over: long texts of multi-byte characters or control bytes. */
std::string repeat(const std::string &s, size_t n);

/* What zbar reports for a code drawn with draw_linear(sym, data): the
 * symbology name and the text (check digits added where the symbology has
 * them). Lets a test state its expectation without decoding. */
Decoded linear_expected(Linear sym, const std::string &data);

/* One code of a frame layout. */
struct Placed {
    bool qr = false;
    Linear sym = Linear::Code128;
    std::string data;
    Box box;
};

/* Eight codes, four QR (different sizes) and four linear (EAN-13, Code 128,
 * Code 39, Interleaved 2 of 5), laid out without overlap on `plane`.
 * Returns what was drawn where. */
std::vector<Placed> draw_mixed(Plane &plane);

/* Writes a plane as a binary PGM, for looking at a failing fixture. */
bool save_pgm(const Plane &plane, const std::string &path);

} // namespace fixtures

#endif /* RTMP_FIXTURES_H */
