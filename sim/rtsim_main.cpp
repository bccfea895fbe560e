/*
 * rtsim: the real-time side of the camera, simulated on a development host.
 *
 * It drives rtmp_client the way the camera's real-time OS does: it answers
 * the service's frame-address query, keeps the luma plane in the emulated
 * physical memory, sends scan requests and prints the notices and results
 * that come back. `rtsim scan` prints them as zbarimg does, so that scripts
 * written for zbarimg take rtsim unchanged. `rtsim --help` has the commands.
 */
#include "results.h"
#include "rtsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ambaipc.h"
#include "ambaipc_host.h"

using namespace rtsim;
using std::chrono::milliseconds;
using json = nlohmann::ordered_json;

namespace {

constexpr milliseconds kReadyTimeout(10000);
constexpr milliseconds kScanTimeout(30000);
constexpr milliseconds kStopTimeout(2000);
/* How long the service's log may lag behind its records (it writes a
 * symbol's log lines before it sends the symbol, but on another channel). */
constexpr milliseconds kLogLag(5000);
/* How long an interrupted scan --attach waits for the completion notice of
 * the request it sent, so that no later scan receives its results. */
constexpr milliseconds kDrainTimeout(5000);
constexpr int kMaxJobs = 16;

/* Exit statuses, as zbarimg has them. */
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoSymbol = 4;
/* A closed standard output ends rtsim quietly with the status a shell shows
 * for a process ended by SIGPIPE. */
constexpr int kExitPipe = 128 + SIGPIPE;

const char *const kAddrFile = "rtmp_client.addr";
const char *const kLogFile = "rtmp_client.log";
const char *const kPidFile = "rtmp_client.pid";

/* Set by the signal thread on SIGINT, SIGTERM or SIGHUP (the signal, and how
 * many have come); every wait below looks at it, so an interrupted run still
 * stops its service and removes its directory. */
std::atomic<int> g_signal{0};
std::atomic<int> g_signals{0};
/* Set when standard output has been closed by its reader. */
std::atomic<bool> g_stdout_closed{false};

void start_signal_thread() {
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    /* Blocked before any other thread exists, so every thread inherits it;
     * the children get the default mask and dispositions back (service.cpp). */
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    /* A closed pipe is seen as EPIPE where we write, not as a signal. */
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                return;
            g_signal = sig;
            ++g_signals;
        }
    }).detach();
}

bool stdout_closed() {
    if (g_stdout_closed)
        return true;
    /* The write end of a pipe whose reader has gone polls as POLLERR. */
    struct pollfd p = {STDOUT_FILENO, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR))
        g_stdout_closed = true;
    return g_stdout_closed;
}

/* Writes one line to standard output; false (and a note for every wait)
 * when the reader has gone. */
bool out_line(const std::string &line) {
    if (g_stdout_closed)
        return false;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        g_stdout_closed = true;
        return false;
    }
    return true;
}

std::string json_dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Options {
    int n = 1;
    int32_t param = RTMP_YUV_HEIGHT;
    uint32_t addr = PeerConfig().yuv_addr;
    bool addr_given = false;
    int32_t reply_cmd = RTMP_CMD_QUERY_FRAME;
    Fit fit;
    std::string border; /* as given, for the workers */
    uint64_t max_pixels = kDefaultMaxPixels;
    std::string bin;
    bool verbose = false;
    bool json = false;
    bool quiet = false;
    bool raw = false;
    bool with_image = false;
    bool attach = false;
    bool until_ready = false;
    bool worker = false;
    int jobs = 0;
    std::vector<std::string> images;
    std::string send_cmd;
};

int default_jobs() {
    cpu_set_t set;
    int n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
    return std::max(1, std::min(kMaxJobs, n));
}

std::string service_path(const Options &o) {
    return o.bin.empty() ? Service::default_binary() : o.bin;
}

/* The shared rendezvous directory (for start, peer, send and scan --attach),
 * as the stand-in resolves and checks it; it prints why when it refuses. */
bool shared_dir(std::string &dir) {
    char buf[PATH_MAX];
    if (!ambaipc_host_dir(buf, sizeof buf))
        return false;
    dir = buf;
    return true;
}

/* One line per record, for run and peer. */
void print_record(const Record &r, const Options &o) {
    char line[160];
    switch (r.cmd()) {
    case RTMP_CMD_QUERY_FRAME:
        if (o.reply_cmd == RTMP_CMD_QUERY_FRAME)
            std::snprintf(line, sizeof line,
                          "query QUERY_FRAME (cmd 1), answered yuv_addr 0x%08" PRIx32, o.addr);
        else
            std::snprintf(line, sizeof line,
                          "query QUERY_FRAME (cmd 1), answered cmd %" PRId32
                          " yuv_addr 0x%08" PRIx32,
                          o.reply_cmd, o.addr);
        out_line(line);
        break;
    case RTMP_CMD_READY:
        out_line("notice READY (cmd 2)");
        break;
    case RTMP_CMD_SCAN_DONE:
        out_line("notice SCAN_DONE (cmd 5)");
        break;
    case 0:
        out_line("result \"" + escape_text(r.text()) + "\"");
        break;
    default:
        std::snprintf(line, sizeof line, "record cmd %" PRId32 " param %" PRId32 " \"", r.cmd(),
                      r.param());
        out_line(line + escape_text(r.text()) + "\"");
    }
}

bool is_result(const Record &r) {
    return r.cmd() != RTMP_CMD_QUERY_FRAME && r.cmd() != RTMP_CMD_READY &&
           r.cmd() != RTMP_CMD_SCAN_DONE;
}

enum class Waited { Ok, Timeout, Signal, ServiceEnded, Closed };

/* Waits for the nth record with this cmd, in short slices so that a signal,
 * a closed standard output or the end of the service cuts the wait short. */
Waited wait_record(const Peer &peer, int32_t cmd, size_t nth, milliseconds timeout, Service *svc) {
    const Clock::time_point deadline = Clock::now() + scaled(timeout);
    for (;;) {
        if (peer.wait_cmd(cmd, nth, milliseconds(50)))
            return Waited::Ok;
        if (g_signal)
            return Waited::Signal;
        if (stdout_closed())
            return Waited::Closed;
        if (svc && !svc->running())
            return peer.wait_cmd(cmd, nth, milliseconds(0)) ? Waited::Ok : Waited::ServiceEnded;
        if (Clock::now() >= deadline)
            return Waited::Timeout;
    }
}

void dump_service_output(Service &svc) {
    for (const std::string &l : svc.lines())
        std::fprintf(stderr, "  rtmp_client: %s\n", escape_text(l).c_str());
    for (const std::string &l : svc.err_lines())
        std::fprintf(stderr, "  rtmp_client (stderr): %s\n", escape_text(l).c_str());
}

void report_ended(Service &svc) {
    int st = svc.wait_exit(milliseconds(1000));
    if (st < 0)
        std::fprintf(stderr, "rtsim: rtmp_client ended by signal %d\n", -st);
    else
        std::fprintf(stderr, "rtsim: rtmp_client exited with status %d\n", st);
    dump_service_output(svc);
}

/* Reports a wait that did not end well; returns the exit status. */
int wait_failed(Waited w, const char *what, milliseconds timeout, Service *svc) {
    switch (w) {
    case Waited::Signal:
        std::fprintf(stderr, "rtsim: interrupted\n");
        return 128 + g_signal;
    case Waited::Closed:
        return kExitPipe;
    case Waited::ServiceEnded:
        std::fprintf(stderr, "rtsim: rtmp_client ended before %s\n", what);
        if (svc)
            report_ended(*svc);
        return kExitError;
    default:
        std::fprintf(stderr, "rtsim: no %s within %lld ms\n", what,
                     static_cast<long long>(scaled(timeout).count()));
        if (svc)
            dump_service_output(*svc);
        return kExitError;
    }
}

/* SIGTERM ends the service at once (it keeps the default disposition);
 * SIGKILL only if it has not gone within the bound. */
void stop_service(Service &svc) {
    svc.kill_now(SIGTERM);
    if (svc.wait_exit(kStopTimeout) == -1 && svc.running()) {
        svc.kill_now(SIGKILL);
        svc.wait_exit(kStopTimeout);
    }
}

/* Starts the service in the current rendezvous directory and waits for its
 * readiness notice. */
int start_service(const Options &o, const Peer &peer, std::unique_ptr<Service> &svc) {
    svc.reset(new Service(service_path(o)));
    if (!svc->started()) {
        std::fprintf(stderr, "rtsim: %s\n", svc->error().c_str());
        return kExitError;
    }
    if (o.verbose)
        svc->on_line([](const std::string &l, bool is_err) {
            std::fprintf(stderr, "rtmp_client%s: %s\n", is_err ? " (stderr)" : "",
                         escape_text(l).c_str());
        });
    Waited w = wait_record(peer, RTMP_CMD_READY, 1, kReadyTimeout, svc.get());
    if (w != Waited::Ok)
        return wait_failed(w, "readiness notice", kReadyTimeout, svc.get());
    return -1;
}

bool make_peer(const Options &o, std::unique_ptr<Peer> &peer, const std::string &dir) {
    PeerConfig cfg;
    cfg.yuv_addr = o.addr;
    cfg.reply_cmd = o.reply_cmd;
    peer.reset(new Peer(cfg));
    if (!peer->registered()) {
        std::fprintf(stderr,
                     "rtsim: cannot serve the real-time side's program in %s; is another "
                     "rtsim (peer, scan --attach) still serving there?\n",
                     dir.c_str());
        return false;
    }
    return true;
}

bool make_physmem(const std::string &dir, uint32_t addr, std::unique_ptr<PhysMem> &mem) {
    mem.reset(new PhysMem(dir, addr));
    if (!mem->ok()) {
        std::fprintf(stderr, "rtsim: %s\n", mem->error().c_str());
        return false;
    }
    return true;
}

int cmd_run(const Options &o) {
    RendezvousDir dir;
    if (!dir.ok())
        return kExitError;
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir.path(), o.addr, mem) || !make_peer(o, peer, dir.path()))
        return kExitError;
    peer->on_record([&o](const Record &r) { print_record(r, o); });

    std::unique_ptr<Service> svc;
    int rc = start_service(o, *peer, svc);
    if (rc >= 0)
        return rc;
    for (int i = 0; i < o.n; ++i) {
        size_t done = 0;
        for (const Record &r : peer->records())
            done += r.cmd() == RTMP_CMD_SCAN_DONE;
        if (send_command(RTMP_CMD_SCAN, o.param) != 0) {
            std::fprintf(stderr, "rtsim: scan request %d not accepted by rtmp_client\n", i + 1);
            return kExitError;
        }
        Waited w = wait_record(*peer, RTMP_CMD_SCAN_DONE, done + 1, kScanTimeout, svc.get());
        if (w != Waited::Ok)
            return wait_failed(w, "completion notice", kScanTimeout, svc.get());
    }
    stop_service(*svc);
    return kExitOk;
}

/* ---- scan ------------------------------------------------------------ */

/* Where the service's output is read: the pipes of a service rtsim started,
 * or the log file `rtsim start` appends it to. */
class ServiceLog {
  public:
    explicit ServiceLog(Service *svc) : svc_(svc) {}
    explicit ServiceLog(const std::string &path) : path_(path) {
        /* Only what is written from now on is ours. */
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            offset_ = uint64_t(st.st_size);
        else
            path_.clear();
    }
    bool available() const { return svc_ != nullptr || !path_.empty(); }
    /* Marks the lines so far as seen (before a request is sent). */
    void mark() {
        refresh();
        cursor_ = lines_.size();
    }
    /* Fills in types and truncation for the symbols of the pass that ended
     * last, waiting a while for the log to catch up. */
    void annotate(std::vector<Symbol> &syms) {
        for (Symbol &s : syms)
            s.type = "UNKNOWN";
        if (!available())
            return;
        const Clock::time_point deadline = Clock::now() + scaled(kLogLag);
        for (;;) {
            refresh();
            size_t end = match_pass(lines_, cursor_, syms);
            if (end != 0) {
                cursor_ = end;
                return;
            }
            if (Clock::now() >= deadline || g_signal)
                return;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

  private:
    void refresh() {
        if (svc_) {
            lines_ = svc_->lines();
            return;
        }
        if (path_.empty())
            return;
        /* The log is a file a tool reads: opened without blocking, only when
         * it is a regular file, read in bounded pieces, lines cut at a bound
         * far above the longest line the service writes. */
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < offset_) {
            ::close(fd);
            return;
        }
        char buf[65536];
        for (int pieces = 0; pieces < 64; ++pieces) {
            ssize_t n = ::pread(fd, buf, sizeof buf, off_t(offset_));
            if (n <= 0)
                break;
            offset_ += uint64_t(n);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    lines_.push_back(std::move(part_));
                    part_.clear();
                } else if (part_.size() < kMaxLine) {
                    part_ += buf[i];
                }
            }
        }
        ::close(fd);
    }

    static constexpr size_t kMaxLine = 65536;
    Service *svc_ = nullptr;
    std::string path_;
    uint64_t offset_ = 0;
    std::string part_;
    std::vector<std::string> lines_;
    size_t cursor_ = 0;
};

/* The records of the request in flight: nothing that arrives before the
 * service has acknowledged our request counts, so a result of an earlier
 * request (of an rtsim that was interrupted) is never taken for ours. */
struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool done = false;
    std::vector<std::string> texts;
    Clock::time_point done_at;

    void on_record(const Record &r) {
        std::lock_guard<std::mutex> lk(mu);
        if (!armed || done)
            return;
        if (r.cmd() == RTMP_CMD_SCAN_DONE) {
            done = true;
            done_at = r.at;
            cv.notify_all();
        } else if (is_result(r)) {
            texts.push_back(r.text());
        }
    }
    void arm() {
        std::lock_guard<std::mutex> lk(mu);
        armed = true;
        done = false;
        texts.clear();
    }
    bool wait_done(milliseconds slice) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, slice, [this] { return done; });
    }
};

/* The frame address a service started by `rtsim start` was given, from the
 * file start wrote beside it: at most 8 hex digits and a newline. */
enum class AddrFile { Missing, Ok, Bad };

AddrFile read_addr_file(const std::string &path, uint32_t &addr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? AddrFile::Missing : AddrFile::Bad;
    struct stat st;
    char buf[16];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || n > 9)
        return AddrFile::Bad;
    std::string s(buf, size_t(n));
    if (s.back() == '\n')
        s.pop_back();
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdef") != std::string::npos)
        return AddrFile::Bad;
    addr = uint32_t(std::strtoul(s.c_str(), nullptr, 16));
    return AddrFile::Ok;
}

/* Scans the images one after another with one service; hands each result
 * to `emit` as soon as it is known. Returns -1 when every image was
 * attempted, else the exit status of a failure that ended the run. */
int scan_images(const Options &o, const std::vector<std::string> &images,
                const std::function<void(ImageResult &&)> &emit) {
    std::unique_ptr<RendezvousDir> priv;
    std::string dir;
    Options eff = o;
    if (o.attach) {
        if (!shared_dir(dir))
            return kExitError;
        uint32_t recorded = 0;
        switch (read_addr_file(dir + "/" + kAddrFile, recorded)) {
        case AddrFile::Ok:
            if (o.addr_given && o.addr != recorded) {
                std::fprintf(stderr,
                             "rtsim: the rtmp_client in %s was given frame address %08" PRIx32
                             ", not %08" PRIx32 "\n",
                             dir.c_str(), recorded, o.addr);
                return kExitError;
            }
            eff.addr = recorded;
            break;
        case AddrFile::Bad:
            std::fprintf(stderr, "rtsim: %s/%s does not hold a frame address\n", dir.c_str(),
                         kAddrFile);
            return kExitError;
        case AddrFile::Missing: /* a service started by hand: --addr says it */
            break;
        }
    } else {
        priv.reset(new RendezvousDir);
        if (!priv->ok())
            return kExitError;
        dir = priv->path();
    }
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir, eff.addr, mem) || !make_peer(eff, peer, dir))
        return kExitError;

    Inflight fl;
    peer->on_record([&fl](const Record &r) { fl.on_record(r); });

    std::unique_ptr<Service> svc;
    std::unique_ptr<ServiceLog> log;
    if (o.attach)
        log.reset(new ServiceLog(dir + "/" + kLogFile));
    for (const std::string &image : images) {
        if (g_signal) {
            std::fprintf(stderr, "rtsim: interrupted\n");
            return 128 + g_signal;
        }
        if (stdout_closed())
            return kExitPipe;
        ImageResult res;
        res.image = image;
        Plane plane;
        if (!load_plane(image, plane, res.error, o.fit, o.max_pixels)) {
            emit(std::move(res));
            continue;
        }
        mem->write_plane(plane.data());
        /* The service maps the window when it starts, so it is started only
         * once there is a picture to scan. */
        if (!o.attach && !svc) {
            int rc = start_service(eff, *peer, svc);
            if (rc >= 0)
                return rc;
            log.reset(new ServiceLog(svc.get()));
        }
        log->mark();
        const Clock::time_point sent = Clock::now();
        if (send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0) {
            if (o.attach)
                std::fprintf(stderr,
                             "rtsim: no rtmp_client answers in %s (start one with 'rtsim "
                             "start', see rtsim --help)\n",
                             dir.c_str());
            else
                std::fprintf(stderr, "rtsim: scan request not accepted by rtmp_client\n");
            return kExitError;
        }
        fl.arm();
        const Clock::time_point deadline = sent + scaled(kScanTimeout);
        while (!fl.wait_done(milliseconds(50))) {
            Waited w = Waited::Ok;
            if (g_signal)
                w = Waited::Signal;
            else if (stdout_closed())
                w = Waited::Closed;
            else if (svc && !svc->running())
                w = Waited::ServiceEnded;
            else if (Clock::now() >= deadline)
                w = Waited::Timeout;
            if (w == Waited::Ok)
                continue;
            if (w == Waited::ServiceEnded && fl.wait_done(milliseconds(0)))
                break;
            if (o.attach && (w == Waited::Signal || w == Waited::Closed)) {
                /* The service goes on with our request: stay its peer until
                 * the pass has ended (a second signal cuts this short). */
                const int signals = g_signals;
                const Clock::time_point until = Clock::now() + scaled(kDrainTimeout);
                while (!fl.wait_done(milliseconds(50)) && g_signals == signals &&
                       Clock::now() < until) {
                }
            }
            return wait_failed(w, "completion notice", kScanTimeout, svc.get());
        }
        {
            std::lock_guard<std::mutex> lk(fl.mu);
            res.ms = std::chrono::duration<double, std::milli>(fl.done_at - sent).count();
            for (std::string &t : fl.texts) {
                Symbol s;
                s.text = std::move(t);
                res.symbols.push_back(std::move(s));
            }
            fl.armed = false;
        }
        log->annotate(res.symbols);
        emit(std::move(res));
    }
    if (svc)
        stop_service(*svc);
    return -1;
}

/* Prints one image's result as the options say and keeps the totals for
 * the summary line and the exit status. */
struct Printer {
    const Options &o;
    size_t images = 0, symbols = 0;
    bool error = false, missed = false;

    void print(const ImageResult &r) {
        if (!r.error.empty()) {
            error = true;
            std::fprintf(stderr, "rtsim: %s\n", escape_text(r.error).c_str());
            if (o.json) {
                /* The image is named beside the message already. */
                const std::string head = r.image + ": ";
                const bool named = r.error.compare(0, head.size(), head) == 0;
                out_line(json_dump({{"image", r.image},
                                    {"error", named ? r.error.substr(head.size()) : r.error}}));
            }
            return;
        }
        ++images;
        symbols += r.symbols.size();
        if (r.symbols.empty())
            missed = true;
        if (o.json) {
            json res = json::array();
            for (const Symbol &s : r.symbols)
                res.push_back({{"type", s.type},
                               {"text", s.text},
                               {"bytes", s.text.size()},
                               {"truncated", s.truncated}});
            out_line(json_dump({{"image", r.image}, {"results", res}, {"ms", long(r.ms + 0.5)}}));
        } else {
            for (const Symbol &s : r.symbols) {
                std::string line = o.with_image ? escape_text(r.image) + ": " : std::string();
                if (!o.raw)
                    line += s.type + ":";
                out_line(line + escape_text(s.text));
            }
        }
        for (const Symbol &s : r.symbols)
            if (s.truncated && !o.json)
                std::fprintf(stderr, "rtsim: %s: the service cut a %s text to %zu bytes\n",
                             escape_text(r.image).c_str(), s.type.c_str(), s.text.size());
    }

    int finish(Clock::time_point t0) {
        if (!o.quiet) {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            std::fprintf(stderr, "scanned %zu barcode symbols from %zu images in %.2f seconds\n\n",
                         symbols, images, s);
            if (missed)
                std::fprintf(stderr, "WARNING: barcode data was not detected in some image(s)\n\n");
        }
        return error ? kExitError : missed ? kExitNoSymbol : kExitOk;
    }
};

/* Several services at once: N copies of rtsim, each scanning every N-th
 * image with a service of its own in a private rendezvous directory (the
 * stand-in serves a program once per process, so one process cannot be the
 * peer of several services). Their results are printed in the order of the
 * arguments as soon as each is next in turn. */
int scan_parallel(const Options &o, Printer &pr, int jobs) {
    const size_t count = o.images.size();
    std::mutex mu;
    std::vector<std::optional<ImageResult>> results(count);
    size_t next = 0;
    auto flush = [&]() {
        while (next < count && results[next]) {
            pr.print(*results[next]);
            results[next].reset();
            ++next;
        }
    };

    std::vector<std::string> common = {"scan", "--worker", "-j", "1"};
    if (!o.bin.empty())
        common.insert(common.end(), {"--bin", o.bin});
    if (o.verbose)
        common.push_back("--verbose");
    std::vector<std::unique_ptr<Service>> workers;
    std::vector<std::vector<size_t>> assigned(static_cast<size_t>(jobs));
    for (size_t i = 0; i < count; ++i)
        assigned[i % size_t(jobs)].push_back(i);
    for (int k = 0; k < jobs; ++k) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--max-pixels", std::to_string(o.max_pixels)});
        if (!o.border.empty())
            args.push_back("--border=" + o.border);
        args.push_back("--");
        for (size_t i : assigned[size_t(k)])
            args.push_back(o.images[i]);
        workers.emplace_back(new Service(Service::self_dir() + "/rtsim", args));
        Service &w = *workers.back();
        if (!w.started()) {
            std::fprintf(stderr, "rtsim: %s\n", w.error().c_str());
            for (auto &p : workers)
                p->kill_now(SIGTERM);
            return kExitError;
        }
        const std::vector<size_t> *mine = &assigned[size_t(k)];
        w.on_line([&, mine](const std::string &line, bool is_err) {
            if (is_err) {
                std::fprintf(stderr, "%s\n", escape_text(line).c_str());
                return;
            }
            ImageResult r;
            size_t idx = 0;
            if (!parse_worker_line(line, mine->size(), idx, r))
                return;
            std::lock_guard<std::mutex> lk(mu);
            r.image = o.images[(*mine)[idx]];
            results[(*mine)[idx]] = std::move(r);
            flush();
        });
    }

    int status = -1;
    for (;;) {
        bool any = false;
        for (auto &w : workers)
            any = w->running() || any;
        if (!any)
            break;
        if (g_signal || stdout_closed()) {
            for (auto &w : workers)
                w->kill_now(SIGTERM);
            status = g_signal ? 128 + g_signal : kExitPipe;
            if (g_signal)
                std::fprintf(stderr, "rtsim: interrupted\n");
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    int worst = -1;
    for (auto &w : workers) {
        int st = w->wait_exit(kStopTimeout + kStopTimeout);
        if (st == -1 && w->running()) {
            w->kill_now(SIGKILL);
            st = w->wait_exit(kStopTimeout);
        }
        if (st != kExitOk && st != kExitNoSymbol && st != -1)
            worst = st < 0 ? kExitError : st;
    }
    std::lock_guard<std::mutex> lk(mu);
    if (status >= 0)
        return status;
    /* Images a worker never reported: it failed, and said why on stderr. */
    for (size_t i = next; i < count; ++i)
        if (!results[i]) {
            ImageResult r;
            r.image = o.images[i];
            r.error = o.images[i] + ": not scanned";
            results[i] = std::move(r);
        }
    flush();
    return worst >= 0 && worst != kExitError ? worst : -1;
}

int cmd_scan(const Options &o) {
    const Clock::time_point t0 = Clock::now();
    if (o.worker) {
        size_t index = 0;
        int rc = scan_images(o, o.images,
                             [&index](ImageResult &&r) { out_line(worker_line(r, index++)); });
        return rc >= 0 ? rc : kExitOk;
    }
    Printer pr{o};
    const int jobs = std::min<int>(o.attach ? 1 : o.jobs, int(o.images.size()));
    int rc;
    if (jobs > 1)
        rc = scan_parallel(o, pr, jobs);
    else
        rc = scan_images(o, o.images, [&pr](ImageResult &&r) { pr.print(r); });
    if (rc >= 0)
        return rc;
    if (g_stdout_closed)
        return kExitPipe;
    return pr.finish(t0);
}

/* Whether a service already serves in dir: a connection to its socket is
 * accepted. Made here rather than with a client of the library, which
 * reports every failed connection on stderr. */
bool service_answers(const std::string &dir) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.%u", unsigned(RTMP_SVC_PROG_ID),
                  unsigned(RTMP_PROG_VERS));
    const std::string path = dir + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool write_small_file(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

int cmd_start(const Options &o) {
    std::string dir;
    if (!shared_dir(dir))
        return kExitError;
    if (service_answers(dir)) {
        std::fprintf(stderr, "rtsim: an rtmp_client already serves in %s\n", dir.c_str());
        return kExitError;
    }
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir, o.addr, mem) || !make_peer(o, peer, dir))
        return kExitError;

    const std::string log = dir + "/" + kLogFile;
    std::string err;
    pid_t pid = spawn_detached(service_path(o), {}, log, err);
    if (pid < 0) {
        std::fprintf(stderr, "rtsim: %s\n", err.c_str());
        return kExitError;
    }
    const Clock::time_point deadline = Clock::now() + scaled(kReadyTimeout);
    int status = 0;
    bool ended = false;
    while (!peer->wait_cmd(RTMP_CMD_READY, 1, milliseconds(50))) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (g_signal || Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "rtsim: %s\n",
                         g_signal ? "interrupted" : "no readiness notice in time");
            return g_signal ? 128 + g_signal : kExitError;
        }
    }
    if (ended) {
        std::fprintf(stderr, "rtsim: rtmp_client ended before its readiness notice; see %s\n",
                     log.c_str());
        return kExitError;
    }
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08" PRIx32 "\n", o.addr);
    if (!write_small_file(dir + "/" + kPidFile, std::to_string(pid) + "\n") ||
        !write_small_file(dir + "/" + kAddrFile, addr)) {
        std::fprintf(stderr, "rtsim: cannot write %s/%s or %s: %s\n", dir.c_str(), kPidFile,
                     kAddrFile, std::strerror(errno));
        ::kill(pid, SIGTERM);
        return kExitError;
    }
    char line[PATH_MAX * 2 + 80];
    std::snprintf(line, sizeof line, "rtmp_client (pid %d) is running in %s, output in %s",
                  int(pid), dir.c_str(), log.c_str());
    out_line(line);
    return kExitOk;
}

int cmd_peer(const Options &o) {
    std::string dir;
    if (!shared_dir(dir))
        return kExitError;
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir, o.addr, mem) || !make_peer(o, peer, dir))
        return kExitError;
    peer->on_record([&o](const Record &r) { print_record(r, o); });
    std::fprintf(stderr, "rtsim: serving the real-time side in %s (yuv_addr 0x%08" PRIx32 ")\n",
                 dir.c_str(), o.addr);
    for (;;) {
        if (o.until_ready && peer->wait_cmd(RTMP_CMD_READY, 1, milliseconds(50)))
            return kExitOk;
        if (!o.until_ready)
            std::this_thread::sleep_for(milliseconds(50));
        if (g_signal)
            return kExitOk;
        if (stdout_closed())
            return kExitPipe;
    }
}

bool parse_number(const std::string &s, long long lo, long long hi, int base, long long &out) {
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, base);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

int cmd_send(const Options &o) {
    long long cmd = 0;
    if (!parse_number(o.send_cmd, INT32_MIN, INT32_MAX, 0, cmd)) {
        std::fprintf(stderr, "rtsim: CMD must be a 32-bit number, not '%s'\n",
                     escape_text(o.send_cmd).c_str());
        return kExitUsage;
    }
    std::string dir;
    if (!shared_dir(dir))
        return kExitError;
    std::vector<uint8_t> reply;
    int rc = send_command(int32_t(cmd), o.param, &reply);
    if (rc != 0) {
        std::fprintf(stderr, "rtsim: no rtmp_client answers in %s\n", dir.c_str());
        return kExitError;
    }
    size_t nonzero = 0;
    for (uint8_t b : reply)
        nonzero += b != 0;
    char line[128];
    std::snprintf(line, sizeof line, "sent cmd %lld param %" PRId32 ", reply %s", cmd, o.param,
                  nonzero ? "not all zero" : "all zero");
    out_line(line);
    return kExitOk;
}

} // namespace

namespace {

const char kScanHelp[] =
    "Loads each IMAGE, turns it into a 1920x1080 luma frame, writes it into the\n"
    "emulated physical memory, sends a scan request (command 4, param 1080) and\n"
    "prints what the service relays, one line per symbol as zbarimg prints it:\n"
    "TYPE:TEXT, the type the service logged for the symbol (QR-Code, EAN-13,\n"
    "CODE-128 ...) and the text with control bytes as \\xHH. The summary line and\n"
    "warnings go to standard error.\n"
    "\n"
    "Pictures: PNG, JPEG (baseline and progressive), BMP, GIF (first frame),\n"
    "binary PGM and PPM (any maxval, rescaled to 0..255), or a raw 1920x1080 luma\n"
    "plane of exactly 2073600 bytes. Colour becomes BT.601 luma; a larger picture\n"
    "is scaled down into the frame keeping its aspect, a smaller one is centred\n"
    "and never enlarged. Only regular files are read; a picture over the pixel\n"
    "limit or a file too short for the size its header claims is refused before\n"
    "it is decoded.\n"
    "\n"
    "--border says how a picture smaller than the frame is fitted: flat (the\n"
    "default: its light evened out as zbar evens it on the picture itself, then\n"
    "its edge pixels repeated outwards; this reads closest to what zbar reads on\n"
    "the picture itself), edge (the edge pixels repeated, the picture as it is),\n"
    "mirror, mean, median, white, black or a grey level 0..255 around it.\n"
    "\n"
    "Without --attach, rtsim starts rtmp_client in private rendezvous\n"
    "directories, -j at a time, and stops them after the last image; results\n"
    "come in the order of the arguments. --attach scans with the service that\n"
    "'rtsim start' left running in $AMBAIPC_DIR (or /tmp/ambaipc-<uid>), at the\n"
    "frame address start recorded there.\n"
    "\n"
    "JSON (--json): one object per image and line,\n"
    "  "
    "{\"image\":PATH,\"results\":[{\"type\":T,\"text\":S,\"bytes\":N,\"truncated\":B}],\"ms\":N}\n"
    "or {\"image\":PATH,\"error\":MESSAGE}; ms from the request to the completion\n"
    "notice; truncated: the service cut the text to fit its 1024-byte record.\n"
    "\n"
    "Exit status: 0 every image gave a symbol, 4 some gave none, 1 an image could\n"
    "not be read or the service failed, 2 usage, 130/143 interrupted, 141 standard\n"
    "output closed.";

void add_common(CLI::App *c, Options &o) {
    c->add_option("--bin", o.bin, "the service binary (default: installed, else beside rtsim)");
    c->add_flag("-v,--verbose", o.verbose, "echo the service's output to standard error");
}

void add_addr(CLI::App *c, Options &o, std::string &addr_s) {
    c->add_option("--addr", addr_s, "frame address answered to the service, hex (default 10000000)")
        ->check([](const std::string &s) {
            long long v;
            return parse_number(s, 0, UINT32_MAX, 16, v) ? std::string()
                                                         : "a hexadecimal address below 100000000";
        });
    (void)o;
}

} // namespace

int main(int argc, char **argv) {
    /* Lines reach a pipe as they are printed, also from the library's thread. */
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    std::string addr_s;
    o.jobs = default_jobs();

    CLI::App app{"Plays the camera's real-time side against rtmp_client on this host.", "rtsim"};
    app.set_version_flag("--version", std::string("rtsim 1.1"));
    app.require_subcommand(0, 1);
    app.footer("With no command, rtsim runs 'run'. 'rtsim COMMAND --help' tells more.\n"
               "\n"
               "Example, a service kept running between scans:\n"
               "  export AMBAIPC_DIR=$(mktemp -d)\n"
               "  rtsim start\n"
               "  rtsim scan --attach qr.png label.jpg\n"
               "  kill $(cat $AMBAIPC_DIR/rtmp_client.pid)");

    CLI::App *run = app.add_subcommand("run", "start the service, send scan requests, print every "
                                              "notice and result, stop it");
    run->footer("Starts rtmp_client in a private rendezvous directory, waits for its readiness\n"
                "notice, sends N scan requests (command 4, param P) one after another, each\n"
                "after the completion notice of the one before, prints every notice and\n"
                "result as it arrives and stops the service.");
    run->add_option("-n", o.n, "scan requests to send (default 1)")->check(CLI::NonNegativeNumber);
    run->add_option("--param", o.param, "param of the requests (default 1080)");
    add_addr(run, o, addr_s);
    run->add_option("--reply-cmd", o.reply_cmd,
                    "cmd in the answer to the frame-address query (default 1)");
    add_common(run, o);

    CLI::App *scan = app.add_subcommand("scan", "scan pictures through the real service");
    scan->footer(kScanHelp);
    scan->add_flag("-q,--quiet", o.quiet, "no summary line or warnings on standard error");
    scan->add_flag("--raw", o.raw, "the texts alone, without the TYPE: prefix");
    scan->add_flag("-H,--with-image", o.with_image, "each line starts with 'IMAGE: '");
    scan->add_flag("--json", o.json, "one JSON object per image and line");
    scan->add_option("-j,--jobs", o.jobs,
                     "services scanning at once (default: the CPUs rtsim may use, at most 16)")
        ->check(CLI::Range(1, 64));
    scan->add_option("--border", o.border,
                     "flat (default), edge, mirror, mean, median, white, black "
                     "or a grey level 0..255")
        ->check([&o](const std::string &s) {
            return parse_fit(s, o.fit) ? std::string()
                                       : "flat, edge, mirror, mean, median, white, black or 0..255";
        });
    scan->add_option("--max-pixels", o.max_pixels,
                     "refuse pictures of more pixels (default " +
                         std::to_string(kDefaultMaxPixels) + ")")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40));
    scan->add_flag("--attach", o.attach, "scan with the service 'rtsim start' left running");
    add_addr(scan, o, addr_s);
    add_common(scan, o);
    scan->add_flag("--worker", o.worker)->group(""); /* one of -j's processes */
    scan->add_option("IMAGE", o.images, "pictures to scan")->required();

    CLI::App *start = app.add_subcommand("start", "start rtmp_client in $AMBAIPC_DIR for later "
                                                  "'scan --attach' runs");
    start->footer("Answers the service's start-up query, waits for its readiness notice and\n"
                  "leaves it running in the background, its output appended to\n"
                  "$AMBAIPC_DIR/rtmp_client.log, its pid in rtmp_client.pid and the frame\n"
                  "address it was given in rtmp_client.addr. Stop it with\n"
                  "kill $(cat $AMBAIPC_DIR/rtmp_client.pid).");
    add_addr(start, o, addr_s);
    start->add_option("--bin", o.bin, "the service binary (default: installed, else beside rtsim)");

    CLI::App *peer =
        app.add_subcommand("peer", "serve as the real-time side, printing every record");
    peer->footer("Serves as the real-time side in $AMBAIPC_DIR, printing every record that\n"
                 "arrives, until interrupted. For a service started by hand, e.g. under a\n"
                 "debugger: start 'rtsim peer --until-ready' first, then rtmp_client; once\n"
                 "the peer has left, 'scan --attach --addr HEX' drives the service.");
    add_addr(peer, o, addr_s);
    peer->add_option("--reply-cmd", o.reply_cmd,
                     "cmd in the answer to the frame-address query (default 1)");
    peer->add_flag("--until-ready", o.until_ready, "end at the service's readiness notice");

    CLI::App *send = app.add_subcommand("send", "send one command record to the service");
    send->footer("Sends one command record to the service in $AMBAIPC_DIR (e.g. 4 with\n"
                 "--param 1080 while 'rtsim peer' shows what comes back).");
    send->add_option("--param", o.param, "param of the record (default 1080)");
    send->add_option("CMD", o.send_cmd, "the command, a 32-bit number")->required();

    /* The options of run also work without the word run. */
    std::vector<std::string> args(argv + 1, argv + argc);
    static const char *const commands[] = {"run", "scan", "start", "peer", "send"};
    const bool named = !args.empty() && std::find_if(std::begin(commands), std::end(commands),
                                                     [&](const char *c) { return args[0] == c; }) !=
                                            std::end(commands);
    const bool top_only =
        !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    if (!named && !top_only) {
        if (!args.empty() && args[0][0] != '-') {
            std::fprintf(stderr, "rtsim: unknown command '%s' (see rtsim --help)\n",
                         escape_text(args[0]).c_str());
            return kExitUsage;
        }
        args.insert(args.begin(), "run");
    }
    std::reverse(args.begin(), args.end()); /* CLI11 takes them last first */
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "rtsim: %s (see rtsim --help)\n", escape_text(e.what()).c_str());
        return kExitUsage;
    }
    if (!addr_s.empty()) {
        long long v = 0;
        parse_number(addr_s, 0, UINT32_MAX, 16, v);
        o.addr = uint32_t(v);
        o.addr_given = true;
    }
    start_signal_thread();
    if (run->parsed())
        return cmd_run(o);
    if (scan->parsed())
        return cmd_scan(o);
    if (start->parsed())
        return cmd_start(o);
    if (peer->parsed())
        return cmd_peer(o);
    return cmd_send(o);
}
