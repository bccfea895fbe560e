/*
 * Reads procfs text afresh on each call and keeps no state between calls. The memory figures go
 * through one key lookup in the status file, while the thread figures come from the per-task
 * files. Whatever cannot be opened or parsed leaves the result at its default or at -1, so callers
 * get no separate error.
 */
#include "procstat.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace procstat {

namespace {

std::string task_path(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

} // namespace

long status_kib(const std::string &proc, const char *key) {
    FILE *f = std::fopen((proc + "/status").c_str(), "re");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            v = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return v;
}

Mem mem(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto kib = [&](const char *key) {
        long v = status_kib(proc, key);
        return v < 0 ? 0 : v;
    };
    Mem m;
    m.rss = kib("VmRSS");
    m.hwm = kib("VmHWM");
    m.anon = kib("RssAnon");
    m.file = kib("RssFile");
    m.shmem = kib("RssShmem");
    return m;
}

Sched sched(pid_t pid, pid_t tid) {
    Sched t;
    std::ifstream in(task_path(pid, tid) + "/schedstat");
    uint64_t run = 0, wait = 0;
    // Both numbers are nanoseconds and must parse, else both times stay 0.
    if (in >> run >> wait) {
        t.run_ms = double(run) / 1e6;
        t.wait_ms = double(wait) / 1e6;
    }
    return t;
}

int last_cpu(pid_t pid, pid_t tid) {
    std::ifstream in(task_path(pid, tid) + "/stat");
    std::string line;
    std::getline(in, line);
    // Searching from the end also copes with a ')' inside the name.
    size_t close = line.rfind(')'); /* the command name may hold spaces */
    if (close == std::string::npos || close + 2 > line.size())
        return -1;
    // Skipping ") " puts the state, field 3, first, hence the count from 3.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 39 && (rest >> field); i++)
        if (i == 39)
            return std::atoi(field.c_str());
    return -1;
}

// Sums only the threads listed now, so differences between two calls assume that none exited in
// between.
Cpu cpu(pid_t pid) {
    Cpu c;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(base.c_str());
    if (!d)
        return c;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = base + "/" + e->d_name;
        std::ifstream ss(t + "/schedstat");
        uint64_t run = 0;
        if (ss >> run)
            c.cpu_ns += run;
        std::ifstream st(t + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                c.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        c.threads++;
    }
    ::closedir(d);
    return c;
}

} // namespace procstat
