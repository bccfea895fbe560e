/*
 * What the benchmarks and the soak read about a process from /proc: its
 * memory, its threads' CPU and run-queue time, its descriptors. One reader
 * each, so every figure of the reports means the same thing.
 */
#ifndef RTMP_BENCH_PROCSTAT_H
#define RTMP_BENCH_PROCSTAT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace procstat {

/* /proc/PID/status, in KiB; 0 where a line is missing. */
struct Mem {
    long rss = 0, hwm = 0, anon = 0, file = 0, shmem = 0;
};
Mem mem(pid_t pid);

/* One `key:` line of /proc/PID/status (e.g. "VmRSS") in KiB, or -1. `proc`
 * is "/proc/PID" or "/proc/self". */
long status_kib(const std::string &proc, const char *key);

/* A thread's time on a CPU and runnable but waiting for one
 * (/proc/PID/task/TID/schedstat), in ms. */
struct Sched {
    double run_ms = 0;
    double wait_ms = 0;
};
Sched sched(pid_t pid, pid_t tid);

/* The CPU a thread last ran on (field 39 of /proc/PID/task/TID/stat), or -1. */
int last_cpu(pid_t pid, pid_t tid);

/* All of a process's threads: CPU time and context switches so far. */
struct Cpu {
    uint64_t cpu_ns = 0;
    uint64_t switches = 0;
    int threads = 0;
};
Cpu cpu(pid_t pid);

} // namespace procstat

#endif /* RTMP_BENCH_PROCSTAT_H */
