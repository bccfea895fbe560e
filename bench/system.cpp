/*
 * rtmp_bench_system: the figures that need the service in a process of its
 * own, measured from the real-time side (this process, which plays it with
 * the simulator's Peer and emulated physical memory).
 *
 *   completion    request to completion notice through the real rtmp_client:
 *                 requests at a uniformly random phase of its poll loop, and
 *                 requests sent right after the previous completion notice
 *   reply         reply time of the service procedure to a scan request,
 *                 idle and while scans run back to back
 *   memory        resident memory of rtmp_client after start-up and after
 *                 its scans, of the service code after 1,000 scans, and of
 *                 zbar alone on the same frames
 *   asleep        zbar alone on each frame right after half a second asleep,
 *                 and straight after that
 *   idle          CPU time and wake-ups of an idle rtmp_client
 *
 * "Scans back to back" cannot happen in rtmp_client, which sleeps 500 ms
 * after every look, so for those figures this program starts itself as a
 * child (--harness) that runs the service's own start-up, service procedure,
 * command loop pass and scan (rtmp_core) with the sleep left out while it is
 * told to be busy (SIGUSR1) and only sleeping while idle (SIGUSR2).
 *
 * Writes one JSON document (--out) for bench/report.py.
 */
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ambaipc.h"
#include "frames.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"
#include "rtmp_start.h"
#include "rtsim.h"

using std::chrono::duration;
using std::chrono::milliseconds;
using Clock = rtsim::Clock;

namespace {

constexpr uint32_t kYuvAddr = 0x10000000;
constexpr double kPollMs = RTMP_POLL_PERIOD_US / 1000.0;
constexpr milliseconds kStartTimeout(10000);
constexpr milliseconds kScanTimeout(20000);

double ms_between(Clock::time_point a, Clock::time_point b) {
    return duration<double, std::milli>(b - a).count();
}

/* Unwinds to main, so that every child is killed and every rendezvous
 * directory removed on the way out. */
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string &what) {
    throw Failure(what);
}

std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("cannot find this executable");
    buf[n] = '\0';
    return buf;
}

/* ---- the child: the service's code with its loop sleep switchable -------- */

std::atomic<int> g_busy{0};

void on_mode_signal(int sig) {
    g_busy.store(sig == SIGUSR1 ? 1 : 0);
}

int harness_main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_mode_signal;
    sa.sa_flags = SA_RESTART; /* the service's own calls must not see EINTR */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    // Start-up as rtmp_client's main does it.
    std::puts("Rtmp Client Start ......");
    if (rtmp_start() < 0) {
        std::puts("ZEM Rtmp Client Init error!");
        return 1;
    }

    uint32_t last_seen = 0;
    int shown = -1;
    for (;;) {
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

/* ---- the child: zbar alone, for its working memory ----------------------- */

struct ProcMem {
    long rss = 0, hwm = 0, anon = 0, file = 0, shmem = 0; /* kB */
};

ProcMem read_mem(pid_t pid) {
    ProcMem m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long v;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        if (!(ls >> key >> v))
            continue;
        if (key == "VmRSS:")
            m.rss = v;
        else if (key == "VmHWM:")
            m.hwm = v;
        else if (key == "RssAnon:")
            m.anon = v;
        else if (key == "RssFile:")
            m.file = v;
        else if (key == "RssShmem:")
            m.shmem = v;
    }
    return m;
}

std::string mem_json(const ProcMem &m) {
    char b[256];
    std::snprintf(b, sizeof b,
                  "{\"rss_kb\": %ld, \"hwm_kb\": %ld, \"anon_kb\": %ld, \"file_kb\": %ld, "
                  "\"shmem_kb\": %ld}",
                  m.rss, m.hwm, m.anon, m.file, m.shmem);
    return b;
}

/* Reads raw planes named on the command line, then scans each `reps` times
 * with a scanner configured as the service's, printing its memory before and
 * after as JSON lines. */
int zbar_only_main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int reps = std::atoi(argv[2]);
    std::vector<uint8_t *> planes;
    for (int i = 3; i < argc; i++) {
        uint8_t *p = static_cast<uint8_t *>(std::malloc(RTMP_YUV_SIZE));
        FILE *f = std::fopen(argv[i], "rb");
        if (!p || !f || std::fread(p, 1, RTMP_YUV_SIZE, f) != RTMP_YUV_SIZE)
            die(std::string("cannot read ") + argv[i]);
        std::fclose(f);
        planes.push_back(p);
    }
    zbar::zbar_image_scanner_t *sc = rtmp_scanner_make();
    std::printf("before %s\n", mem_json(read_mem(getpid())).c_str());
    for (int r = 0; r < reps; r++) {
        for (uint8_t *p : planes) {
            zbar::zbar_image_t *img = rtmp_y800_image(p);
            zbar::zbar_scan_image(sc, img);
            zbar::zbar_image_destroy(img);
        }
    }
    std::printf("after %s\n", mem_json(read_mem(getpid())).c_str());
    std::printf("done\n");
    for (;;)
        pause();
}

/* ---- the real-time side -------------------------------------------------- */

/* Every line a service writes, with the time it reached us. */
struct TimedLines {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    void attach(rtsim::Service &svc) {
        svc.on_line([this](const std::string &l, bool is_err) {
            if (is_err)
                return;
            auto now = Clock::now();
            std::lock_guard<std::mutex> lk(mu);
            lines.emplace_back(now, l);
        });
    }
    /* Time of the n-th (1-based) line starting with `prefix`. */
    bool nth(const std::string &prefix, size_t n, Clock::time_point &at) {
        std::lock_guard<std::mutex> lk(mu);
        size_t seen = 0;
        for (auto &p : lines)
            if (p.second.compare(0, prefix.size(), prefix) == 0 && ++seen == n) {
                at = p.first;
                return true;
            }
        return false;
    }
    size_t count(const std::string &prefix) {
        std::lock_guard<std::mutex> lk(mu);
        size_t seen = 0;
        for (auto &p : lines)
            seen += p.second.compare(0, prefix.size(), prefix) == 0;
        return seen;
    }
};

/* The shared real-time side: one rendezvous directory, one Peer (one per
 * process), the emulated physical memory. Services come and go in it. */
struct Side {
    rtsim::RendezvousDir dir;
    rtsim::Peer peer{rtsim::PeerConfig{kYuvAddr, 1, true}};
    rtsim::PhysMem mem{dir.path(), kYuvAddr};
    std::vector<benchframes::Frame> frames;
};

size_t cmd_count(const rtsim::Peer &peer, int32_t cmd) {
    size_t n = 0;
    for (const rtsim::Record &r : peer.records())
        n += r.cmd() == cmd;
    return n;
}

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

/* A thread's time on a CPU and its time runnable but waiting for one
 * (/proc/PID/task/TID/schedstat), in ms. */
struct SchedTimes {
    double run_ms = 0;
    double wait_ms = 0;
};

SchedTimes sched_times(pid_t pid, pid_t tid) {
    SchedTimes t;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    uint64_t run = 0, wait = 0;
    if (in >> run >> wait) {
        t.run_ms = run / 1e6;
        t.wait_ms = wait / 1e6;
    }
    return t;
}

/* The CPU a thread last ran on (field 39 of /proc/PID/task/TID/stat), or -1. */
int last_cpu(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')'); /* the command name may hold spaces */
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 39 && (rest >> field); i++)
        if (i == 39)
            return std::atoi(field.c_str());
    return -1;
}

struct Sample {
    std::string frame;
    std::string regime;
    double phase_ms;   /* request sent this long after the previous completion notice */
    double total_ms;   /* request sent -> completion notice received */
    double wait_ms;    /* request sent -> the loop's "recieve cmd" line */
    double work_ms;    /* that line -> completion notice: copy, scan, relays */
    double scan_ms;    /* that line -> "zbar_scan_image" line: copy and scan */
    size_t results;    /* result messages between the two notices */
    double bare_ms;    /* memcpy + zbar_scan_image of the frame here, beside it */
    bool bare_overlap; /* whether that bare scan was still running at the look */
    double cpu_ms;     /* the service's main thread on a CPU, request to notice */
    double runq_ms;    /* ... and runnable but waiting for a CPU meanwhile */
    int bare_cpu = -1; /* where the bare scan ran */
};

std::string json_str(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o + "\"";
}

std::string completion(Side &s, int uniform_per_frame, int b2b_per_frame, int cpu,
                       ProcMem &start_mem, ProcMem &after_mem, size_t &scans) {
    s.peer.clear();
    rtsim::Service svc;
    TimedLines lines;
    lines.attach(svc);
    wait_ready(s, svc);
    Clock::time_point last_done = nth_cmd_time(s.peer, RTMP_CMD_READY, 1);
    std::this_thread::sleep_for(milliseconds(200));
    start_mem = read_mem(svc.pid());

    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> phase(0.0, kPollMs);
    std::vector<Sample> samples;
    size_t n_done = 0;
    // The bare scan of each request's frame is timed beside it: in this
    // process, on the CPU the service's main thread last ran on (or the one
    // it is held to with --cpu), right after the service's completion notice
    // while the service sleeps before its next look. This machine's speed
    // drifts by tens of percent within minutes and differs between its CPUs,
    // so a scan time measured at another moment or on another CPU would not
    // be the time of "that frame" for that request.
    zbar::zbar_image_scanner_t *bare_scanner = rtmp_scanner_make();
    std::vector<uint8_t> bare_buf(RTMP_YUV_SIZE);
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(svc.pid(), sizeof set, &set) != 0)
            die("cannot pin the service to CPU " + std::to_string(cpu));
    }
    std::thread bare;
    Clock::time_point bare_end;
    auto start_bare = [&](const benchframes::Frame *f, Sample *x) {
        int on = cpu >= 0 ? cpu : last_cpu(svc.pid(), svc.pid());
        x->bare_cpu = on;
        bare = std::thread([&, f, x, on] {
            if (on >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(on, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            }
            Clock::time_point t0 = Clock::now();
            std::memcpy(bare_buf.data(), f->plane.data(), RTMP_YUV_SIZE);
            zbar::zbar_image_t *img = rtmp_y800_image(bare_buf.data());
            zbar::zbar_scan_image(bare_scanner, img);
            bare_end = Clock::now();
            zbar::zbar_image_destroy(img);
            x->bare_ms = ms_between(t0, bare_end);
        });
    };
    samples.reserve(size_t(uniform_per_frame + b2b_per_frame) * s.frames.size());
    auto one = [&](const benchframes::Frame &f, const char *regime, double delay_ms) {
        s.mem.write_plane(f.plane.data());
        std::this_thread::sleep_until(last_done +
                                      std::chrono::microseconds(int64_t(delay_ms * 1000)));
        size_t before = s.peer.count();
        SchedTimes st0 = sched_times(svc.pid(), svc.pid());
        Clock::time_point sent = Clock::now();
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            die("scan request failed");
        if (!s.peer.wait_cmd(RTMP_CMD_SCAN_DONE, ++n_done, kScanTimeout))
            die("no completion notice");
        Clock::time_point done = nth_cmd_time(s.peer, RTMP_CMD_SCAN_DONE, n_done);
        SchedTimes st1 = sched_times(svc.pid(), svc.pid());
        // The loop writes its lines before the scan and after it; the
        // reader thread may take a moment to hand the last one over.
        Clock::time_point look, scanned;
        for (int i = 0; i < 200 && !(lines.nth("Rtmp client recieve cmd", n_done, look) &&
                                     lines.nth("zbar_scan_image n = ", n_done, scanned));
             i++)
            std::this_thread::sleep_for(milliseconds(5));
        if (bare.joinable()) {
            bare.join();
            // The previous request's bare scan must have ended before this
            // request's look, or the two would have shared the CPU.
            samples.back().bare_overlap = bare_end > look;
        }
        Sample x;
        x.frame = f.name;
        x.regime = regime;
        x.phase_ms = ms_between(last_done, sent); /* as it happened, not as asked */
        x.total_ms = ms_between(sent, done);
        x.wait_ms = ms_between(sent, look);
        x.work_ms = ms_between(look, done);
        x.scan_ms = ms_between(look, scanned);
        x.results = s.peer.count() - before - 1;
        x.bare_overlap = false;
        x.cpu_ms = st1.run_ms - st0.run_ms;
        x.runq_ms = st1.wait_ms - st0.wait_ms;
        samples.push_back(x);
        last_done = done;
        start_bare(&f, &samples.back());
    };
    auto finish_bare = [&] {
        if (bare.joinable())
            bare.join();
    };
    // The phase of each request in the loop: stratified over one poll
    // period (one draw from each of N equal slices, in shuffled order), so
    // that the mean wait of N requests is half a period to within a fraction
    // of a millisecond instead of the +-P/sqrt(12N) of independent draws.
    // Frames in round robin, so slow drift of the machine spreads evenly.
    std::vector<std::vector<double>> phases(s.frames.size());
    for (auto &ph : phases) {
        for (int i = 0; i < uniform_per_frame; i++)
            ph.push_back((i + phase(rng) / kPollMs) * kPollMs / uniform_per_frame);
        std::shuffle(ph.begin(), ph.end(), rng);
    }
    for (int i = 0; i < uniform_per_frame; i++)
        for (size_t k = 0; k < s.frames.size(); k++)
            one(s.frames[k], "uniform", phases[k][size_t(i)]);
    for (int i = 0; i < b2b_per_frame; i++)
        for (const auto &f : s.frames)
            one(f, "back_to_back", 0.0);
    finish_bare();
    after_mem = read_mem(svc.pid());
    scans = n_done;
    zbar::zbar_image_scanner_destroy(bare_scanner);

    std::string o = "{\"poll_period_ms\": " + std::to_string(kPollMs) +
                    ", \"cpu\": " + std::to_string(cpu) + ", \"samples\": [";
    for (size_t i = 0; i < samples.size(); i++) {
        const Sample &x = samples[i];
        char b[768];
        std::snprintf(b, sizeof b,
                      "%s\n  {\"frame\": %s, \"regime\": %s, \"phase_ms\": %.4f, "
                      "\"total_ms\": %.4f, \"wait_ms\": %.4f, \"work_ms\": %.4f, "
                      "\"scan_ms\": %.4f, \"results\": %zu, \"bare_ms\": %.4f, "
                      "\"bare_overlap\": %s, \"cpu_ms\": %.4f, \"runq_ms\": %.4f, "
                      "\"bare_cpu\": %d}",
                      i ? "," : "", json_str(x.frame).c_str(), json_str(x.regime).c_str(),
                      x.phase_ms, x.total_ms, x.wait_ms, x.work_ms, x.scan_ms, x.results, x.bare_ms,
                      x.bare_overlap ? "true" : "false", x.cpu_ms, x.runq_ms, x.bare_cpu);
        o += b;
    }
    return o + "]}";
}

/* Waits for the harness's readiness notice and for its loop's first line
 * (it starts idle), so that every mode change after this is counted. */
void wait_harness(Side &s, rtsim::Service &h) {
    wait_ready(s, h);
    if (!h.wait_line("harness: idle", kStartTimeout, 1))
        die("the harness's loop did not start");
}

/* Tells the harness to be busy or idle and waits for it to say so (its
 * nth line of that kind). The signal is sent again while no answer comes:
 * the mode is a flag, so a second one changes nothing. */
bool switch_mode(rtsim::Service &h, bool busy, size_t nth) {
    const char *line = busy ? "harness: busy" : "harness: idle";
    for (int i = 0; i < 20; i++) {
        h.kill_now(busy ? SIGUSR1 : SIGUSR2);
        if (h.wait_line(line, milliseconds(1000), nth))
            return true;
        if (!h.running()) {
            for (const std::string &l : h.err_lines())
                std::fprintf(stderr, "harness: %s\n", l.c_str());
            die("the harness ended");
        }
    }
    // Where it is stuck: its last lines and what its threads wait in.
    std::vector<std::string> out = h.lines();
    for (size_t i = out.size() > 5 ? out.size() - 5 : 0; i < out.size(); i++)
        std::fprintf(stderr, "harness stdout: %s\n", out[i].c_str());
    for (const std::string &l : h.err_lines())
        std::fprintf(stderr, "harness stderr: %s\n", l.c_str());
    std::string cmd = "for t in /proc/" + std::to_string(h.pid()) +
                      "/task/*; do echo \"$t $(cat $t/wchan) $(cut -d' ' -f3 $t/stat)\"; done >&2";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot read the harness's threads\n");
    return false;
}

std::string reply_latency(Side &s, double phase_seconds, int rounds) {
    s.peer.clear();
    rtsim::Service h(self_exe(), {"--harness"});
    TimedLines lines;
    lines.attach(h);
    wait_harness(s, h);
    // Scans back to back on the heaviest frame: the most relays, the
    // longest scans.
    const benchframes::Frame &heavy = s.frames[2];
    s.mem.write_plane(heavy.plane.data());

    std::map<std::string, std::vector<double>> us;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> gap(500, 2500); /* microseconds between probes */
    size_t idle_lines = 1, busy_lines = 0;             /* the child starts idle */
    bool child_busy = false;
    size_t failed = 0;
    size_t scans_busy = 0;
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 2; k++) {
            bool busy = (k == 0) == (r % 2 == 0); /* ABBA order */
            if (busy != child_busy) {
                size_t nth = busy ? ++busy_lines : ++idle_lines;
                if (!switch_mode(h, busy, nth))
                    die(busy ? "harness did not get busy" : "harness did not get idle");
                child_busy = busy;
            }
            size_t done_before = cmd_count(s.peer, RTMP_CMD_SCAN_DONE);
            auto &v = us[busy ? "busy" : "idle"];
            Clock::time_point end =
                Clock::now() + std::chrono::microseconds(int64_t(phase_seconds * 1e6));
            while (Clock::now() < end) {
                Clock::time_point t0 = Clock::now();
                int rc = rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT);
                Clock::time_point t1 = Clock::now();
                if (rc != 0)
                    failed++;
                else
                    v.push_back(duration<double, std::micro>(t1 - t0).count());
                std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
            }
            if (busy)
                scans_busy += cmd_count(s.peer, RTMP_CMD_SCAN_DONE) - done_before;
            // Keeps the peer's record list short.
            s.peer.clear();
        }
    }
    std::string o = "{\"frame\": " + json_str(heavy.name) +
                    ", \"failed\": " + std::to_string(failed) +
                    ", \"scans_during_busy\": " + std::to_string(scans_busy) +
                    ", \"phase_seconds\": " + std::to_string(phase_seconds) +
                    ", \"rounds\": " + std::to_string(rounds);
    for (auto &kv : us) {
        o += ", " + json_str(kv.first) + ": [";
        for (size_t i = 0; i < kv.second.size(); i++) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.2f", i ? "," : "", kv.second[i]);
            o += b;
        }
        o += "]";
    }
    return o + "}";
}

std::string memory(Side &s, int scans, const ProcMem &client_start, const ProcMem &client_after,
                   size_t client_scans) {
    std::string o = "{\"client_start\": " + mem_json(client_start) +
                    ", \"client_after\": " + mem_json(client_after) +
                    ", \"client_scans\": " + std::to_string(client_scans);

    // The service's code, scans back to back, the four frames in turn.
    s.peer.clear();
    {
        rtsim::Service h(self_exe(), {"--harness"});
        wait_harness(s, h);
        std::this_thread::sleep_for(milliseconds(200));
        ProcMem start = read_mem(h.pid());
        if (!switch_mode(h, true, 1))
            die("harness did not get busy");
        o += ", \"harness_start\": " + mem_json(start) + ", \"harness_series\": [";
        int step = std::max(1, scans / 10);
        // Request to completion of each of these back-to-back scans, by
        // frame: the same work as in rtmp_client, with no sleep before it.
        std::map<std::string, std::vector<double>> took;
        for (int i = 0; i < scans; i++) {
            const benchframes::Frame &f = s.frames[size_t(i) % s.frames.size()];
            s.mem.write_plane(f.plane.data());
            Clock::time_point t0 = Clock::now();
            if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
                die("scan request failed");
            if (!s.peer.wait_cmd(RTMP_CMD_SCAN_DONE, 1, kScanTimeout))
                die("no completion notice");
            took[f.name].push_back(ms_between(t0, nth_cmd_time(s.peer, RTMP_CMD_SCAN_DONE, 1)));
            s.peer.clear();
            if ((i + 1) % step == 0 || i + 1 == scans) {
                ProcMem m = read_mem(h.pid());
                o += std::string((i + 1) == step ? "" : ", ") +
                     "{\"scans\": " + std::to_string(i + 1) + ", \"mem\": " + mem_json(m) + "}";
            }
        }
        o += "], \"harness_pass_ms\": {";
        bool first = true;
        for (auto &kv : took) {
            std::sort(kv.second.begin(), kv.second.end());
            char b[128];
            std::snprintf(b, sizeof b, "%s%s: %.3f", first ? "" : ", ", json_str(kv.first).c_str(),
                          kv.second[kv.second.size() / 2]);
            o += b;
            first = false;
        }
        o += "}";
    }

    // zbar on its own, on the same frames.
    std::vector<std::string> args = {"--zbar-only", "10"};
    for (const auto &f : s.frames) {
        std::string path = s.dir.path() + "/" + f.name + ".raw";
        FILE *fp = std::fopen(path.c_str(), "wb");
        if (!fp || std::fwrite(f.plane.data(), 1, f.plane.size(), fp) != f.plane.size())
            die("cannot write " + path);
        std::fclose(fp);
        args.push_back(path);
    }
    rtsim::Service z(self_exe(), args);
    if (!z.wait_line("done", kScanTimeout))
        die("zbar-only child did not finish");
    for (const std::string &l : z.lines()) {
        if (l.rfind("before ", 0) == 0)
            o += ", \"zbar_before\": " + l.substr(7);
        else if (l.rfind("after ", 0) == 0)
            o += ", \"zbar_after\": " + l.substr(6);
    }
    o += ", \"zbar_scans\": " + std::to_string(10 * s.frames.size());
    return o + "}";
}

/* zbar alone, in this process, on each frame: once right after half a
 * second asleep (as every scan of rtmp_client starts) and once straight
 * after that, in alternating frame order. Tells how much of a scan's time in
 * the service comes from starting cold on this machine. */
std::string asleep(Side &s, int rounds) {
    zbar::zbar_image_scanner_t *sc = rtmp_scanner_make();
    std::vector<uint8_t> buf(RTMP_YUV_SIZE);
    auto scan = [&](const benchframes::Frame &f) {
        Clock::time_point t0 = Clock::now();
        std::memcpy(buf.data(), f.plane.data(), RTMP_YUV_SIZE);
        zbar::zbar_image_t *img = rtmp_y800_image(buf.data());
        zbar::zbar_scan_image(sc, img);
        zbar::zbar_image_destroy(img);
        return ms_between(t0, Clock::now());
    };
    std::string o = "[";
    for (int r = 0; r < rounds; r++) {
        for (const auto &f : s.frames) {
            std::this_thread::sleep_for(std::chrono::microseconds(RTMP_POLL_PERIOD_US));
            double cold = scan(f);
            double warm = scan(f);
            char b[160];
            std::snprintf(b, sizeof b, "%s{\"frame\": %s, \"asleep_ms\": %.4f, \"warm_ms\": %.4f}",
                          o.size() > 1 ? ", " : "", json_str(f.name).c_str(), cold, warm);
            o += b;
        }
    }
    zbar::zbar_image_scanner_destroy(sc);
    return o + "]";
}

struct CpuSnap {
    uint64_t cpu_ns = 0;
    uint64_t switches = 0;
    int threads = 0;
};

CpuSnap cpu_snap(pid_t pid) {
    CpuSnap c;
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

std::string idle_cpu(Side &s, double seconds) {
    s.peer.clear();
    rtsim::Service svc;
    wait_ready(s, svc);
    std::this_thread::sleep_for(milliseconds(1000));
    CpuSnap a = cpu_snap(svc.pid());
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
    CpuSnap b = cpu_snap(svc.pid());
    Clock::time_point t1 = Clock::now();
    char o[512];
    std::snprintf(o, sizeof o,
                  "{\"seconds\": %.3f, \"cpu_ns\": %" PRIu64 ", \"switches\": %" PRIu64
                  ", \"threads\": %d, \"records_from_service\": %zu}",
                  ms_between(t0, t1) / 1000.0, b.cpu_ns - a.cpu_ns, b.switches - a.switches,
                  b.threads, s.peer.count());
    return o;
}

} // namespace

int run(int argc, char **argv);

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &e) {
        std::fprintf(stderr, "rtmp_bench_system: %s\n", e.what());
        return 1;
    }
}

int run(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--harness") == 0)
        return harness_main();
    if (argc >= 3 && std::strcmp(argv[1], "--zbar-only") == 0)
        return zbar_only_main(argc, argv);

    std::string out_path = "-";
    double idle_s = 60, phase_s = 2.5;
    int uniform = 25, b2b = 6, scans = 1000, rounds = 4, asleep_rounds = 12;
    int cpu = -1; /* completion figures: -1 leaves the service where the scheduler puts it */
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--out")
            out_path = val();
        else if (a == "--idle-seconds")
            idle_s = std::atof(val().c_str());
        else if (a == "--samples")
            uniform = std::atoi(val().c_str());
        else if (a == "--b2b")
            b2b = std::atoi(val().c_str());
        else if (a == "--scans")
            scans = std::atoi(val().c_str());
        else if (a == "--phase-seconds")
            phase_s = std::atof(val().c_str());
        else if (a == "--rounds")
            rounds = std::atoi(val().c_str());
        else if (a == "--asleep-rounds")
            asleep_rounds = std::atoi(val().c_str());
        else if (a == "--cpu")
            cpu = std::atoi(val().c_str());
        else if (a == "--only")
            only = val();
        else if (a == "--smoke") {
            idle_s = 1;
            phase_s = 0.2;
            uniform = 1;
            b2b = 1;
            scans = 8;
            rounds = 1;
            asleep_rounds = 1;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: rtmp_bench_system [--out FILE] [--idle-seconds S] [--samples N]\n"
                "         [--b2b N] [--scans N] [--phase-seconds S] [--rounds N] [--smoke]\n"
                "         [--asleep-rounds N] [--only completion,reply,memory,asleep,idle]\n"
                "         [--cpu N|-1]\n");
            return 0;
        } else {
            die("unknown argument " + a);
        }
    }

    Side s;
    if (!s.dir.ok() || !s.peer.registered() || !s.mem.ok())
        die("simulated real-time side not ready: " + s.mem.error());
    s.frames = benchframes::make_frames();

    auto want = [&](const char *stage) {
        return only.empty() ||
               ("," + only + ",").find(std::string(",") + stage + ",") != std::string::npos;
    };
    std::string j_completion = "null", j_reply = "null", j_memory = "null", j_idle = "null";
    ProcMem cstart, cafter;
    size_t cscans = 0;
    if (want("completion")) {
        std::fprintf(stderr, "completion: %d+%d requests per frame...\n", uniform, b2b);
        j_completion = completion(s, uniform, b2b, cpu, cstart, cafter, cscans);
    }
    if (want("reply")) {
        std::fprintf(stderr, "reply latency: %d rounds of %.1f s idle and busy...\n", rounds,
                     phase_s);
        j_reply = reply_latency(s, phase_s, rounds);
    }
    if (want("memory")) {
        std::fprintf(stderr, "memory: %d scans...\n", scans);
        j_memory = memory(s, scans, cstart, cafter, cscans);
    }
    std::string j_asleep = "null";
    if (want("asleep")) {
        std::fprintf(stderr, "zbar after a sleep: %d rounds...\n", asleep_rounds);
        j_asleep = asleep(s, asleep_rounds);
    }
    if (want("idle")) {
        std::fprintf(stderr, "idle CPU: %.0f s...\n", idle_s);
        j_idle = idle_cpu(s, idle_s);
    }

    std::string doc = "{\"completion\": " + j_completion + ",\n\"reply\": " + j_reply +
                      ",\n\"memory\": " + j_memory + ",\n\"asleep\": " + j_asleep +
                      ",\n\"idle\": " + j_idle + "}\n";
    if (out_path == "-") {
        std::fputs(doc.c_str(), stdout);
    } else {
        std::ofstream f(out_path);
        f << doc;
        if (!f)
            die("cannot write " + out_path);
    }
    return 0;
}
