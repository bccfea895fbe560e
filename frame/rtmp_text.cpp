#include "rtmp_text.h"

#include <string.h>

#include "rtmp_frame.h"

// Longest prefix of at most `max` bytes of s (which has more than `max`
// bytes) that does not end inside a UTF-8 sequence. Only a well-formed lead
// byte with its sequence running past the cut moves the cut back; bytes that
// are not UTF-8 anyway are cut where they stand.
static size_t utf8_cut(const unsigned char *s, size_t max) {
    if ((s[max] & 0xC0) != 0x80)
        return max; // the next character starts at the cut
    size_t lead = max;
    while (lead > 0 && max - lead < 3 && (s[lead] & 0xC0) == 0x80)
        lead--;
    unsigned char c = s[lead];
    size_t seq = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    return (seq != 0 && lead + seq > max) ? lead : max;
}

size_t rtmp_msg_put_text(RtmpMsg *rec, const char *text) {
    // The whole record is zeroed so that neither an earlier symbol's text
    // nor anything else reaches the peer in the bytes behind this one.
    memset(rec, 0, sizeof *rec);

    size_t n = strnlen(text, sizeof rec->msg);
    if (n == sizeof rec->msg)
        n = utf8_cut(reinterpret_cast<const unsigned char *>(text), sizeof rec->msg - 1);
    memcpy(rec->msg, text, n);
    rec->msg[n] = '\0';
    return n;
}

void rtmp_log_text(FILE *out, const char *text) {
    const char *run = text;
    for (const char *p = text;; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\0' && c >= 0x20 && c != 0x7f)
            continue;
        fwrite(run, 1, static_cast<size_t>(p - run), out);
        if (c == '\0')
            return;
        fprintf(out, "\\x%02x", c);
        run = p + 1;
    }
}
