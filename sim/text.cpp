/*
 * Barcode texts as they are shown: safe for a terminal, or as JSON strings.
 * A barcode can hold any bytes, so nothing here trusts them to be text.
 */
#include "rtsim.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace rtsim {

namespace {

/* Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
 * surrogates, nothing above U+10FFFF), or 0 when it is not one; *cp gets the
 * code point. */
size_t utf8_seq(const std::string &s, size_t i, uint32_t *cp) {
    const auto b = [&s](size_t k) { return uint8_t(s[k]); };
    const uint8_t c = b(i);
    size_t n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        n = 2, v = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, v = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (b(i + k) & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return n;
}

void append_hex(std::string &out, uint8_t byte) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    out += buf;
}

} // namespace

std::string escape_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = utf8_seq(text, i, &cp);
        if (n == 0) {
            append_hex(out, uint8_t(text[i]));
            i += 1;
            continue;
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
            for (size_t k = 0; k < n; ++k)
                append_hex(out, uint8_t(text[i + k]));
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string json_quote(const std::string &text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace rtsim
