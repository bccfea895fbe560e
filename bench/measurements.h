/*
 * The process-level measurements of rtmp_bench_system, one file each. Each
 * returns its part of the JSON document bench/report/report.py reads.
 *
 *   completion  request to completion notice through the real rtmp_client
 *               (measure_completion.cpp)
 *   reply       reply time of the service procedure, idle and while scans
 *               run back to back (measure_reply.cpp)
 *   memory      resident memory of rtmp_client, of the service code after
 *               many scans, and of zbar alone; the service code's bytes in
 *               use, as malloc counts them (measure_memory.cpp)
 *   idle        CPU time and wake-ups of an idle rtmp_client
 *               (measure_idle.cpp)
 */
#ifndef RTMP_BENCH_MEASUREMENTS_H
#define RTMP_BENCH_MEASUREMENTS_H

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "rtmp_cmd_box.h"

namespace measure {

/* rtmp_client's memory as the completion figures leave it, for the memory
 * figures (one run of the real service serves both). */
struct ClientMem {
    procstat::Mem start, after;
    size_t scans = 0;
};

/* A frame's pass in this process, timed beside each request. */
using InProcessPass = std::function<void(const benchframes::Frame &)>;

/* The service's pass as rtmp_scan_frame and the notice make it: the copy,
 * the scan with a scanner configured as the service's, one relay per symbol
 * and one for the notice (as records of kProbeCmd). */
InProcessPass service_pass();

/* The command of the in-process pass's relays: no service sends it. */
constexpr int32_t kProbeCmd = 0x50524f42;

struct CompletionRun {
    int uniform = 25; /* requests per frame at a random phase of the poll loop */
    int b2b = 6;      /* ... sent right after the previous completion notice */
    int cpu = -1;     /* >= 0: the service held on that CPU */
    double poll_ms = RTMP_POLL_PERIOD_US / 1000.0;
    std::string binary;            /* the service; empty: rtmp_client */
    std::vector<std::string> args; /* its arguments */
    /* A program (and arguments) writing "clock NS" lines of the steady
     * clock, sleeping between them (line_clock_main): the path of a line
     * through the pipe. Empty: taken as zero. */
    std::vector<std::string> line_clock;
    InProcessPass pass; /* empty: service_pass() */
};

harness::json completion(harness::Side &s, const CompletionRun &run, ClientMem &client);

/* The child behind CompletionRun::line_clock: `lines` lines, `gap_ms` apart. */
int line_clock_main(int lines, int gap_ms);

/* A service of known timing, for testing the completion measurement: it
 * speaks the service's protocol and writes its loop's lines, sleeps exactly
 * `poll_ms` after each notice (an absolute deadline), works exactly
 * `work_ms` (busy, by the clock) per request and relays `results` records;
 * per request it appends its own steady-clock times to `stamps`, before
 * it sends the notice: "arrival look notice" in ns (the request's arrival
 * in its procedure, the look, the start of the notice's call). */
int stub_service_main(double poll_ms, double work_ms, int results, const std::string &stamps);

/* `rounds` of idle and busy phases of `phase_seconds` each. */
harness::json reply(harness::Side &s, double phase_seconds, int rounds);

/* `scans` back to back through the service's code; `client` from above. */
harness::json memory(harness::Side &s, int scans, const ClientMem &client);

/* An idle rtmp_client watched for `seconds`. */
harness::json idle(harness::Side &s, double seconds);

} // namespace measure

#endif /* RTMP_BENCH_MEASUREMENTS_H */
