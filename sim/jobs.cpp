/*
 * How many services `rtsim scan` runs at once when -j is not given, and how
 * many memory allows at all.
 *
 * A service kept for several pictures spends most of each asleep: after
 * every completion notice its loop sleeps one poll period (P = 500 ms)
 * before it looks again, against a scan S of a few tens of milliseconds. To
 * keep C CPUs busy that way takes C x (P + S) / S services (about 280 on 16
 * CPUs), each with its own memory: the memory, not the CPUs, would bound the
 * batch. So every picture gets a fresh service instead (scan_images): its
 * start-up costs a few milliseconds of CPU, and its first look, straight
 * after its readiness notice, serves the request with no sleep at all. A
 * picture then costs a worker only CPU work (decoding the picture, starting
 * the service, the scan) with short waits between (the hand-overs of the
 * start-up and of each RPC), and twice the CPUs keep every CPU busy through
 * those waits. The default is the smallest of that, of the pictures, and of
 * the services a share of the memory can hold, so that a batch leaves the
 * machine usable; more than the available memory can hold is refused.
 */
#include "cli.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace rtsim {
namespace cli {

namespace {

/* The service's poll period: it sleeps this long after every notice. */
constexpr double kPollMs = 500.0;
/* A full-frame scan of a photograph by the service (the corpus's mean is
 * about 22 ms on a 2 GHz Xeon, from 10 to 45 ms). */
constexpr double kScanMs = 25.0;
/* What one service of a batch holds resident at its peak: its rtsim worker
 * with a decoded photograph (about 17 MiB over the corpus; a picture near
 * the 40-megapixel limit takes several times that while it is decoded), the
 * service (about 14 MiB after a scan) and the frame window's pages. */
constexpr long kServiceKiB = 32 * 1024;
/* The default keeps a batch under this, and under half the memory
 * available. */
constexpr long kBudgetKiB = 1536 * 1024;

long mem_available_kib() {
    FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

} // namespace

JobBounds job_bounds(size_t images) {
    JobBounds b;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        b.cpus = std::max(1, CPU_COUNT(&set));
    b.poll_ms = kPollMs;
    b.scan_ms = kScanMs;
    b.kept = long(b.cpus * (b.poll_ms + b.scan_ms) / b.scan_ms);
    b.by_cpu = 2L * b.cpus;
    b.per_service_kib = kServiceKiB;
    b.available_kib = mem_available_kib();
    if (b.available_kib > 0) {
        b.by_memory = std::max(1L, b.available_kib / b.per_service_kib);
        b.by_budget = std::max(1L, std::min(kBudgetKiB, b.available_kib / 2) / b.per_service_kib);
    } else {
        /* No figure to go by: the CPUs alone, and nothing refused. */
        b.by_memory = 1L << 30;
        b.by_budget = b.by_cpu;
    }
    b.jobs = int(std::max<long>(
        1, std::min<long>({long(std::min<size_t>(images, 1u << 20)), b.by_cpu, b.by_budget})));
    return b;
}

} // namespace cli
} // namespace rtsim
