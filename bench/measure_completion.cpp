/*
 * Request to completion notice through the real rtmp_client: requests at a
 * uniformly random phase of its poll loop, and requests sent right after the
 * previous completion notice. The service's own log lines, time-stamped as
 * they arrive, split each request into the wait for the loop's next look and
 * the work after it; the bare scan of the same frame is timed beside each
 * request.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "measurements.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"

namespace measure {

using namespace harness;
using std::chrono::milliseconds;

namespace {

constexpr double kPollMs = RTMP_POLL_PERIOD_US / 1000.0;

struct Sample {
    std::string frame;
    std::string regime;
    double phase_ms = 0;       /* request sent this long after the previous completion notice */
    double total_ms = 0;       /* request sent -> completion notice received */
    double wait_ms = 0;        /* request sent -> the loop's "recieve cmd" line */
    double work_ms = 0;        /* that line -> completion notice: copy, scan, relays */
    double scan_ms = 0;        /* that line -> "zbar_scan_image" line: copy and scan */
    size_t results = 0;        /* result messages between the two notices */
    double bare_ms = 0;        /* memcpy + zbar_scan_image of the frame here, beside it */
    bool bare_overlap = false; /* whether that bare scan was still running at the look */
    double cpu_ms = 0;         /* the service's main thread on a CPU, request to notice */
    double runq_ms = 0;        /* ... and runnable but waiting for a CPU meanwhile */
    int bare_cpu = -1;         /* where the bare scan ran */
};

json to_json(const Sample &x) {
    return {{"frame", x.frame},       {"regime", x.regime},
            {"phase_ms", x.phase_ms}, {"total_ms", x.total_ms},
            {"wait_ms", x.wait_ms},   {"work_ms", x.work_ms},
            {"scan_ms", x.scan_ms},   {"results", x.results},
            {"bare_ms", x.bare_ms},   {"bare_overlap", x.bare_overlap},
            {"cpu_ms", x.cpu_ms},     {"runq_ms", x.runq_ms},
            {"bare_cpu", x.bare_cpu}};
}

void pin(pthread_t th, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(th, sizeof set, &set);
}

} // namespace

json completion(Side &s, int uniform_per_frame, int b2b_per_frame, int cpu, ClientMem &client) {
    s.peer.clear();
    rtsim::Service svc;
    TimedLines lines;
    lines.attach(svc);
    wait_ready(s, svc);
    Clock::time_point last_done = nth_cmd_time(s.peer, RTMP_CMD_READY, 1);
    std::this_thread::sleep_for(milliseconds(200));
    client.start = procstat::mem(svc.pid());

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
        int on = cpu >= 0 ? cpu : procstat::last_cpu(svc.pid(), svc.pid());
        x->bare_cpu = on;
        bare = std::thread([&, f, x, on] {
            if (on >= 0)
                pin(pthread_self(), on);
            Clock::time_point t0 = Clock::now();
            std::memcpy(bare_buf.data(), f->plane.data(), RTMP_YUV_SIZE);
            zbar::zbar_image_t *img = rtmp_y800_image(bare_buf.data());
            zbar::zbar_scan_image(bare_scanner, img);
            bare_end = Clock::now();
            zbar::zbar_image_destroy(img);
            x->bare_ms = ms_between(t0, bare_end);
        });
    };
    // Reserved up front: each bare-scan thread holds a pointer into it.
    samples.reserve(size_t(uniform_per_frame + b2b_per_frame) * s.frames.size());
    auto one = [&](const benchframes::Frame &f, const char *regime, double delay_ms) {
        s.mem.write_plane(f.plane.data());
        std::this_thread::sleep_until(last_done +
                                      std::chrono::microseconds(int64_t(delay_ms * 1000)));
        size_t before = s.peer.count();
        procstat::Sched st0 = procstat::sched(svc.pid(), svc.pid());
        Clock::time_point sent = Clock::now();
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            die("scan request failed");
        if (!s.peer.wait_cmd(RTMP_CMD_SCAN_DONE, ++n_done, kScanTimeout))
            die("no completion notice");
        Clock::time_point done = nth_cmd_time(s.peer, RTMP_CMD_SCAN_DONE, n_done);
        procstat::Sched st1 = procstat::sched(svc.pid(), svc.pid());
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
        x.cpu_ms = st1.run_ms - st0.run_ms;
        x.runq_ms = st1.wait_ms - st0.wait_ms;
        samples.push_back(x);
        last_done = done;
        start_bare(&f, &samples.back());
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
    if (bare.joinable())
        bare.join();
    client.after = procstat::mem(svc.pid());
    client.scans = n_done;
    zbar::zbar_image_scanner_destroy(bare_scanner);

    json out = {{"poll_period_ms", kPollMs}, {"cpu", cpu}, {"samples", json::array()}};
    for (const Sample &x : samples)
        out["samples"].push_back(to_json(x));
    return out;
}

} // namespace measure
