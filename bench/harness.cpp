#include "harness.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_start.h"

namespace harness {

using std::chrono::milliseconds;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void die(const std::string &what) {
    throw Failure(what);
}

std::string self_exe() {
    char buf[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("cannot find this executable");
    buf[n] = '\0';
    return buf;
}

json mem_json(const procstat::Mem &m) {
    return {{"rss_kb", m.rss},
            {"hwm_kb", m.hwm},
            {"anon_kb", m.anon},
            {"file_kb", m.file},
            {"shmem_kb", m.shmem}};
}

void TimedLines::attach(rtsim::Service &svc) {
    svc.on_line([this](const std::string &l, bool is_err) {
        if (is_err)
            return;
        // The time is taken before the lock, so waiting for a reader of the list does not make the
        // line look later.
        auto now = Clock::now();
        std::lock_guard<std::mutex> lk(mu);
        lines.emplace_back(now, l);
    });
}

bool TimedLines::nth(const std::string &prefix, size_t n, Clock::time_point &at) {
    std::lock_guard<std::mutex> lk(mu);
    size_t seen = 0;
    // The count rises only on a matching line, and `at` is left untouched when fewer than n match.
    for (auto &p : lines)
        if (p.second.compare(0, prefix.size(), prefix) == 0 && ++seen == n) {
            at = p.first;
            return true;
        }
    return false;
}

size_t cmd_count(const rtsim::Peer &peer, int32_t cmd) {
    size_t n = 0;
    for (const rtsim::Record &r : peer.records())
        n += r.cmd() == cmd;
    return n;
}

// Gives the clock's epoch when fewer than nth such records exist, so callers first wait for the
// record and then ask for its time.
Clock::time_point nth_cmd_time(const rtsim::Peer &peer, int32_t cmd, size_t nth) {
    size_t n = 0;
    for (const rtsim::Record &r : peer.records())
        if (r.cmd() == cmd && ++n == nth)
            return r.at;
    return Clock::time_point();
}

void wait_ready(Side &s, rtsim::Service &svc) {
    if (!svc.started())
        die("cannot start the service: " + svc.error());
    if (!s.peer.wait_cmd(RTMP_CMD_READY, 1, kStartTimeout))
        die("the service sent no readiness notice");
}

void start_harness(Side &s, rtsim::Service &h) {
    wait_ready(s, h);
    if (!h.wait_line("harness: idle", kStartTimeout, 1))
        die("the harness's loop did not start");
}

void switch_mode(rtsim::Service &h, bool busy, size_t nth) {
    // The mode is a flag, so the signal is sent again while no answer comes:
    // a second one changes nothing.
    const char *line = busy ? "harness: busy" : "harness: idle";
    // Up to 20 tries of one second each, so about 20 seconds pass before giving up. `nth` counts
    // lines of this mode since the child started, which keeps an older answer from passing for the
    // new one.
    for (int i = 0; i < 20; i++) {
        h.kill_now(busy ? SIGUSR1 : SIGUSR2);
        if (h.wait_line(line, milliseconds(1000), nth))
            return;
        if (!h.running()) {
            for (const std::string &l : h.err_lines())
                std::fprintf(stderr, "harness: %s\n", l.c_str());
            die("the harness ended");
        }
    }
    // Where it is stuck: its last lines and what its threads wait in.
    std::vector<std::string> out = h.lines();
    // The size test keeps the unsigned subtraction from wrapping: 7 lines start at index 2, 3
    // lines at index 0.
    for (size_t i = out.size() > 5 ? out.size() - 5 : 0; i < out.size(); i++)
        std::fprintf(stderr, "harness stdout: %s\n", out[i].c_str());
    for (const std::string &l : h.err_lines())
        std::fprintf(stderr, "harness stderr: %s\n", l.c_str());
    std::string cmd = "for t in /proc/" + std::to_string(h.pid()) +
                      "/task/*; do echo \"$t $(cat $t/wchan) $(cut -d' ' -f3 $t/stat)\"; done >&2";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot read the harness's threads\n");
    die(busy ? "the harness did not get busy" : "the harness did not get idle");
}

/* ---- the child: the service's code with its loop sleep switchable -------- */

namespace {

std::atomic<int> g_busy{0};
std::atomic<unsigned> g_heap_asked{0};

void on_mode_signal(int sig) {
    // Only a lock-free store happens here; printing is left to the loop because stdio must not be
    // used in a signal handler.
    g_busy.store(sig == SIGUSR1 ? 1 : 0);
}

void on_heap_signal(int) {
    g_heap_asked.fetch_add(1);
}

/* What malloc holds for the process, summed over every arena: in use
 * (uordblks, plus the chunks it mmaps, hblkhd), free but kept (fordblks), the
 * part of that at the top of the main heap (keepcost) and what the arenas
 * took from the kernel (arena). Only the bytes in use can grow by a leak;
 * the rest is the allocator's high-water mark. */
void print_heap() {
    // Whether a freed small chunk stays counted in use: it does when the
    // per-thread cache takes it (the cache has room for it, as malloc just
    // took one out or found none), it does not when it goes back to a bin.
    void *volatile probe = std::malloc(200); // volatile: the pair stays in the program
    bool got = probe != nullptr;
    size_t held = mallinfo2().uordblks;
    std::free(probe);
    bool cache = got && mallinfo2().uordblks == held;
    struct mallinfo2 mi = mallinfo2();
    std::printf("%s{\"in_use_b\":%zu,\"mmapped_b\":%zu,\"free_b\":%zu,\"top_b\":%zu,"
                "\"arena_b\":%zu,\"tcache\":%s}\n",
                kHeapLine, mi.uordblks, mi.hblkhd, mi.fordblks, mi.keepcost, mi.arena,
                cache ? "true" : "false");
    std::printf("%s\n", kHeapDone);
}

} // namespace

int harness_main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_mode_signal;
    sa.sa_flags = SA_RESTART; /* the service's own calls must not see EINTR */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sa.sa_handler = on_heap_signal;
    sigaction(kHeapSignal, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, kHeapSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    // Start-up as rtmp_client's main does it.
    std::puts("Rtmp Client Start ......");
    if (rtmp_start() < 0) {
        std::puts("ZEM Rtmp Client Init error!");
        return 1;
    }

    uint32_t last_seen = 0;
    int shown = -1;
    unsigned heap_told = 0;
    for (;;) {
        // Between passes, never inside one: malloc's figures as a pass left them.
        unsigned asked = g_heap_asked.load();
        if (asked != heap_told) {
            print_heap();
            heap_told = asked;
        }
        int busy = g_busy.load();
        if (busy != shown) {
            std::printf("harness: %s\n", busy ? "busy" : "idle");
            shown = busy;
        }
        if (!busy) {
            usleep(RTMP_POLL_PERIOD_US); // a mode signal cuts this short
            continue;
        }
        // The command loop's pass, without the 500 ms sleep between looks.
        if (!rtmp_cmd_poll(&last_seen))
            usleep(200);
    }
}

namespace {

size_t heap_lines(const std::vector<std::string> &out, std::string *last) {
    size_t n = 0;
    for (const std::string &l : out)
        if (l.rfind(kHeapLine, 0) == 0) {
            n++;
            if (last)
                *last = l.substr(std::strlen(kHeapLine));
        }
    return n;
}

} // namespace

json heap_json(rtsim::Service &h) {
    // A report asked for now is the next one; one sent again while the last
    // is still pending is folded into it, and a late extra answer is skipped
    // by the next call, which counts what came before it.
    size_t nth = heap_lines(h.lines(), nullptr) + 1;
    for (int i = 0; i < 20; i++) {
        h.kill_now(kHeapSignal);
        if (h.wait_line(kHeapDone, std::chrono::milliseconds(1000), nth)) {
            std::string last;
            heap_lines(h.lines(), &last);
            json j = json::parse(last, nullptr, false);
            if (j.is_discarded() || !j.is_object())
                die("the harness's heap report is not JSON: " + last);
            return j;
        }
        if (!h.running())
            die("the harness ended");
    }
    die("the harness did not report its heap");
}

/* ---- the child without malloc's per-thread cache ------------------------- */

namespace {
constexpr const char *kNoCache = "glibc.malloc.tcache_count=0";
}

void exact_heap_exec(char **argv) {
    const char *env = std::getenv("GLIBC_TUNABLES");
    const std::string had = env != nullptr ? env : "";
    if (had.find(kNoCache) != std::string::npos)
        return; // this is the process started again: go on
    std::string tunables = had.empty() ? kNoCache : had + ":" + kNoCache;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    ::execv("/proc/self/exe", argv);
    // Under user-mode emulation the kernel cannot start this program again
    // by itself: go on with the cache, which every heap report then shows.
    if (env != nullptr)
        ::setenv("GLIBC_TUNABLES", had.c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

/* ---- the child: zbar alone, for its working memory ----------------------- */

int zbar_only_main(int reps, const std::vector<std::string> &paths) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<uint8_t *> planes;
    for (const std::string &path : paths) {
        uint8_t *p = static_cast<uint8_t *>(std::malloc(RTMP_YUV_SIZE));
        FILE *f = std::fopen(path.c_str(), "rb");
        // A file shorter than a full plane is an error too, so no scan runs on a partly filled
        // buffer.
        if (!p || !f || std::fread(p, 1, RTMP_YUV_SIZE, f) != RTMP_YUV_SIZE)
            die("cannot read " + path);
        std::fclose(f);
        planes.push_back(p);
    }
    zbar::zbar_image_scanner_t *sc = rtmp_scanner_make();
    // Read after the planes are loaded and the scanner is made, so both count in the two readings
    // and their difference comes from the scans.
    std::printf("before %s\n", mem_json(procstat::mem(getpid())).dump().c_str());
    for (int r = 0; r < reps; r++) {
        for (uint8_t *p : planes) {
            zbar::zbar_image_t *img = rtmp_y800_image(p);
            zbar::zbar_scan_image(sc, img);
            zbar::zbar_image_destroy(img);
        }
    }
    std::printf("after %s\n", mem_json(procstat::mem(getpid())).dump().c_str());
    // Printed last, so a parent that has seen it already has both memory lines.
    std::printf("done\n");
    for (;;)
        pause();
}

} // namespace harness
