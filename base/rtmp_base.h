/*
 * The text primitives every part of the tree shares: the service and its
 * frame source (on the camera too), the stand-in RPC library, the log line
 * cutter and the simulator. Plain functions over the caller's memory: they
 * allocate nothing, keep no state and never read past the lengths given, so
 * the service may call them on every scan and the stand-in from any thread.
 */
#ifndef RTMP_BASE_H
#define RTMP_BASE_H

#include <stddef.h>
#include <stdint.h>

/* Writes all `n` bytes at `p` to `fd`, again after a signal (EINTR) and after
 * a short write. 0, or -1 when a write fails or writes nothing (errno from
 * the write, or unchanged when it returned 0). */
int rtmp_write_all(int fd, const void *p, size_t n);

/* The bytes no log line carries as they are: below 0x20, and 0x7f. */
static inline int rtmp_is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

/* The length of one byte's escape, \xHH. */
#define RTMP_HEX_ESCAPE_LEN 4

/* Writes `c` as \x and two lower-case hex digits into out[0..3] (no NUL).
 * Returns RTMP_HEX_ESCAPE_LEN. */
size_t rtmp_hex_escape(unsigned char c, char *out);

/* Copies s[0..n) into out with every control byte (rtmp_is_control) as \xHH,
 * the others as they are. `out` must hold RTMP_HEX_ESCAPE_LEN * n bytes;
 * returns how many it wrote (no NUL). */
size_t rtmp_escape_controls(const char *s, size_t n, char *out);

/* How many bytes a UTF-8 lead byte announces by its bit pattern alone (2, 3
 * or 4); 0 for an ASCII byte, a continuation byte, or a byte that leads
 * nothing (0xF8..0xFF). */
static inline size_t rtmp_utf8_lead_len(unsigned char c) {
    return (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
}

/* Where to cut a text of which s[0..max) is kept and more follows: at max,
 * unless that splits a UTF-8 sequence whose lead byte lies in s[0..max); then
 * before that lead byte. When the byte behind the cut is known (avail > max,
 * s[max] readable) and does not continue the sequence, the sequence is broken
 * anyway and the cut stays at max; with avail == max the next byte is taken
 * to continue it. Bytes that are not UTF-8 are cut where they stand, so the
 * cut moves back by at most 3 bytes. */
size_t rtmp_utf8_cut(const unsigned char *s, size_t max, size_t avail);

/* The length of the well-formed UTF-8 sequence at s[0..n) (no overlong forms,
 * no surrogates, nothing above U+10FFFF), with its code point in *cp; 0 when
 * there is none (n == 0 included). */
size_t rtmp_utf8_seq(const unsigned char *s, size_t n, uint32_t *cp);

/* Whether a file or directory owned by `owner` with mode bits `mode` is one
 * that only a process of effective uid `euid` controls: owned by it, and
 * group and others may not write it. 0 when it is; -1 with the reason, as
 * every refusal line of the tree says it ("owned by uid 1000, not by uid 0",
 * "group or others may write it (mode 0777)"), written into why[0..len). */
int rtmp_owner_check(unsigned owner, unsigned mode, unsigned euid, char *why, size_t len);

#endif /* RTMP_BASE_H */
