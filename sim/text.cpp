/*
 * Barcode texts as they are shown: safe for a terminal, or as JSON strings.
 * A barcode can hold any bytes, so nothing here trusts them to be text.
 */
#include "rtsim.h"

#include <nlohmann/json.hpp>

#include "rtmp_base.h"

namespace rtsim {

namespace {

void append_hex(std::string &out, uint8_t byte) {
    char buf[RTMP_HEX_ESCAPE_LEN];
    out.append(buf, rtmp_hex_escape(byte, buf));
}

} // namespace

std::string escape_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = rtmp_utf8_seq(reinterpret_cast<const unsigned char *>(text.data()) + i,
                                 text.size() - i, &cp);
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
