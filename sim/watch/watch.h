/*
 * rtsim-watch: the camera's service on a moving picture. Frames of a clip,
 * a raw dump or a live device go onto the emulated sensor at the source's
 * own rate while the real-time side asks for a scan after each completion
 * notice, as on the camera; or every frame is scanned once, time ignored.
 */
#ifndef RTSIM_WATCH_H
#define RTSIM_WATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"
#include "rtsim.h"
#include "video.h"

namespace rtsim {

struct WatchOptions {
    std::string source;
    SourceOptions src;
    Fit fit;
    bool every_frame = false; /* every frame once, time ignored */
    unsigned jobs = 0;        /* services for every_frame; 0: the default */
    double rate = 0;          /* requests per second; 0: after each notice */
    bool all = false;         /* every result with its time and frame */
    bool json = false;        /* one object per pass */
    bool quiet = false;       /* no summary */
    std::string plot;         /* timeline PNG */
    std::string bin;          /* rtmp_client; empty: found as rtsim finds it */
    uint32_t addr = RTMP_SIM_YUV_ADDR;
    bool verbose = false;
    /* A worker of an every-frame run: scans frames index % shards == shard
     * and writes one line per pass for its parent. */
    int shard = -1;
    int shards = 1;
};

/* One pass of the service: the frame it copied and what it relayed. */
struct Pass {
    double t = 0; /* the frame's time in the source, seconds */
    uint64_t frame = 0;
    std::vector<Symbol> results;
};

/* Runs a whole watch (worker_args: the arguments that make a worker of the
 * same source, for an every-frame run over several services); returns the exit status (0 something
 * was read, 4 nothing was, 1 an error, 128 + signal when interrupted). */
int watch(const WatchOptions &o, const std::vector<std::string> &worker_args);

/* How long a text must go unread, over at least two passes in a row, before
 * reading it again counts as a new sighting (zbarcam's convention: a code
 * that left the view and came back is reported again). */
constexpr double kGoneSeconds = 1.0;

} // namespace rtsim

#endif /* RTSIM_WATCH_H */
