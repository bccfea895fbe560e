/*
 * The process-level measurements of rtmp_bench_system, one file each. Each
 * returns its part of the JSON document bench/report/report.py reads.
 *
 *   completion  request to completion notice through the real rtmp_client
 *               (measure_completion.cpp)
 *   reply       reply time of the service procedure, idle and while scans
 *               run back to back (measure_reply.cpp)
 *   memory      resident memory of rtmp_client, of the service code after
 *               many scans, and of zbar alone (measure_memory.cpp)
 *   idle        CPU time and wake-ups of an idle rtmp_client
 *               (measure_idle.cpp)
 */
#ifndef RTMP_BENCH_MEASUREMENTS_H
#define RTMP_BENCH_MEASUREMENTS_H

#include "harness.h"

namespace measure {

/* rtmp_client's memory as the completion figures leave it, for the memory
 * figures (one run of the real service serves both). */
struct ClientMem {
    procstat::Mem start, after;
    size_t scans = 0;
};

/* `uniform` requests per frame at a random phase of the poll loop, `b2b`
 * sent right after the previous completion notice; `cpu` >= 0 holds the
 * service on that CPU. */
harness::json completion(harness::Side &s, int uniform, int b2b, int cpu, ClientMem &client);

/* `rounds` of idle and busy phases of `phase_seconds` each. */
harness::json reply(harness::Side &s, double phase_seconds, int rounds);

/* `scans` back to back through the service's code; `client` from above. */
harness::json memory(harness::Side &s, int scans, const ClientMem &client);

/* An idle rtmp_client watched for `seconds`. */
harness::json idle(harness::Side &s, double seconds);

} // namespace measure

#endif /* RTMP_BENCH_MEASUREMENTS_H */
