/*
 * The frames every benchmark runs on, drawn at run time by the real encoders
 * of the test fixtures, so both benchmark programs (and zbarimg) see the same
 * bytes.
 */
#ifndef RTMP_BENCH_FRAMES_H
#define RTMP_BENCH_FRAMES_H

#include <string>
#include <vector>

#include "fixtures.h"

namespace benchframes {

struct Frame {
    std::string name;      /* short key: blank, qr, mixed8, texture */
    std::string label;     /* what a reader of the report sees */
    size_t codes = 0;      /* codes drawn into it */
    size_t decoded = 0;    /* symbols zbar finds in it, configured as the service */
    fixtures::Plane plane; /* 1920x1080 luma */
};

/* blank: white; qr: one QR code (a 31-byte URL, 4-pixel modules) centred on
 * white; mixed8: four QR and four linear codes, each with its quiet zone, on
 * a noisy textured background; texture: the same kind of background with no
 * code at all. */
std::vector<Frame> make_frames();

} // namespace benchframes

#endif /* RTMP_BENCH_FRAMES_H */
