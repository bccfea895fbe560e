/*
 * What a fuzz target uses to state an invariant. Unlike assert() it stays on
 * in every build type, and it aborts, which libFuzzer records as a crash with
 * the input that caused it.
 */
#ifndef RTMP_FUZZ_CHECK_H
#define RTMP_FUZZ_CHECK_H

#include <endian.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);      \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* Little-endian words as the records carry them, from any alignment. The
 * targets judge the wire code's results, so their checks must not share its
 * byte-by-byte readers: these go through the C library's byte-order
 * conversion instead. */
inline uint32_t fuzz_get_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return le32toh(v);
}

inline void fuzz_put_u32(uint8_t *p, uint32_t v) {
    const uint32_t le = htole32(v);
    std::memcpy(p, &le, sizeof le);
}

#endif /* RTMP_FUZZ_CHECK_H */
