/*
 * What a fuzz target uses to state an invariant. Unlike assert() it stays on
 * in every build type, and it aborts, which libFuzzer records as a crash with
 * the input that caused it.
 */
#ifndef RTMP_FUZZ_CHECK_H
#define RTMP_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);      \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* Little-endian words as the records carry them, from any alignment.
 * Written apart from ipc/host/wire.h's on purpose: the targets judge the
 * wire code's results, so their checks must not share its readers. */
inline uint32_t fuzz_get_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void fuzz_put_u32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

#endif /* RTMP_FUZZ_CHECK_H */
