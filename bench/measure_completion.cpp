/*
 * Request to result through a real service process: requests at a uniformly
 * random phase of its poll loop, and requests sent right after the previous
 * completion notice.
 *
 * Each request is split at the loop's look (the "recieve cmd" line, its
 * arrival corrected by the measured path of a line through the pipe) into
 * the wait and the work, and the time of its first result record is taken
 * from the peer's records. The phase is measured, never assumed: it is the
 * time from the previous completion notice, after which the loop sleeps one
 * poll period, to the moment the request was sent.
 *
 * Beside each request the same frame's pass is timed in this process (the
 * copy, the scan with a scanner configured as the service's, one relay per
 * symbol and one for the notice), on the CPU the service's main thread last
 * ran on, while the service sleeps before the look that serves the request.
 * It never delays a request and never runs at a look: a pass that would not
 * end well before the look runs on its own, and an unrecorded request then
 * restarts the loop's cycle, so the next recorded request again has a notice
 * to be timed from.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "measurements.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"
#include "rtmp_text.h"

namespace measure {

using namespace harness;
using std::chrono::milliseconds;

namespace {

const char kLookLine[] = "Rtmp client recieve cmd";

struct Sample {
    std::string frame;
    std::string regime;
    double asked_ms = 0;       /* the phase the schedule asked for */
    double phase_ms = 0;       /* request sent this long after the previous completion notice */
    double wait_ms = 0;        /* request sent -> the loop's look (line arrival - line path) */
    double look_raw_ms = 0;    /* request sent -> the look line's arrival, uncorrected */
    double work_ms = 0;        /* the look -> completion notice: copy, scan, relays */
    double first_ms = -1;      /* request sent -> first result record; -1: none */
    double total_ms = 0;       /* request sent -> completion notice */
    size_t results = 0;        /* result records between the request and its notice */
    double pass_ms = 0;        /* the same frame's pass in this process, beside it */
    bool pass_alone = false;   /* it ran on its own, followed by an unrecorded request */
    bool pass_at_look = false; /* it was still running at the look (shared the CPU) */
    int pass_cpu = -1;         /* where it ran */
    int svc_cpu = -1;          /* where the service's main thread ran its pass */
    double cpu_ms = 0;         /* the service's main thread on a CPU, request to notice */
    double runq_ms = 0;        /* ... and runnable but waiting for a CPU meanwhile */
    int64_t sent_ns = 0, notice_ns = 0, look_ns = 0, prev_notice_ns = 0, pass_end_ns = 0;
    size_t nth = 0; /* this request's pass among the service's passes (1-based) */
};

int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

json to_json(const Sample &x) {
    return {{"frame", x.frame},
            {"regime", x.regime},
            {"asked_ms", x.asked_ms},
            {"phase_ms", x.phase_ms},
            {"wait_ms", x.wait_ms},
            {"look_raw_ms", x.look_raw_ms},
            {"work_ms", x.work_ms},
            {"first_ms", x.first_ms < 0 ? json(nullptr) : json(x.first_ms)},
            {"total_ms", x.total_ms},
            {"results", x.results},
            {"pass_ms", x.pass_ms},
            {"pass_alone", x.pass_alone},
            {"pass_at_look", x.pass_at_look},
            {"pass_cpu", x.pass_cpu},
            {"svc_cpu", x.svc_cpu},
            {"cpu_ms", x.cpu_ms},
            {"runq_ms", x.runq_ms},
            {"sent_ns", x.sent_ns},
            {"notice_ns", x.notice_ns},
            {"look_ns", x.look_ns},
            {"prev_notice_ns", x.prev_notice_ns},
            {"pass_end_ns", x.pass_end_ns}};
}

void pin(pthread_t th, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(th, sizeof set, &set);
}

/* The path of one line from a process's write to its arrival here: a child
 * writes the steady clock's time in each line, sleeping between lines as the
 * service sleeps between its looks, so the reader thread is asleep too when
 * each line comes. */
json line_path(const std::vector<std::string> &clock_cmd, int cpu) {
    if (clock_cmd.empty())
        return {{"lines", 0}, {"median_ms", 0.0}, {"p90_ms", 0.0}};
    std::vector<std::string> args(clock_cmd.begin() + 1, clock_cmd.end());
    rtsim::Service child(clock_cmd[0], args);
    if (!child.started())
        die("cannot start the line clock: " + child.error());
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(child.pid(), sizeof set, &set);
    }
    std::mutex mu;
    std::vector<double> path;
    child.on_line([&](const std::string &l, bool is_err) {
        int64_t arrived = ns(Clock::now());
        long long wrote = 0;
        if (is_err || std::sscanf(l.c_str(), "clock %lld", &wrote) != 1)
            return;
        std::lock_guard<std::mutex> lk(mu);
        path.push_back(double(arrived - wrote) / 1e6);
    });
    if (child.wait_exit(rtsim::scaled(milliseconds(20000))) != 0)
        die("the line clock did not end");
    std::lock_guard<std::mutex> lk(mu);
    if (path.size() < 4)
        die("the line clock wrote too few lines");
    std::vector<double> v = path;
    std::sort(v.begin(), v.end());
    return {{"lines", v.size()},
            {"median_ms", v[v.size() / 2]},
            {"p90_ms", v[v.size() * 9 / 10]},
            {"max_ms", v.back()}};
}

/* A relay of the in-process pass: the peer records it under a command no
 * service sends, so it never counts as a result or a notice. */
void probe_relay(const char *text) {
    RtmpMsg m;
    rtmp_msg_put_text(&m, text); /* as the service fills its record (it zeroes it first) */
    m.cmd = kProbeCmd;
    uint8_t reply[RTMP_SEND_REPLY_SIZE];
    AmbaRpcProg_Send_RTMPCmd(&m, RTMP_MSG_SIZE, reply, sizeof reply);
}

} // namespace

InProcessPass service_pass() {
    struct State {
        zbar::zbar_image_scanner_t *scanner = rtmp_scanner_make();
        std::vector<uint8_t> buf = std::vector<uint8_t>(RTMP_YUV_SIZE);
    };
    auto st = std::make_shared<State>();
    return [st](const benchframes::Frame &f) {
        std::memcpy(st->buf.data(), f.plane.data(), RTMP_YUV_SIZE);
        zbar::zbar_image_t *img = rtmp_y800_image(st->buf.data());
        zbar::zbar_scan_image(st->scanner, img);
        for (const zbar::zbar_symbol_t *sym = zbar::zbar_image_first_symbol(img); sym;
             sym = zbar::zbar_symbol_next(sym))
            probe_relay(zbar::zbar_symbol_get_data(sym));
        zbar::zbar_image_destroy(img);
        probe_relay(""); /* the completion notice's call */
    };
}

int line_clock_main(int lines, int gap_ms) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < lines; i++) {
        usleep(useconds_t(gap_ms) * 1000);
        std::printf("clock %lld\n", (long long)ns(Clock::now()));
    }
    return 0;
}

namespace {

/* One run of the measurement: the service, the cycle of its loop that every
 * phase is timed from, and the samples taken of it. */
class Completion {
  public:
    Completion(Side &s, const CompletionRun &run)
        : s_(s), run_(run), P_(run.poll_ms), pass_(run.pass ? run.pass : service_pass()) {}

    json measure(ClientMem &client) {
        estimate_passes();
        path_ = line_path(run_.line_clock, run_.cpu);
        start_service();
        client.start = procstat::mem(svc_->pid());
        restart_cycle();
        std::vector<std::vector<double>> phases = schedule();
        for (int i = 0; i < run_.uniform; i++)
            for (size_t k = 0; k < s_.frames.size(); k++)
                sample(s_.frames[k], "uniform", phases[k][size_t(i)]);
        for (int i = 0; i < run_.b2b; i++)
            for (const auto &f : s_.frames)
                sample(f, "back_to_back", 0.0);
        take_looks();
        client.after = procstat::mem(svc_->pid());
        client.scans = n_done_;

        json out = {{"poll_period_ms", P_},
                    {"cpu", run_.cpu},
                    {"line_path", path_},
                    {"unrecorded_requests", unrecorded_},
                    {"samples", json::array()}};
        for (const Sample &x : samples_)
            out["samples"].push_back(to_json(x));
        return out;
    }

  private:
    /* Each frame's pass once before anything else, for the first decision
     * whether it fits into the loop's sleep. */
    void estimate_passes() {
        for (const auto &f : s_.frames) {
            Clock::time_point t0 = Clock::now();
            pass_(f);
            pass_est_[f.name] = ms_between(t0, Clock::now());
        }
    }

    void start_service() {
        s_.peer.clear();
        svc_.reset(new rtsim::Service(run_.binary, run_.args));
        lines_.attach(*svc_);
        wait_ready(s_, *svc_);
        if (run_.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(run_.cpu, &set);
            if (sched_setaffinity(svc_->pid(), sizeof set, &set) != 0)
                die("cannot pin the service to CPU " + std::to_string(run_.cpu));
        }
        std::this_thread::sleep_for(milliseconds(200));
    }

    void request(Clock::time_point &sent, Clock::time_point &done) {
        sent = Clock::now();
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            die("scan request failed");
        if (!s_.peer.wait_cmd(RTMP_CMD_SCAN_DONE, ++n_done_, kScanTimeout))
            die("no completion notice");
        done = nth_cmd_time(s_.peer, RTMP_CMD_SCAN_DONE, n_done_);
    }

    /* The notice every phase is timed from: the loop sleeps one period after
     * it. Until the first request there is none, so an unrecorded request
     * makes one. */
    void restart_cycle() {
        Clock::time_point sent, done;
        request(sent, done);
        unrecorded_++;
        notice_ = done;
    }

    /* The phase of each request in the loop: stratified over one poll
     * period (one draw from each of N equal slices, in shuffled order), so
     * that the asked phases cover the period evenly. Frames in round robin,
     * so slow drift of the machine spreads evenly. */
    std::vector<std::vector<double>> schedule() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<std::vector<double>> phases(s_.frames.size());
        for (auto &ph : phases) {
            for (int i = 0; i < run_.uniform; i++)
                ph.push_back((i + unit(rng_)) * P_ / run_.uniform);
            std::shuffle(ph.begin(), ph.end(), rng_);
        }
        return phases;
    }

    /* The frame's pass in this process, on the CPU the service last ran
     * on, in the middle of the loop's sleep: it begins after about as long
     * an idle stretch of that CPU as the service's own pass will, since on
     * a virtual machine a pass that follows a long idle runs measurably
     * slower (about 1 ms on a 12 ms pass here) than one that follows busy
     * work, whoever runs it. It must end before the look at notice + P,
     * with room for this machine's drift; otherwise it runs on its own
     * first (and an unrecorded request restarts the cycle). Returns the
     * thread running it beside the request, or one not joinable. */
    std::thread pass_beside(const benchframes::Frame &f, Sample &x, Clock::time_point &pass_end) {
        const double est = pass_est_[f.name] * 1.25 + 20.0;
        const double room = P_ - ms_between(notice_, Clock::now());
        const double idle_ms = room > est ? (room - est) / 2 : 0.0;
        const Clock::time_point start =
            Clock::now() + std::chrono::microseconds(int64_t(idle_ms * 1000));
        auto timed_pass = [this, &f, &x, &pass_end, start] {
            if (x.pass_cpu >= 0)
                pin(pthread_self(), x.pass_cpu);
            std::this_thread::sleep_until(start);
            Clock::time_point t0 = Clock::now();
            pass_(f);
            pass_end = Clock::now();
            x.pass_ms = ms_between(t0, pass_end);
        };
        if (est < room)
            return std::thread(timed_pass);
        std::thread alone([this, &f, &x, &pass_end] {
            if (x.pass_cpu >= 0)
                pin(pthread_self(), x.pass_cpu);
            Clock::time_point t0 = Clock::now();
            pass_(f);
            pass_end = Clock::now();
            x.pass_ms = ms_between(t0, pass_end);
        });
        alone.join();
        x.pass_alone = true;
        restart_cycle();
        return std::thread();
    }

    /* One request at the asked phase after the last notice, with the pass
     * of its frame timed beside it. */
    void sample(const benchframes::Frame &f, const char *regime, double asked_ms) {
        Sample x;
        x.frame = f.name;
        x.regime = regime;
        x.asked_ms = asked_ms;
        s_.mem.write_plane(f.plane.data());
        x.pass_cpu = run_.cpu >= 0 ? run_.cpu : procstat::last_cpu(svc_->pid(), svc_->pid());
        Clock::time_point pass_end;
        std::thread beside = pass_beside(f, x, pass_end);
        std::this_thread::sleep_until(notice_ +
                                      std::chrono::microseconds(int64_t(asked_ms * 1000)));
        size_t before = s_.peer.count();
        procstat::Sched st0 = procstat::sched(svc_->pid(), svc_->pid());
        Clock::time_point sent, done;
        Clock::time_point prev = notice_;
        request(sent, done);
        procstat::Sched st1 = procstat::sched(svc_->pid(), svc_->pid());
        x.svc_cpu = procstat::last_cpu(svc_->pid(), svc_->pid());
        if (beside.joinable())
            beside.join();
        x.phase_ms = ms_between(prev, sent);
        x.total_ms = ms_between(sent, done);
        std::vector<rtsim::Record> recs = s_.peer.records();
        for (size_t i = before; i < recs.size(); i++) {
            const rtsim::Record &r = recs[i];
            if (r.cmd() == RTMP_CMD_SCAN_DONE || r.cmd() == kProbeCmd || r.at < sent)
                continue;
            if (x.results++ == 0)
                x.first_ms = ms_between(sent, r.at);
        }
        x.cpu_ms = st1.run_ms - st0.run_ms;
        x.runq_ms = st1.wait_ms - st0.wait_ms;
        x.sent_ns = ns(sent);
        x.notice_ns = ns(done);
        x.prev_notice_ns = ns(prev);
        x.pass_end_ns = ns(pass_end);
        x.nth = n_done_;
        pass_est_[f.name] = x.pass_ms;
        samples_.push_back(x);
        notice_ = done;
    }

    /* The look of each request from the loop's lines, once every request is
     * through: waiting for the lines between requests would move the next
     * request's phase. */
    void take_looks() {
        const auto path_d =
            std::chrono::microseconds(int64_t(path_["median_ms"].get<double>() * 1000));
        for (Sample &x : samples_) {
            Clock::time_point look{};
            for (int i = 0; i < 1000 && !lines_.nth(kLookLine, x.nth, look); i++)
                std::this_thread::sleep_for(milliseconds(10));
            if (look == Clock::time_point())
                die("the service wrote no line for its look");
            const Clock::time_point sent{std::chrono::nanoseconds(x.sent_ns)};
            const Clock::time_point done{std::chrono::nanoseconds(x.notice_ns)};
            const Clock::time_point pass_end{std::chrono::nanoseconds(x.pass_end_ns)};
            Clock::time_point look_at = look - path_d;
            x.look_raw_ms = ms_between(sent, look);
            x.wait_ms = ms_between(sent, look_at);
            x.work_ms = ms_between(look_at, done);
            x.pass_at_look = pass_end > look_at;
            x.look_ns = ns(look_at);
        }
    }

    Side &s_;
    const CompletionRun &run_;
    const double P_;
    InProcessPass pass_;
    std::map<std::string, double> pass_est_;
    json path_;
    TimedLines lines_; /* before svc_: the service's reader writes into it */
    std::unique_ptr<rtsim::Service> svc_;
    size_t n_done_ = 0;
    size_t unrecorded_ = 0;
    Clock::time_point notice_{};
    std::mt19937_64 rng_{20240611};
    std::vector<Sample> samples_;
};

} // namespace

json completion(Side &s, const CompletionRun &run, ClientMem &client) {
    return Completion(s, run).measure(client);
}

} // namespace measure
