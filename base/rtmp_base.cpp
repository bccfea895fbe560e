/*
 * Writes buffers out whole, escapes control bytes, cuts and decodes UTF-8 and judges file
 * ownership; the cutter and the decoder both size a sequence from its lead byte and share one test
 * for continuation bytes.
 */
#include "rtmp_base.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int rtmp_write_all(int fd, const void *p, size_t n) {
    const char *at = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, at, n);
        if (w < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (w <= 0)
            return -1;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

size_t rtmp_hex_escape(unsigned char c, char *out) {
    static const char hex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 0xf];
    return RTMP_HEX_ESCAPE_LEN;
}

size_t rtmp_escape_controls(const char *s, size_t n, char *out) {
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (rtmp_is_control(c))
            at += rtmp_hex_escape(c, out + at);
        else
            out[at++] = static_cast<char>(c);
    }
    return at;
}

static int is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

size_t rtmp_utf8_cut(const unsigned char *s, size_t max, size_t avail) {
    if (avail > max && !is_continuation(s[max]))
        return max; // the next character starts at the cut
    size_t k = max; // back over at most 3 continuation bytes to the lead
    while (k > 0 && max - k < 3 && is_continuation(s[k - 1]))
        k--;
    // No byte is left that could be a lead, which includes max == 0.
    if (k == 0)
        return max;
    size_t lead = k - 1;
    // With E2 82 kept and max = 2, lead is 0 and 3 > 2, so the cut moves to 0; a complete C3 A9
    // stays whole, as 2 > 2 is false.
    return rtmp_utf8_lead_len(s[lead]) > max - lead ? lead : max;
}

size_t rtmp_utf8_seq(const unsigned char *s, size_t n, uint32_t *cp) {
    if (n == 0)
        return 0;
    const unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len = rtmp_utf8_lead_len(c);
    if (len == 0 || len > n)
        return 0;
    // Indexed by sequence length: C0 80 decodes to 0, below 0x80, and is refused as overlong.
    static const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Keeps the lead's payload bits: mask 0x1f, 0x0f or 0x07 for length 2, 3 or 4.
    uint32_t v = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
        if (!is_continuation(s[k]))
            return 0;
        v = v << 6 | (s[k] & 0x3f);
    }
    if (v < lowest[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return len;
}

int rtmp_owner_check(unsigned owner, unsigned mode, unsigned euid, char *why, size_t len) {
    if (owner != euid) {
        snprintf(why, len, "owned by uid %u, not by uid %u", owner, euid);
        return -1;
    }
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        // The mask drops the file type bits, so 0100666 prints as 0666.
        snprintf(why, len, "group or others may write it (mode %04o)", mode & 07777);
        return -1;
    }
    return 0;
}
