/*
 * The result-record writer and the log escaper on arbitrary texts: whatever a
 * barcode holds, including NULs, control bytes and broken UTF-8.
 *
 * Input: the bytes of a text; a NUL is appended, so the text the writer sees
 * ends at the input's first NUL, or at its end.
 *
 * Invariants of the record: bytes 0-11 zero; the text a prefix of the input's,
 * NUL-terminated within msg, every byte after the NUL zero; all of a text of
 * at most 1023 bytes; for a longer one at most 1023 bytes, and fewer only by
 * dropping a lead byte and its continuation bytes whose sequence would run
 * past the cut, so a valid UTF-8 text is cut at its last character boundary
 * at or below 1023 and stays valid. Invariants of the log form: no byte below
 * 0x20 and no 0x7f, every such byte of the text as \x and two lower-case hex
 * digits, all others as they are, so it reads back to the text.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "rtmp_frame.h"
#include "rtmp_text.h"

namespace {

constexpr size_t kMaxText = RTMP_MSG_TEXT_SIZE - 1;

/* Length of the well-formed UTF-8 sequence at s[0..n) (RFC 3629: no overlong
 * forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
 * Written here again on purpose, by the ranges of the second byte rather than
 * by decoding as rtmp_base does: an oracle must not share the code it judges. */
size_t utf8_seq(const unsigned char *s, size_t n) {
    if (n == 0)
        return 0;
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; /* allowed range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

bool utf8_valid(const unsigned char *s, size_t n) {
    for (size_t i = 0; i < n;) {
        size_t k = utf8_seq(s + i, n - i);
        if (k == 0)
            return false;
        i += k;
    }
    return true;
}

/* How many bytes a lead byte announces, by its bit pattern alone; 0 for a
 * byte that leads no multi-byte sequence. */
size_t lead_length(unsigned char c) {
    return (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
}

void check_record(const unsigned char *text, size_t len) {
    RtmpMsg rec;
    std::memset(&rec, 0xa5, sizeof rec); /* what an earlier symbol left */
    const size_t n = rtmp_msg_put_text(&rec, reinterpret_cast<const char *>(text));

    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&rec);
    for (size_t i = 0; i < 12; i++)
        FUZZ_CHECK(raw[i] == 0);
    FUZZ_CHECK(n <= kMaxText);
    FUZZ_CHECK(std::memcmp(rec.msg, text, n) == 0);
    for (size_t i = n; i < sizeof rec.msg; i++)
        FUZZ_CHECK(rec.msg[i] == 0);

    if (len <= kMaxText) {
        FUZZ_CHECK(n == len);
        return;
    }

    /* Cut: whatever was dropped below 1023 bytes is one lead byte and its
     * continuation bytes, of a sequence too long to end by byte 1023. */
    if (n < kMaxText) {
        const size_t want = lead_length(text[n]);
        FUZZ_CHECK(want != 0 && n + want > kMaxText);
        for (size_t i = n + 1; i <= kMaxText; i++)
            FUZZ_CHECK((text[i] & 0xC0) == 0x80);
    }
    /* No well-formed sequence runs across the cut. */
    for (size_t p = n >= 3 ? n - 3 : 0; p < n; p++) {
        size_t k = utf8_seq(text + p, len - p);
        FUZZ_CHECK(k == 0 || p + k <= n);
    }
    /* Where the text is valid UTF-8 through byte 1023, the cut is its last
     * character boundary at or below 1023, and what was sent is valid. */
    size_t boundary = 0, last_fit = 0;
    while (boundary <= kMaxText) {
        size_t k = utf8_seq(text + boundary, len - boundary);
        if (k == 0)
            break;
        boundary += k;
        if (boundary <= kMaxText)
            last_fit = boundary;
    }
    if (boundary > kMaxText) {
        FUZZ_CHECK(n == last_fit);
        FUZZ_CHECK(utf8_valid(reinterpret_cast<const unsigned char *>(rec.msg), n));
    }
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void check_log(const unsigned char *text, size_t len) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    FUZZ_CHECK(out != nullptr);
    rtmp_log_text(out, reinterpret_cast<const char *>(text));
    FUZZ_CHECK(std::fclose(out) == 0);
    const unsigned char *log = reinterpret_cast<const unsigned char *>(buf);

    std::string want;
    bool ambiguous = false; /* the text itself holds what looks like an escape */
    for (size_t i = 0; i < len; i++) {
        if (is_control(text[i])) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", text[i]);
            want += esc;
        } else {
            want += char(text[i]);
        }
        if (text[i] == '\\' && text[i + 1] == 'x') /* text[len] is the NUL */
            ambiguous = true;
    }
    for (size_t i = 0; i < size; i++)
        FUZZ_CHECK(!is_control(log[i]));
    FUZZ_CHECK(size == want.size() && std::memcmp(buf, want.data(), size) == 0);

    /* Reading back: only control bytes are ever escaped. A text that itself
     * contains "\x" could read back differently (a backslash is logged as
     * is); it cannot break a line either way, so only the others are held to
     * an exact round trip. */
    if (!ambiguous) {
        std::string back;
        for (size_t i = 0; i < size;) {
            if (log[i] == '\\' && i + 1 < size && log[i + 1] == 'x') {
                FUZZ_CHECK(i + 3 < size);
                int hi = hex_value(log[i + 2]), lo = hex_value(log[i + 3]);
                FUZZ_CHECK(hi >= 0 && lo >= 0 && is_control(uint8_t(hi * 16 + lo)));
                back += char(hi * 16 + lo);
                i += 4;
            } else {
                back += char(log[i++]);
            }
        }
        FUZZ_CHECK(back.size() == len && std::memcmp(back.data(), text, len) == 0);
    }
    std::free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* Exactly the text and its NUL on the heap: a read past the NUL is caught. */
    unsigned char *text = static_cast<unsigned char *>(std::malloc(size + 1));
    if (size > 0)
        std::memcpy(text, data, size);
    text[size] = '\0';
    const size_t len = std::strlen(reinterpret_cast<const char *>(text));

    check_record(text, len);
    check_log(text, len);
    std::free(text);
    return 0;
}
