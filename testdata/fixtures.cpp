// Barcode frames made with libqrencode and libzint, decoded with zbar.
#include "fixtures.h"
#include "rtmp_frame.h"

#include <qrencode.h>
#include <zbar.h>
#include <zint.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fixtures {

namespace {

// splitmix64: tiny, fast and the same on every platform and library, unlike
// the standard distributions.
struct Rng {
    // The whole state of the generator: two Rngs with the same seed give the same sequence, so a
    // caller's fixture depends on its seed and on the order of its draws.
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    // The state moves on by a fixed odd constant and the result is mixed from a copy, so a seed of
    // zero works like any other.
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// The far edges may touch the frame border, since x + w may equal the width, but an empty or
// negative rectangle is refused.
bool fits(int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= RTMP_YUV_WIDTH &&
           y + h <= RTMP_YUV_HEIGHT;
}

// Writes row by row with no bounds check, so callers must have passed the enclosing area through
// fits() and checked the plane's size first.
void fill(Plane &plane, int x, int y, int w, int h, uint8_t v) {
    for (int r = y; r < y + h; r++)
        std::memset(&plane[size_t(r) * RTMP_YUV_WIDTH + x], v, size_t(w));
}

QRecLevel qr_level(QrLevel level) {
    switch (level) {
    case QrLevel::M:
        return QR_ECLEVEL_M;
    case QrLevel::Q:
        return QR_ECLEVEL_Q;
    case QrLevel::H:
        return QR_ECLEVEL_H;
    default:
        return QR_ECLEVEL_L;
    }
}

using QrPtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

// Returns a null pointer on any failure, which callers must test. Version 0 leaves the size to the
// library. The bytes go in as 8-bit data with an explicit length, so zero bytes in the text are
// kept.
QrPtr qr_encode(const std::string &data, int version, QrLevel level, int eci) {
    QRcode *qr = nullptr;
    std::unique_ptr<QRinput, decltype(&QRinput_free)> in(QRinput_new2(version, qr_level(level)),
                                                         &QRinput_free);
    // The ECI header has to be appended before the data, because it applies to the segments that
    // follow it. The chain stops at the first step that fails and leaves qr null.
    if (in && (eci == kEciNone || QRinput_appendECIheader(in.get(), unsigned(eci)) == 0) &&
        QRinput_append(in.get(), QR_MODE_8, static_cast<int>(data.size()),
                       reinterpret_cast<const unsigned char *>(data.data())) == 0)
        qr = QRcode_encodeInput(in.get());
    // libqrencode may pick a larger version than asked for when the data
    // does not fit; a caller who names a version wants exactly that one.
    if (qr != nullptr && version != 0 && qr->version != version) {
        QRcode_free(qr);
        qr = nullptr;
    }
    return QrPtr(qr, &QRcode_free);
}

int zint_symbology(Linear sym) {
    switch (sym) {
    // Zint tells the two EAN sizes apart by the number of digits under this one symbology, so the
    // length checks in draw_linear are what keep an EAN-8 from being drawn as an EAN-13 or the
    // reverse.
    case Linear::EAN13:
    case Linear::EAN8:
        return BARCODE_EANX;
    case Linear::UPCA:
        return BARCODE_UPCA;
    case Linear::UPCE:
        return BARCODE_UPCE;
    case Linear::Code128:
        return BARCODE_CODE128;
    case Linear::Code39:
        return BARCODE_CODE39;
    case Linear::I25:
        return BARCODE_C25INTER;
    }
    return BARCODE_CODE128;
}

bool all_digits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    // An empty string counts as not numeric; the I25 case in draw_linear relies on this, as a
    // length of 0 passes its even-length test.
    return !s.empty();
}

// GS1 mod-10 check digit over the digits given (the rightmost weighs 3).
char gs1_check(const std::string &digits) {
    int sum = 0;
    int weight = 3;
    for (size_t i = digits.size(); i-- > 0;) {
        sum += (digits[i] - '0') * weight;
        // Switches the weight between 3 and 1.
        weight = 4 - weight;
    }
    // The outer modulo turns the 10 that a sum ending in 0 would give into the digit 0.
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The 8-digit UPC-E number for number system ns and six digits, by the
// check digit of the UPC-A number it stands for.
std::string upce_full(const std::string &seven) {
    const std::string d = seven.substr(1);
    std::string upca;
    switch (d[5]) {
    case '0':
    case '1':
    case '2':
        upca = d.substr(0, 2) + d[5] + "0000" + d.substr(2, 3);
        break;
    case '3':
        upca = d.substr(0, 3) + "00000" + d.substr(3, 2);
        break;
    case '4':
        upca = d.substr(0, 4) + "00000" + d[4];
        break;
    default:
        upca = d.substr(0, 5) + "0000" + d[5];
        break;
    }
    return seven + gs1_check(seven.substr(0, 1) + upca);
}

} // namespace

Plane blank_plane(uint8_t luma) {
    return Plane(RTMP_YUV_SIZE, luma);
}

Plane noise_plane(uint32_t seed) {
    Plane plane(RTMP_YUV_SIZE);
    // The constant keeps this sequence apart from the one ascii_text draws for the same seed
    // number.
    Rng rng(0x5eed0000ull ^ seed);
    // Three slow waves of random direction and phase make a texture with
    // large-scale light changes, as on a real scene; the per-pixel noise on
    // top gives zbar's edge detector something to chew on everywhere.
    double fx[3], fy[3], ph[3];
    for (int i = 0; i < 3; i++) {
        // Each component lies between -0.025 and 0.025 radians per pixel, so along either axis a
        // wave takes at least about 251 pixels to repeat. The phase below covers one full turn in
        // steps of a thousandth.
        fx[i] = (static_cast<double>(rng.below(1000)) / 1000.0 - 0.5) * 0.05;
        fy[i] = (static_cast<double>(rng.below(1000)) / 1000.0 - 0.5) * 0.05;
        ph[i] = static_cast<double>(rng.below(6283)) / 1000.0;
    }
    for (int y = 0; y < RTMP_YUV_HEIGHT; y++) {
        for (int x = 0; x < RTMP_YUV_WIDTH; x++) {
            double v = 200.0;
            for (int i = 0; i < 3; i++)
                v += 12.0 * std::sin(fx[i] * x + fy[i] * y + ph[i]);
            // below(41) gives 0 to 40, so the noise runs from -20 to 20 and the darkest possible
            // pixel is about 144.
            v += static_cast<double>(rng.below(41)) - 20.0;
            // 200 +- 36 +- 20: only the top needs clamping.
            plane[size_t(y) * RTMP_YUV_WIDTH + x] = static_cast<uint8_t>(std::min(v, 255.0));
        }
    }
    return plane;
}

// Runs the real encoder, so the answer matches the side draw_qr computes from the same arguments.
// It is 0 when the data cannot be encoded or module is not positive, and it does not say whether
// the code fits the frame.
int qr_extent(const std::string &data, int module, int version, QrLevel level, int eci) {
    QrPtr qr = qr_encode(data, version, level, eci);
    if (!qr || module <= 0)
        return 0;
    return (qr->width + 2 * kQrQuiet) * module;
}

// x and y are the corner of the quiet zone, not of the first module, and the returned box includes
// that zone. All checks come before the first write, so a refused code leaves the plane as it was.
std::optional<Box> draw_qr(Plane &plane, int x, int y, const std::string &data, int module,
                           int version, QrLevel level, int eci) {
    QrPtr qr = qr_encode(data, version, level, eci);
    if (!qr || module <= 0)
        return std::nullopt;
    const int side = (qr->width + 2 * kQrQuiet) * module;
    if (plane.size() != RTMP_YUV_SIZE || !fits(x, y, side, side))
        return std::nullopt;
    // White goes over the whole square first: it clears whatever was there from the quiet zone,
    // and the loop then needs to paint the dark modules alone.
    fill(plane, x, y, side, side, 255);
    const int ox = x + kQrQuiet * module;
    const int oy = y + kQrQuiet * module;
    for (int r = 0; r < qr->width; r++)
        for (int c = 0; c < qr->width; c++)
            if (qr->data[r * qr->width + c] & 1) // bit 0: dark module
                fill(plane, ox + c * module, oy + r * module, module, module, 0);
    return Box{x, y, side, side};
}

// As in draw_qr, the position and the returned box include the quiet zone, and nothing is written
// until every check has passed. Data is given without its check digit for the EAN and UPC types;
// zint adds it to the bars and linear_expected adds it to the text.
std::optional<Box> draw_linear(Plane &plane, int x, int y, Linear sym, const std::string &data,
                               int module, int height) {
    // The digit counts zint would also take with a check digit or add-on;
    // accept only the forms documented above so a fixture means one thing.
    switch (sym) {
    case Linear::EAN13:
        if (data.size() != 12 || !all_digits(data))
            return std::nullopt;
        break;
    case Linear::EAN8:
        if (data.size() != 7 || !all_digits(data))
            return std::nullopt;
        break;
    case Linear::UPCA:
        if (data.size() != 11 || !all_digits(data))
            return std::nullopt;
        break;
    case Linear::UPCE:
        // The length is tested first, so data[0] exists here. The first digit is the number
        // system, which for UPC-E can be 0 or 1.
        if (data.size() != 7 || !all_digits(data) || data[0] > '1')
            return std::nullopt;
        break;
    case Linear::I25:
        // Interleaved 2 of 5 encodes digits in pairs, so an odd count has no exact form.
        if (data.size() % 2 != 0 || !all_digits(data))
            return std::nullopt;
        break;
    default:
        if (data.empty())
            return std::nullopt;
        break;
    }
    if (module <= 0 || height <= 0)
        return std::nullopt;

    std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> s(ZBarcode_Create(), &ZBarcode_Delete);
    if (!s)
        return std::nullopt;
    s->symbology = zint_symbology(sym);
    s->input_mode = DATA_MODE;
    s->show_hrt = 0;
    int rc = ZBarcode_Encode(s.get(), reinterpret_cast<const unsigned char *>(data.data()),
                             static_cast<int>(data.size()));
    // Zint's warning codes are below ZINT_ERROR and are accepted.
    if (rc >= ZINT_ERROR || s->rows < 1 || s->width < 1)
        return std::nullopt;

    // Bars straight from the module pattern of the first row (linear codes
    // have one row), so that module size and quiet zones are exactly ours.
    const int w = (s->width + 2 * kLinearQuiet) * module;
    // The margin above and below the bars adds up to kLinearQuiet * module, half of what the two
    // sides get together. When that product is odd, oy rounds down and the extra white row ends up
    // below the bars.
    const int h = height + 2 * kLinearQuiet * module / 2;
    if (plane.size() != RTMP_YUV_SIZE || !fits(x, y, w, h))
        return std::nullopt;
    fill(plane, x, y, w, h, 255);
    const int ox = x + kLinearQuiet * module;
    const int oy = y + kLinearQuiet * module / 2;
    // Modules are packed eight to a byte, lowest bit first: module 10 is bit 2 of byte 1.
    for (int c = 0; c < s->width; c++)
        if ((s->encoded_data[0][c >> 3] >> (c & 7)) & 1)
            fill(plane, ox + c * module, oy, module, height, 0);
    return Box{x, y, w, h};
}

// Gives the result in the form decode() returns, so the two can be compared directly. The data is
// not checked again here; it must be of a form draw_linear accepts, as the check digit arithmetic
// assumes digits and upce_full assumes seven of them.
Decoded linear_expected(Linear sym, const std::string &data) {
    switch (sym) {
    case Linear::EAN13:
        return {"EAN-13", data + gs1_check(data)};
    case Linear::EAN8:
        return {"EAN-8", data + gs1_check(data)};
    case Linear::UPCA:
        return {"UPC-A", data + gs1_check(data)};
    case Linear::UPCE:
        return {"UPC-E", upce_full(data)};
    case Linear::Code128:
        return {"CODE-128", data};
    case Linear::Code39:
        return {"CODE-39", data};
    case Linear::I25:
        return {"I2/5", data};
    }
    return {};
}

std::vector<Decoded> decode(const Plane &plane) {
    std::vector<Decoded> out;
    // The image is built from a bare pointer with no length, so a plane of another size must be
    // turned away first. The caller sees the same empty list as for a frame with no codes.
    if (plane.size() != RTMP_YUV_SIZE)
        return out;
    zbar::zbar_image_scanner_t *scanner = rtmp_scanner_make();
    zbar::zbar_image_t *image = rtmp_y800_image(plane.data());
    zbar::zbar_scan_image(scanner, image);
    for (const zbar::zbar_symbol_t *sym = zbar::zbar_image_first_symbol(image); sym != nullptr;
         sym = zbar::zbar_symbol_next(sym)) {
        // The symbols belong to the image, so name and data are copied into strings before it is
        // destroyed. The explicit length keeps zero bytes inside a barcode's data.
        out.push_back(
            {zbar::zbar_get_symbol_name(zbar::zbar_symbol_get_type(sym)),
             std::string(zbar::zbar_symbol_get_data(sym), zbar::zbar_symbol_get_data_length(sym))});
    }
    zbar::zbar_image_destroy(image);
    zbar::zbar_image_scanner_destroy(scanner);
    return out;
}

std::string ascii_text(size_t n, uint32_t seed) {
    // Printable ASCII without the double quote, percent sign, backslash and backquote. The size
    // used below drops the terminating zero, so it is never drawn.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789 !#$&'()*+,-./:;<=>?@[]^_{|}~";
    Rng rng(0xa5c11000ull ^ seed);
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = alphabet[rng.below(sizeof alphabet - 1)];
    return s;
}

std::string repeat(const std::string &s, size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

// A code that cannot be drawn is left out, so the list may be shorter than the table, and it is
// empty for a plane of the wrong size. Callers should compare a decode with the returned entries,
// not with a fixed count.
std::vector<Placed> draw_mixed(Plane &plane) {
    struct Item {
        bool qr;
        Linear sym;
        std::string data;
        int module;
        int x;
        int y;
    };
    // Four QR codes on the left half, four linear codes on the right half,
    // far enough apart that no quiet zone touches another code.
    const Item items[] = {
        {true, Linear::Code128, "https://example.com/camera/0001", 5, 40, 40},
        {true, Linear::Code128, ascii_text(120, 7), 4, 440, 40},
        {true, Linear::Code128, "WIFI:T:WPA;S:cam-net;P:s3cret;;", 6, 40, 560},
        {true, Linear::Code128, ascii_text(300, 8), 4, 480, 560},
        {false, Linear::EAN13, "400638133393", 3, 1060, 40},
        {false, Linear::Code128, "RTMP-128-0042", 3, 1060, 290},
        {false, Linear::Code39, "CAM39", 3, 1060, 540},
        {false, Linear::I25, "12345670", 3, 1060, 790},
    };
    std::vector<Placed> out;
    for (const Item &it : items) {
        std::optional<Box> box = it.qr ? draw_qr(plane, it.x, it.y, it.data, it.module)
                                       : draw_linear(plane, it.x, it.y, it.sym, it.data, it.module);
        if (box)
            out.push_back({it.qr, it.sym, it.data, *box});
    }
    return out;
}

bool save_pgm(const Plane &plane, const std::string &path) {
    if (plane.size() != RTMP_YUV_SIZE)
        return false;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::fprintf(f, "P5\n%d %d\n255\n", RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT);
    bool ok = std::fwrite(plane.data(), 1, plane.size(), f) == plane.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace fixtures
