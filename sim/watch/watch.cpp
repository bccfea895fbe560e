// rtsim-watch's run: the sensor, the real-time side's requests, what each
// pass read, and the report of it.
#include "watch.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "timeline.h"

extern char **environ;

namespace rtsim {

namespace {

using std::chrono::milliseconds;
using json = nlohmann::ordered_json;

constexpr int kExitOk = 0, kExitError = 1, kExitNothing = 4, kExitPipe = 141;
constexpr milliseconds kReadyTimeout(10000);
/* A pass waits at most one poll period before it starts and then scans one
 * frame: far less than this, even under emulation (the bound is scaled). */
constexpr milliseconds kPassTimeout(15000);
constexpr milliseconds kSlice(20);

std::atomic<int> g_stop{0};

void on_signal(int sig) {
    g_stop = sig;
}

void install_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

/* ---- the sensor ------------------------------------------------------ */

/* What is on the emulated sensor now: the frame in physical memory. In the
 * timed mode a thread of its own puts each frame there when it is due, so
 * the service copies whatever is current when it looks, as on the camera;
 * only one frame is ever held, whatever the clip's length. */
class Sensor {
  public:
    Sensor(VideoSource &src, PhysMem &mem, const Fit &fit) : src_(src), mem_(mem), fit_(fit) {}
    ~Sensor() { stop(); }

    /* Puts the next frame on the sensor at once (the untimed mode): 1, 0 at
     * the end, -1 on an error. */
    int step(GreyFrame &f) {
        int n = src_.next(f);
        if (n == 1)
            show(f);
        return n;
    }

    void start_clock() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        quit_ = true;
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    bool ended() const { return ended_; }
    bool shown_any() const { return shown_ > 0; }
    uint64_t late() const { return late_; }
    double end_t() const { return end_t_; }
    /* The frame on the sensor now. */
    void current(uint64_t &index, double &t) {
        std::lock_guard<std::mutex> lk(mu_);
        index = cur_index_;
        t = cur_t_;
    }
    std::string error() const { return err_; }

  private:
    void show(const GreyFrame &f) {
        Plane p = fit_plane(f.luma.data(), f.width, f.height, fit_);
        mem_.write_plane(p.data());
        std::lock_guard<std::mutex> lk(mu_);
        cur_index_ = f.index;
        cur_t_ = f.t;
        ++shown_;
        end_t_ = f.t + (src_.fps() > 0 ? 1.0 / src_.fps() : 0);
    }
    bool wait_until(Clock::time_point when) {
        std::unique_lock<std::mutex> lk(wait_mu_);
        return !cv_.wait_until(lk, when, [this] { return quit_.load(); });
    }
    void run() {
        GreyFrame f;
        const Clock::time_point start = Clock::now();
        for (;;) {
            if (quit_)
                break;
            int n = src_.next(f);
            if (n < 0)
                err_ = src_.error();
            if (n <= 0)
                break;
            const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(f.t));
            if (!src_.live()) {
                if (Clock::now() > due + milliseconds(50))
                    ++late_; /* decoding fell behind the clip's rate */
                else if (!wait_until(due))
                    break;
            }
            show(f);
        }
        if (err_.empty())
            err_ = src_.error();
        /* The last frame stays on the sensor for its own duration. */
        if (!quit_ && !src_.live())
            wait_until(start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(end_t_)));
        ended_ = true;
    }

    VideoSource &src_;
    PhysMem &mem_;
    Fit fit_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> ended_{false};
    std::mutex wait_mu_;
    std::condition_variable cv_;
    std::mutex mu_;
    uint64_t cur_index_ = 0;
    double cur_t_ = 0;
    uint64_t shown_ = 0;
    std::atomic<uint64_t> late_{0};
    double end_t_ = 0;
    std::string err_;
};

/* ---- the passes ------------------------------------------------------ */

/* Pairs what the service logs for each pass (the look, the types zbar named)
 * with what it relays (the result records, then the completion notice). The
 * service logs a pass before it relays it, and each look is one pass, so the
 * k-th notice closes the k-th look. Both arrive on library threads. */
class Passes {
  public:
    /* The frame at each look is asked of the sensor, once there is one. */
    void set_sensor(Sensor *s) {
        std::lock_guard<std::mutex> lk(mu_);
        sensor_ = s;
    }

    void on_line(const std::string &l) {
        std::lock_guard<std::mutex> lk(mu_);
        if (l.compare(0, 24, "Rtmp client recieve cmd ") == 0) {
            Look look;
            if (sensor_)
                sensor_->current(look.frame, look.t);
            looks_.push_back(look);
            ++looks_seen_;
            cv_.notify_all();
        } else if (!looks_.empty() && l.compare(0, 8, "decoded ") == 0) {
            size_t end = l.find(" symbol \"");
            if (end != std::string::npos)
                looks_.back().types.push_back(l.substr(8, end - 8));
            cv_.notify_all();
        }
    }
    void on_record(const Record &r) {
        std::lock_guard<std::mutex> lk(mu_);
        if (r.cmd() == RTMP_CMD_SCAN_DONE) {
            done_.push_back(std::move(results_));
            results_.clear();
            cv_.notify_all();
        } else if (r.cmd() != RTMP_CMD_QUERY_FRAME && r.cmd() != RTMP_CMD_READY) {
            results_.push_back(r.text());
        }
    }
    uint64_t looks_seen() {
        std::lock_guard<std::mutex> lk(mu_);
        return looks_seen_;
    }
    /* The next finished pass, waiting at most `slice`; false when none. */
    bool next(Pass &p, milliseconds slice) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, slice, [this] { return !done_.empty(); }))
            return false;
        std::vector<std::string> texts = std::move(done_.front());
        done_.pop_front();
        /* The log of the pass may trail its records a little. */
        cv_.wait_for(lk, scaled(milliseconds(1000)), [&] {
            return !looks_.empty() && looks_.front().types.size() >= texts.size();
        });
        Look look;
        if (!looks_.empty()) {
            look = std::move(looks_.front());
            looks_.pop_front();
        }
        p.frame = look.frame;
        p.t = look.t;
        p.results.clear();
        for (size_t i = 0; i < texts.size(); ++i) {
            Symbol s;
            s.type = i < look.types.size() ? look.types[i] : "UNKNOWN";
            s.text = texts[i];
            p.results.push_back(std::move(s));
        }
        return true;
    }

  private:
    struct Look {
        uint64_t frame = 0;
        double t = 0;
        std::vector<std::string> types;
    };
    Sensor *sensor_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Look> looks_;
    uint64_t looks_seen_ = 0;
    std::vector<std::string> results_;
    std::deque<std::vector<std::string>> done_;
};

/* ---- the report ------------------------------------------------------ */

class Report {
  public:
    explicit Report(const WatchOptions &o) : o_(o), tty_(::isatty(1) == 1) {}

    /* Prints what the pass brings in the chosen form; false once standard
     * output is closed. */
    bool add(const Pass &p) {
        pass_times_.push_back(p.t);
        const size_t n = pass_times_.size() - 1;
        std::string out;
        if (o_.json) {
            json j;
            j["t"] = round3(p.t);
            j["frame"] = p.frame;
            j["results"] = json::array();
            for (const Symbol &s : p.results)
                j["results"].push_back({{"type", s.type}, {"text", s.text}});
            out = json_line(j) + "\n";
        }
        std::map<std::string, bool> this_pass;
        for (const Symbol &s : p.results) {
            std::string key = s.type + ":" + s.text;
            if (this_pass[key])
                continue; /* the same code twice in one frame */
            this_pass[key] = true;
            auto it = seen_.find(key);
            bool fresh = it == seen_.end();
            if (fresh) {
                it = seen_.emplace(key, Seen()).first;
                it->second.type = s.type;
                it->second.text = s.text;
                it->second.first_t = p.t;
                it->second.first_frame = p.frame;
                it->second.first_pass = n;
                order_.push_back(key);
            } else if (n - it->second.last_pass >= 3 && p.t - it->second.last_t >= kGoneSeconds) {
                fresh = true; /* it was out of view for a while: a new sighting */
            }
            it->second.reads.push_back(p.t);
            it->second.last_pass = n;
            it->second.last_t = p.t;
            if (o_.all) {
                char buf[48];
                std::snprintf(buf, sizeof buf, "%.3f %" PRIu64 " ", p.t, p.frame);
                out += buf + s.type + ":" + shown(s.text) + "\n";
            } else if (!o_.json && fresh) {
                out += s.type + ":" + shown(s.text) + "\n";
            }
        }
        if (!out.empty()) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
                std::fflush(stdout) != 0)
                return false;
        }
        return true;
    }

    bool read_any() const { return !seen_.empty(); }
    size_t passes() const { return pass_times_.size(); }

    void summary(double end_t) const {
        if (o_.quiet)
            return;
        std::fprintf(stderr, "rtsim: %zu passes over %.3f s; %zu distinct symbols\n",
                     pass_times_.size(), end_t, order_.size());
        for (const std::string &key : order_) {
            const Seen &s = seen_.at(key);
            size_t in_view = s.last_pass - s.first_pass + 1;
            std::fprintf(stderr,
                         "  %s:%s  first read at %.3f s (frame %" PRIu64
                         "), in %zu of the %zu passes from its first read to its last\n",
                         s.type.c_str(), escape_text(s.text).c_str(), s.first_t, s.first_frame,
                         s.reads.size(), in_view);
        }
    }

    bool plot(double end_t, std::string &err) const {
        std::vector<TimelineRow> rows;
        for (const std::string &key : order_) {
            const Seen &s = seen_.at(key);
            rows.push_back({s.type + ":" + escape_text(s.text), s.reads});
        }
        return write_timeline(o_.plot, rows, pass_times_, end_t, err);
    }

  private:
    struct Seen {
        std::string type, text;
        double first_t = 0, last_t = 0;
        uint64_t first_frame = 0;
        size_t first_pass = 0, last_pass = 0;
        std::vector<double> reads;
    };
    static double round3(double t) { return std::round(t * 1000) / 1000; }
    /* A barcode must not drive a terminal; a pipe gets the bytes. */
    std::string shown(const std::string &text) const { return tty_ ? escape_text(text) : text; }

    const WatchOptions &o_;
    bool tty_;
    std::vector<double> pass_times_;
    std::map<std::string, Seen> seen_;
    std::vector<std::string> order_;
};

/* ---- one service ----------------------------------------------------- */

struct Rig {
    std::unique_ptr<RendezvousDir> dir;
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Service> svc;
};

std::string service_binary(const WatchOptions &o) {
    return o.bin.empty() ? Service::default_binary() : o.bin;
}

void stop_rig(Rig &rig) {
    if (rig.svc && rig.svc->running()) {
        rig.svc->kill_now(SIGTERM);
        if (rig.svc->wait_exit(milliseconds(2000)) == -1 && rig.svc->running())
            rig.svc->kill_now(SIGKILL);
    }
    rig.svc.reset();
    rig.peer.reset();
    rig.mem.reset();
    rig.dir.reset();
}

/* The private directory, the memory, the peer and the service, up to its
 * readiness notice; -1 when ready, else the exit status. */
int start_rig_once(const WatchOptions &o, Rig &rig, Passes &passes) {
    rig.dir.reset(new RendezvousDir);
    if (!rig.dir->ok()) {
        std::fprintf(stderr, "rtsim: cannot make a private rendezvous directory\n");
        return kExitError;
    }
    rig.mem.reset(new PhysMem(rig.dir->path(), o.addr));
    if (!rig.mem->ok()) {
        std::fprintf(stderr, "rtsim: %s\n", rig.mem->error().c_str());
        return kExitError;
    }
    PeerConfig cfg;
    cfg.yuv_addr = o.addr;
    rig.peer.reset(new Peer(cfg));
    if (!rig.peer->registered()) {
        std::fprintf(stderr, "rtsim: cannot serve the real-time side's program in %s\n",
                     rig.dir->path().c_str());
        return kExitError;
    }
    rig.peer->on_record([&passes](const Record &r) { passes.on_record(r); });
    rig.svc.reset(new Service(service_binary(o)));
    if (!rig.svc->started()) {
        std::fprintf(stderr, "rtsim: %s\n", rig.svc->error().c_str());
        return kExitError;
    }
    /* A watch can run for hours: its lines are taken by the callback, and
     * only the last few are kept for a report of a failure. */
    rig.svc->keep_last(64);
    const bool verbose = o.verbose;
    rig.svc->on_line([&passes, verbose](const std::string &l, bool is_err) {
        if (!is_err)
            passes.on_line(l);
        if (verbose)
            std::fprintf(stderr, "rtmp_client%s: %s\n", is_err ? " (stderr)" : "",
                         escape_text(l).c_str());
    });
    const Clock::time_point deadline = Clock::now() + scaled(kReadyTimeout);
    while (!rig.peer->wait_cmd(RTMP_CMD_READY, 1, kSlice)) {
        if (g_stop)
            return 128 + g_stop;
        if (!rig.svc->running() || Clock::now() >= deadline) {
            std::fprintf(stderr, "rtsim: rtmp_client gave no readiness notice\n");
            for (const std::string &l : rig.svc->err_lines())
                std::fprintf(stderr, "  rtmp_client (stderr): %s\n", escape_text(l).c_str());
            return kExitError;
        }
    }
    return -1;
}

/* As start_rig_once, with what was made undone when it fails. */
int start_rig(const WatchOptions &o, Rig &rig, Passes &passes) {
    int rc = start_rig_once(o, rig, passes);
    if (rc >= 0)
        stop_rig(rig);
    return rc;
}

bool request(const WatchOptions &o) {
    if (send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) == 0)
        return true;
    (void)o;
    std::fprintf(stderr, "rtsim: the scan request was not accepted by rtmp_client\n");
    return false;
}

/* Waits for the next pass, in slices, so that a signal or the service's end
 * cuts the wait short. 1: a pass; 0: interrupted; -1: failed (said). */
int wait_pass(Rig &rig, Passes &passes, Pass &p) {
    const Clock::time_point deadline = Clock::now() + scaled(kPassTimeout);
    for (;;) {
        if (passes.next(p, kSlice))
            return 1;
        if (g_stop)
            return 0;
        if (!rig.svc->running()) {
            std::fprintf(stderr, "rtsim: rtmp_client ended during a pass\n");
            return -1;
        }
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "rtsim: no completion notice within %lld ms\n",
                         static_cast<long long>(scaled(kPassTimeout).count()));
            return -1;
        }
    }
}

/* The worker's line for its parent: a pass, every text as hex. */
void worker_pass(const Pass &p) {
    json j;
    j["frame"] = p.frame;
    j["t"] = p.t;
    j["results"] = json::array();
    for (const Symbol &s : p.results)
        j["results"].push_back({{"type", s.type}, {"hex", hex_encode(s.text)}});
    std::string l = j.dump() + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
}

/* A worker's last line: where the source ended, and why when it was not
 * whole (the parent says it, once for all its workers). */
void worker_end(double end_t, const std::string &error) {
    json j;
    j["end"] = end_t;
    if (!error.empty())
        j["error"] = error;
    std::printf("%s\n", json_line(j).c_str());
    std::fflush(stdout);
}

/* ---- the modes ------------------------------------------------------- */

int finish(int rc, const WatchOptions &o, const Report &report, double end_t,
           const std::string &source_error) {
    if (!source_error.empty()) {
        std::fprintf(stderr, "rtsim: %s: %s\n", o.source.c_str(), source_error.c_str());
        if (rc == kExitOk || rc == kExitNothing)
            rc = kExitError;
    }
    if (o.shard < 0 && report.passes() > 0) {
        report.summary(end_t);
        if (!o.plot.empty()) {
            std::string err;
            if (!report.plot(end_t, err)) {
                std::fprintf(stderr, "rtsim: %s\n", err.c_str());
                rc = kExitError;
            }
        }
    }
    if (g_stop && rc != kExitPipe) {
        std::fprintf(stderr, "rtsim: interrupted\n");
        return 128 + g_stop;
    }
    if (rc == kExitOk && !report.read_any() && o.shard < 0)
        rc = kExitNothing;
    return rc;
}

/* As on the camera: the clip plays on its clock, and the real-time side
 * asks for a scan after each completion notice (or at a fixed rate). */
int watch_timed(const WatchOptions &o, VideoSource &src) {
    Rig rig;
    Report report(o);
    Passes passes;
    int rc = start_rig(o, rig, passes);
    if (rc >= 0)
        return finish(rc, o, report, 0, std::string());
    Sensor sensor(src, *rig.mem, o.fit);
    passes.set_sensor(&sensor);
    sensor.start_clock();
    while (!sensor.shown_any() && !sensor.ended() && !g_stop)
        std::this_thread::sleep_for(milliseconds(1));

    const Clock::duration period = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(1.0 / o.rate))
                                              : Clock::duration::zero();
    Clock::time_point next_req = Clock::now();
    Clock::time_point last_event = Clock::now();
    uint64_t looks_at_req = 0, passes_done = 0;
    bool sent_any = false;
    rc = kExitOk;
    for (;;) {
        if (g_stop)
            break;
        const Clock::time_point now = Clock::now();
        /* A request is outstanding until a look after it; a look until its
         * pass is done. */
        const uint64_t looks = passes.looks_seen();
        const bool requested = sent_any && looks == looks_at_req;
        const bool busy = requested || looks > passes_done;
        const bool due = o.rate > 0 ? now >= next_req : !busy;
        if (!sensor.ended() && due) {
            if (!request(o)) {
                rc = kExitError;
                break;
            }
            sent_any = true;
            looks_at_req = looks;
            last_event = now;
            next_req += period;
            if (next_req < now)
                next_req = now + period; /* never a burst to catch up */
            continue;
        }
        Pass p;
        if (passes.next(p, kSlice)) {
            ++passes_done;
            rig.peer->clear(); /* the pass has its records: none is kept */
            last_event = Clock::now();
            if (!report.add(p)) {
                rc = kExitPipe;
                break;
            }
            continue;
        }
        if (!rig.svc->running()) {
            std::fprintf(stderr, "rtsim: rtmp_client ended during the clip\n");
            rc = kExitError;
            break;
        }
        if (sensor.ended() && !busy)
            break;
        if (busy && Clock::now() - last_event > scaled(kPassTimeout)) {
            std::fprintf(stderr, "rtsim: no completion notice within %lld ms\n",
                         static_cast<long long>(scaled(kPassTimeout).count()));
            rc = kExitError;
            break;
        }
    }
    sensor.stop();
    passes.set_sensor(nullptr);
    if (sensor.late() > 0 && !o.quiet)
        std::fprintf(stderr,
                     "rtsim: %" PRIu64
                     " frames came later than their time: decoding fell behind the clip\n",
                     sensor.late());
    stop_rig(rig);
    return finish(rc, o, report, sensor.end_t(), g_stop ? std::string() : sensor.error());
}

/* Every frame once, time ignored: this process's share of them (all of
 * them unless it is one of several workers). */
int watch_frames(const WatchOptions &o, VideoSource &src) {
    Rig rig;
    Report report(o);
    Passes passes;
    int rc = start_rig(o, rig, passes);
    if (rc >= 0)
        return finish(rc, o, report, 0, std::string());
    Sensor sensor(src, *rig.mem, o.fit);
    GreyFrame f;
    std::string source_error;
    double end_t = 0;
    rc = kExitOk;
    for (;;) {
        if (g_stop)
            break;
        int n = o.shards > 1 ? src.next(f) : sensor.step(f);
        if (n < 0)
            source_error = src.error();
        if (n <= 0)
            break;
        end_t = f.t + (src.fps() > 0 ? 1.0 / src.fps() : 0);
        if (o.shards > 1) {
            if (int(f.index % uint64_t(o.shards)) != o.shard)
                continue;
            Plane plane = fit_plane(f.luma.data(), f.width, f.height, o.fit);
            rig.mem->write_plane(plane.data());
        }
        if (!request(o)) {
            rc = kExitError;
            break;
        }
        Pass p;
        int w = wait_pass(rig, passes, p);
        if (w <= 0) {
            rc = w < 0 ? kExitError : rc;
            break;
        }
        rig.peer->clear();
        p.frame = f.index;
        p.t = f.t;
        if (o.shard >= 0) {
            worker_pass(p);
        } else if (!report.add(p)) {
            rc = kExitPipe;
            break;
        }
    }
    if (source_error.empty() && !g_stop)
        source_error = src.error();
    stop_rig(rig);
    if (o.shard >= 0) {
        worker_end(end_t, source_error);
        return g_stop ? 128 + g_stop : rc;
    }
    return finish(rc, o, report, end_t, source_error);
}

/* Every frame once over several services: a worker process each (the
 * stand-in serves one registration of the real-time side per process),
 * each taking every n-th frame of the source; their passes are printed in
 * frame order as they come in. */
int watch_sharded(const WatchOptions &o, const std::vector<std::string> &worker_args) {
    const int n = int(o.jobs);
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        std::string part;
        bool done = false;
    };
    std::vector<Worker> ws(static_cast<size_t>(n));
    const std::string self = Service::self_dir() + "/rtsim-watch";
    for (int k = 0; k < n; ++k) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "rtsim: pipe: %s\n", std::strerror(errno));
            return kExitError;
        }
        std::vector<std::string> args = worker_args;
        args.push_back("--shard=" + std::to_string(k) + "/" + std::to_string(n));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(self.c_str()));
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        pid_t pid = -1;
        int e = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        if (e != 0) {
            ::close(p[0]);
            std::fprintf(stderr, "rtsim: cannot start %s: %s\n", self.c_str(), std::strerror(e));
            for (Worker &w : ws)
                if (w.pid > 0)
                    ::kill(w.pid, SIGTERM);
            break;
        }
        ws[size_t(k)].pid = pid;
        ws[size_t(k)].fd = p[0];
    }

    Report report(o);
    std::map<uint64_t, Pass> ready;
    uint64_t next_frame = 0;
    double end_t = 0;
    std::string source_error;
    int rc = kExitOk;
    bool closed = false;
    auto flush_ready = [&]() {
        for (;;) {
            auto it = ready.find(next_frame);
            if (it == ready.end()) {
                /* A frame its worker never sent is past the source's end. */
                Worker &owner = ws[size_t(next_frame % uint64_t(n))];
                if (!owner.done || ready.empty())
                    return;
                ++next_frame;
                continue;
            }
            if (!closed && !report.add(it->second))
                closed = true;
            ready.erase(it);
            ++next_frame;
        }
    };
    for (;;) {
        std::vector<pollfd> pfds;
        std::vector<size_t> who;
        for (size_t k = 0; k < ws.size(); ++k)
            if (ws[k].fd >= 0) {
                pfds.push_back({ws[k].fd, POLLIN, 0});
                who.push_back(k);
            }
        if (pfds.empty())
            break;
        if (g_stop || closed)
            for (Worker &w : ws)
                if (w.pid > 0)
                    ::kill(w.pid, SIGTERM);
        int r = ::poll(pfds.data(), pfds.size(), 50);
        if (r < 0 && errno != EINTR)
            break;
        for (size_t i = 0; r > 0 && i < pfds.size(); ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Worker &w = ws[who[i]];
            char buf[65536];
            ssize_t got = ::read(w.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ::close(w.fd);
                w.fd = -1;
                w.done = true;
                continue;
            }
            w.part.append(buf, size_t(got));
            size_t nl;
            while ((nl = w.part.find('\n')) != std::string::npos) {
                json j = json::parse(w.part.substr(0, nl), nullptr, false);
                w.part.erase(0, nl + 1);
                if (!j.is_object())
                    continue;
                if (j.contains("end")) {
                    if (j["end"].is_number())
                        end_t = std::max(end_t, j["end"].get<double>());
                    if (j.contains("error") && j["error"].is_string())
                        source_error = j["error"].get<std::string>();
                    continue;
                }
                if (!j.contains("frame") || !j["frame"].is_number_unsigned() ||
                    !j.contains("results") || !j["results"].is_array())
                    continue;
                Pass p;
                p.frame = j["frame"].get<uint64_t>();
                p.t = j.value("t", 0.0);
                for (const json &s : j["results"]) {
                    Symbol sym;
                    if (!s.is_object() || !s.contains("type") || !s["type"].is_string() ||
                        !s.contains("hex") || !s["hex"].is_string() ||
                        !hex_decode(s["hex"].get<std::string>(), sym.text))
                        continue;
                    sym.type = s["type"].get<std::string>();
                    p.results.push_back(std::move(sym));
                }
                ready[p.frame] = std::move(p);
            }
        }
        flush_ready();
    }
    for (Worker &w : ws) {
        if (w.pid <= 0)
            continue;
        int st = 0;
        while (::waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!g_stop && !closed && (!WIFEXITED(st) || (WEXITSTATUS(st) != 0)))
            rc = kExitError;
    }
    for (Worker &w : ws)
        w.done = true;
    flush_ready();
    if (closed)
        rc = kExitPipe;
    return finish(rc, o, report, end_t, source_error);
}

} // namespace

int watch(const WatchOptions &o, const std::vector<std::string> &worker_args) {
    install_signals();
    std::string err;
    std::unique_ptr<VideoSource> src = open_source(o.source, o.src, err);
    if (src && o.every_frame && o.shard < 0 && o.jobs > 1) {
        src.reset(); /* each worker opens it again */
        return watch_sharded(o, worker_args);
    }
    if (!src) {
        if (o.shard >= 0) {
            worker_end(0, err);
            return kExitError;
        }
        std::fprintf(stderr, "rtsim: %s\n", err.c_str());
        return kExitError;
    }
    if (o.every_frame)
        return watch_frames(o, *src);
    return watch_timed(o, *src);
}

} // namespace rtsim
