/*
 * What every process-level measurement of rtmp_bench_system shares: the
 * simulated real-time side (this process), the lines a service writes, the
 * child modes this program runs in, and failure.
 *
 * "Scans back to back" cannot happen in rtmp_client, which sleeps 500 ms
 * after every look, so for those figures this program starts itself as a
 * child (--harness) that runs the service's own start-up, service procedure,
 * command loop pass and scan (rtmp_core) with the sleep left out while it is
 * told to be busy (SIGUSR1) and only sleeping while idle (SIGUSR2). A second
 * child mode (--zbar-only) scans with zbar alone, for its working memory.
 */
#ifndef RTMP_BENCH_HARNESS_H
#define RTMP_BENCH_HARNESS_H

#include <signal.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames.h"
#include "procstat.h"
#include "rtsim.h"

namespace harness {

using Clock = rtsim::Clock;
using json = nlohmann::json;

constexpr uint32_t kYuvAddr = RTMP_SIM_YUV_ADDR;
constexpr std::chrono::milliseconds kStartTimeout(10000);
constexpr std::chrono::milliseconds kScanTimeout(20000);

double ms_between(Clock::time_point a, Clock::time_point b);

/* Unwinds to main, so that every child is killed and every rendezvous
 * directory removed on the way out. */
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string &what);

/* The shared real-time side: one rendezvous directory, one Peer (one per
 * process), the emulated physical memory. Services come and go in it. */
struct Side {
    rtsim::RendezvousDir dir;
    rtsim::Peer peer{rtsim::PeerConfig{kYuvAddr, 1, true}};
    rtsim::PhysMem mem{dir.path(), kYuvAddr};
    std::vector<benchframes::Frame> frames;
};

/* Every standard-output line a service writes, with the time it reached us. */
struct TimedLines {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    void attach(rtsim::Service &svc);
    /* Time of the n-th (1-based) line starting with `prefix`. */
    bool nth(const std::string &prefix, size_t n, Clock::time_point &at);
};

size_t cmd_count(const rtsim::Peer &peer, int32_t cmd);
Clock::time_point nth_cmd_time(const rtsim::Peer &peer, int32_t cmd, size_t nth);

/* Waits for a service's readiness notice. */
void wait_ready(Side &s, rtsim::Service &svc);

/* Starts this program as the harness child and waits for its readiness
 * notice and its loop's first line (it starts idle), so that every mode
 * change after this is counted. */
void start_harness(Side &s, rtsim::Service &h);

/* Tells the harness to be busy or idle and waits for it to say so (its nth
 * line of that kind); dies with what the harness was doing if it never does. */
void switch_mode(rtsim::Service &h, bool busy, size_t nth);

/* This executable, for the child modes. */
std::string self_exe();

json mem_json(const procstat::Mem &m);

/* The harness child writes malloc's figures (mallinfo2, every arena) between
 * two passes when sent this signal: a line kHeapLine + JSON, then kHeapDone.
 * heap_json asks for a report and returns its figures. */
const int kHeapSignal = SIGURG;
constexpr const char *kHeapLine = "harness heap: ";
constexpr const char *kHeapDone = "harness: heap told";
json heap_json(rtsim::Service &h);

/* The harness child for exact bytes in use (--harness --exact-heap): glibc
 * keeps up to seven freed chunks of each small size per thread (the tcache)
 * and mallinfo2 counts them as in use, so with the cache on the figure creeps
 * up by up to a few hundred KiB as more sizes get cached, leak or not. This
 * starts the process again (same pid, same streams) with the cache switched
 * off; where that fails (user-mode emulation) it returns and the child runs
 * with the cache, which its heap reports say ("tcache": true). */
void exact_heap_exec(char **argv);

/* The child modes: argv[1] is --harness or --zbar-only. */
int harness_main();
int zbar_only_main(int reps, const std::vector<std::string> &planes);

} // namespace harness

#endif /* RTMP_BENCH_HARNESS_H */
