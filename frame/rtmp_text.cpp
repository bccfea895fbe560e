#include "rtmp_text.h"

#include <string.h>

#include "rtmp_base.h"
#include "rtmp_frame.h"

size_t rtmp_msg_put_text(RtmpMsg *rec, const char *text) {
    // The whole record is zeroed so that neither an earlier symbol's text
    // nor anything else reaches the peer in the bytes behind this one.
    memset(rec, 0, sizeof *rec);

    size_t n = strnlen(text, sizeof rec->msg);
    if (n == sizeof rec->msg)
        // Longest prefix of at most 1023 bytes that does not end inside a
        // UTF-8 sequence; the byte behind the cut is known (the 1024th).
        n = rtmp_utf8_cut(reinterpret_cast<const unsigned char *>(text), sizeof rec->msg - 1,
                          sizeof rec->msg);
    memcpy(rec->msg, text, n);
    rec->msg[n] = '\0';
    return n;
}

void rtmp_log_text(FILE *out, const char *text) {
    const char *run = text;
    for (const char *p = text;; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\0' && !rtmp_is_control(c))
            continue;
        fwrite(run, 1, static_cast<size_t>(p - run), out);
        if (c == '\0')
            return;
        char esc[RTMP_HEX_ESCAPE_LEN];
        fwrite(esc, 1, rtmp_hex_escape(c, esc), out);
        run = p + 1;
    }
}
