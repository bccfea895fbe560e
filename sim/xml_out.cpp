/*
 * zbarimg's --xml output, element by element as zbarimg 0.23.92 writes it.
 */
#include "xml_out.h"

#include "decode_child.h"

#include "rtmp_frame.h"
#include "rtmp_text.h"

#include <zbar.h>

#include <cstring>

namespace rtsim {

using namespace zbar;

namespace {

/* An XML attribute value between single quotes. */
std::string attr_value(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/* The names zbarimg lists for a bit set, separated by spaces. */
template <typename Name> std::string names_of(unsigned bits, int count, Name name) {
    std::string s;
    for (int j = 0; bits && j < count; ++j, bits >>= 1)
        if (bits & 1)
            s += (s.empty() ? "" : " ") + std::string(name(j));
    return s;
}

/* The text as the service relays it: what its record carries. */
std::string relayed(const char *text) {
    RtmpMsg rec;
    std::memset(&rec, 0, sizeof rec);
    const size_t n = rtmp_msg_put_text(&rec, text);
    return std::string(reinterpret_cast<const char *>(rec.msg), n);
}

} // namespace

std::string xml_head() {
    return "<barcodes xmlns='http://zbar.sourceforge.net/2008/barcode'>\n";
}

std::string xml_foot() {
    return "</barcodes>\n";
}

bool xml_needs_base64(const std::string &t) {
    const auto b = [&t](size_t i) { return i < t.size() ? uint8_t(t[i]) : 0; };
    if ((b(0) == 0xff && b(1) == 0xfe) || (b(0) == 0xfe && b(1) == 0xff) ||
        t.compare(0, 5, "<?xml") == 0)
        return true;
    for (size_t i = 0; i < t.size(); ++i) {
        const uint8_t c = b(i);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7f && c < 0xa0))
            return true;
        if (c == ']' && i + 2 < t.size() && t[i + 1] == ']' && t[i + 2] == '>')
            return true;
    }
    return false;
}

std::string base64_lines(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t groups = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (left > 1)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (left > 2)
            v |= uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += left > 2 ? alphabet[v & 63] : '=';
        /* zbar ends a line after 19 full groups, after the last one too
         * (a text of a multiple of 57 bytes ends with an empty line). */
        if (++groups == 19 && left >= 3) {
            out += '\n';
            groups = 0;
        }
    }
    return out + "\n";
}

std::string xml_symbol(const Symbol &s) {
    std::string x = "<symbol type='" + s.type + "' quality='" + std::to_string(s.quality) +
                    "' orientation='" + (s.orientation.empty() ? "UNKNOWN" : s.orientation) + "'";
    if (!s.modifiers.empty())
        x += " modifiers='" + s.modifiers + "'";
    if (!s.configs.empty())
        x += " configs='" + s.configs + "'";
    if (xml_needs_base64(s.text))
        x += "><data format='base64' length='" + std::to_string(s.text.size()) + "'><![CDATA[\n" +
             base64_lines(s.text);
    else
        x += "><data><![CDATA[" + s.text;
    return x + "]]></data></symbol>";
}

std::string xml_source(const ImageResult &r) {
    std::string x = "<source href='" + attr_value(r.image) + "'>\n";
    if (!r.symbols.empty()) {
        x += "<index num='0'>\n";
        for (const Symbol &s : r.symbols)
            x += xml_symbol(s) + "\n";
        x += "</index>\n";
    }
    return x + "</source>\n";
}

namespace {

/* What zbar says of one symbol in a picture: the attributes, under the type
 * and the text as the service would relay it. */
std::vector<Symbol> decode_symbols(const uint8_t *grey, int w, int h) {
    std::vector<Symbol> found;
    if (!grey || w <= 0 || h <= 0)
        return found;
    zbar_image_scanner_t *scanner = rtmp_scanner_make();
    if (!scanner)
        return found;
    /* As rtmp_y800_image makes the frame's image, at the picture's size. */
    zbar_image_t *image = zbar_image_create();
    zbar_image_set_format(image, RTMP_Y800_FOURCC);
    zbar_image_set_size(image, unsigned(w), unsigned(h));
    zbar_image_set_data(image, grey, size_t(w) * size_t(h), nullptr);
    zbar_scan_image(scanner, image);
    for (const zbar_symbol_t *z = zbar_image_first_symbol(image); z; z = zbar_symbol_next(z)) {
        Symbol s;
        s.type = zbar_get_symbol_name(zbar_symbol_get_type(z));
        s.text = relayed(zbar_symbol_get_data(z));
        s.attrs_known = true;
        s.quality = zbar_symbol_get_quality(z);
        s.orientation = zbar_get_orientation_name(zbar_symbol_get_orientation(z));
        s.modifiers = names_of(zbar_symbol_get_modifiers(z), ZBAR_MOD_NUM,
                               [](int j) { return zbar_get_modifier_name(zbar_modifier_t(j)); });
        s.configs = names_of(zbar_symbol_get_configs(z) & ~(1u << ZBAR_CFG_ENABLE), ZBAR_CFG_NUM,
                             [](int j) { return zbar_get_config_name(zbar_config_t(j)); });
        found.push_back(std::move(s));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

/* Each symbol without attributes takes them from the first found one, not
 * yet taken, of the same type and text. */
void take_attributes(std::vector<Symbol> found, std::vector<Symbol> &symbols) {
    for (Symbol &s : symbols) {
        for (Symbol &f : found) {
            if (s.attrs_known)
                break;
            if (!f.attrs_known || f.type != s.type || f.text != s.text)
                continue;
            s.attrs_known = true;
            s.quality = f.quality;
            s.orientation = f.orientation;
            s.modifiers = f.modifiers;
            s.configs = f.configs;
            f.attrs_known = false; /* taken */
        }
    }
}

bool wanted(const std::vector<Symbol> &symbols) {
    for (const Symbol &s : symbols)
        if (!s.attrs_known)
            return true;
    return false;
}

/* The most a child may say: far more than the symbols of any picture. */
constexpr size_t kMaxChildOutput = 1 << 20;

} // namespace

void find_attributes(const uint8_t *grey, int w, int h, std::vector<Symbol> &symbols) {
    if (wanted(symbols))
        take_attributes(decode_symbols(grey, w, h), symbols);
}

void find_picture_attributes(const std::string &path, uint64_t max_pixels,
                             std::chrono::milliseconds timeout, const std::function<bool()> &stop,
                             std::vector<Symbol> &symbols) {
    if (!wanted(symbols))
        return;
    const ChildRun run = run_in_child(
        [&]() -> std::string {
            /* The child: the picture as zbarimg makes it grey, zbar over
             * it, and a worker line of what it found (every byte as hex). */
            std::vector<uint8_t> grey;
            int w = 0, h = 0;
            std::string why;
            ImageResult r;
            if (load_picture(path, grey, w, h, why, max_pixels, Grey::AsZbarimg) && w > 0 &&
                h > 0 && grey.size() == size_t(w) * size_t(h))
                r.symbols = decode_symbols(grey.data(), w, h);
            return worker_line(r, 0) + "\n";
        },
        kMaxChildOutput, timeout, stop);
    const std::string &out = run.out;
    const bool whole = (run.end == ChildRun::Finished || run.end == ChildRun::Overran) &&
                       !out.empty() && out.back() == '\n';
    ImageResult found;
    size_t index = 0;
    if (whole && parse_worker_line(out.substr(0, out.size() - 1), 1, index, found))
        take_attributes(found.symbols, symbols);
}

} // namespace rtsim
