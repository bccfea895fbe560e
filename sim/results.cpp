/*
 * Results of a scan read from the service's log and from a -j worker's line.
 * Both are input from outside this process (the log is a file rtsim reads,
 * the worker's line comes through a pipe): parsed with bounds checks, and
 * nothing in them is trusted to be well formed.
 */
#include "results.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace rtsim {

using json = nlohmann::ordered_json;

namespace {

/* The service's log lines that go with one pass over the frame: the scan
 * line, then per symbol "decoded TYPE symbol "TEXT"" and "rtm_data.msg:TEXT"
 * (both texts escaped alike). */
const char kPassLine[] = "Rtmp client recieve cmd = ";
const char kScanLine[] = "zbar_scan_image n = ";
const char kDecodedLine[] = "decoded ";
const char kSymbolMark[] = " symbol \"";
const char kMsgLine[] = "rtm_data.msg:";

bool starts_with(const std::string &s, const char *p) {
    return s.compare(0, std::strlen(p), p) == 0;
}

} // namespace

std::string hex_encode(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    h.reserve(s.size() * 2);
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

bool hex_decode(const std::string &h, std::string &s) {
    if (h.size() % 2)
        return false;
    s.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int a = v(h[i]), b = v(h[i + 1]);
        if (a < 0 || b < 0)
            return false;
        s += char(a << 4 | b);
    }
    return true;
}

std::string json_line(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_pass_start(const std::string &line) {
    return starts_with(line, kPassLine);
}

size_t match_pass(const std::vector<std::string> &lines, size_t from, std::vector<Symbol> &syms) {
    size_t found = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (!starts_with(lines[i], kScanLine))
            continue;
        /* Only a pass of as many symbols as records arrived. */
        const char *n_at = lines[i].c_str() + std::strlen(kScanLine);
        char *end = nullptr;
        const long n = std::strtol(n_at, &end, 10);
        if (end == n_at || n < 0 || size_t(n) != syms.size())
            continue;
        std::vector<std::pair<std::string, std::string>> logged; /* type, text */
        size_t j = i + 1;
        std::string pending_type, pending_text;
        bool have_decoded = false;
        for (; j < lines.size() && logged.size() < syms.size(); ++j) {
            const std::string &l = lines[j];
            if (starts_with(l, kScanLine))
                break;
            if (starts_with(l, kDecodedLine)) {
                const size_t mark = l.find(kSymbolMark);
                if (mark == std::string::npos || l.size() < mark + std::strlen(kSymbolMark) + 1)
                    continue;
                pending_type =
                    l.substr(std::strlen(kDecodedLine), mark - std::strlen(kDecodedLine));
                const size_t t0 = mark + std::strlen(kSymbolMark);
                pending_text = l.substr(t0, l.size() - t0 - 1); /* without the closing quote */
                have_decoded = true;
            } else if (starts_with(l, kMsgLine) && have_decoded) {
                logged.emplace_back(pending_type, pending_text);
                const std::string sent = l.substr(std::strlen(kMsgLine));
                logged.back().second = pending_text == sent ? std::string() : "cut";
                have_decoded = false;
            }
        }
        if (logged.size() == syms.size()) {
            for (size_t k = 0; k < syms.size(); ++k) {
                syms[k].type = logged[k].first;
                syms[k].truncated = !logged[k].second.empty();
            }
            found = j;
        }
    }
    return found;
}

std::string worker_line(const ImageResult &r, size_t index) {
    json j = {{"i", index}, {"ms", r.ms}};
    if (!r.error.empty())
        j["error"] = hex_encode(r.error);
    if (!r.fitting.empty())
        j["fitting"] = hex_encode(r.fitting);
    json syms = json::array();
    for (const Symbol &s : r.symbols) {
        json one = {
            {"type", hex_encode(s.type)}, {"hex", hex_encode(s.text)}, {"truncated", s.truncated}};
        if (s.attrs_known)
            one["attrs"] = {s.quality, hex_encode(s.orientation), hex_encode(s.modifiers),
                            hex_encode(s.configs)};
        syms.push_back(std::move(one));
    }
    j["results"] = std::move(syms);
    return json_line(j);
}

/* Parses a worker's line; false for anything else (a worker is our own
 * binary, but its output still goes through a bounds-checked parser). */
bool parse_worker_line(const std::string &line, size_t count, size_t &index, ImageResult &r) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("i") || !j["i"].is_number_unsigned())
        return false;
    index = j["i"].get<size_t>();
    if (index >= count)
        return false;
    if (j.contains("ms") && j["ms"].is_number())
        r.ms = j["ms"].get<double>();
    if (j.contains("error") && (!j["error"].is_string() || !hex_decode(j["error"], r.error)))
        return false;
    if (j.contains("fitting") &&
        (!j["fitting"].is_string() || !hex_decode(j["fitting"], r.fitting)))
        return false;
    if (!j.contains("results") || !j["results"].is_array())
        return false;
    for (const json &s : j["results"]) {
        Symbol sym;
        if (!s.is_object() || !s.contains("type") || !s["type"].is_string() || !s.contains("hex") ||
            !s["hex"].is_string() || !hex_decode(s["type"], sym.type) ||
            !hex_decode(s["hex"], sym.text))
            return false;
        sym.truncated =
            s.contains("truncated") && s["truncated"].is_boolean() && s["truncated"].get<bool>();
        if (s.contains("attrs")) {
            const json &a = s["attrs"];
            if (!a.is_array() || a.size() != 4 || !a[0].is_number_integer() || !a[1].is_string() ||
                !a[2].is_string() || !a[3].is_string() || !hex_decode(a[1], sym.orientation) ||
                !hex_decode(a[2], sym.modifiers) || !hex_decode(a[3], sym.configs))
                return false;
            sym.quality = a[0].get<int>();
            sym.attrs_known = true;
        }
        r.symbols.push_back(std::move(sym));
    }
    return true;
}

} // namespace rtsim
