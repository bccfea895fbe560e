/*
 * The set-up and the helpers the rtsim commands share (see cli.h).
 */
#include "cli.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ambaipc_host.h"

namespace rtsim {
namespace cli {

const char *const kAddrFile = "rtmp_client.addr";
const char *const kLogFile = "rtmp_client.log";
const char *const kPidFile = "rtmp_client.pid";

std::atomic<int> g_signal{0};
std::atomic<int> g_signals{0};

namespace {

/* Set when standard output has been closed by its reader. */
std::atomic<bool> g_stdout_closed{false};

} // namespace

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

bool g_quiet_interrupt = false;

int interrupted() {
    if (!g_quiet_interrupt)
        std::fprintf(stderr, "rtsim: interrupted\n");
    return 128 + g_signal;
}

bool signal_came() {
    if (g_signal)
        return true;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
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

bool stdout_seen_closed() {
    return g_stdout_closed;
}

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

void add_addr(CLI::App *c, ServiceOptions &o) {
    c->add_option_function<std::string>(
         "--addr",
         [&o](const std::string &s) {
             long long v = 0;
             if (!parse_number(s, 0, UINT32_MAX, 16, v))
                 throw CLI::ValidationError("--addr", "a hexadecimal address below 100000000");
             o.addr = uint32_t(v);
             o.addr_given = true;
         },
         "frame address answered to the service, hex (default 10000000)")
        ->type_name("HEX");
}

void add_reply_cmd(CLI::App *c, ServiceOptions &o) {
    c->add_option("--reply-cmd", o.reply_cmd,
                  "cmd in the answer to the frame-address query (default 1)");
}

void add_bin(CLI::App *c, ServiceOptions &o) {
    c->add_option("--bin", o.bin, "the service binary (default: installed, else beside rtsim)");
}

void add_verbose(CLI::App *c, ServiceOptions &o) {
    c->add_flag("-v,--verbose", o.verbose, "echo the service's output to standard error");
}

std::string service_path(const ServiceOptions &o) {
    return o.bin.empty() ? Service::default_binary() : o.bin;
}

Waited wait_until(const std::function<bool(milliseconds)> &done, milliseconds timeout,
                  const std::function<bool()> &ended, bool watch_stdout) {
    const bool bounded = timeout != kForever;
    const Clock::time_point deadline = Clock::now() + (bounded ? scaled(timeout) : milliseconds(0));
    for (;;) {
        if (done(milliseconds(50)))
            return Waited::Ok;
        if (g_signal)
            return Waited::Signal;
        if (watch_stdout && stdout_closed())
            return Waited::Closed;
        if (ended && ended())
            return done(milliseconds(0)) ? Waited::Ok : Waited::ServiceEnded;
        if (bounded && Clock::now() >= deadline)
            return Waited::Timeout;
    }
}

void dump_service_output(Service &svc) {
    for (const std::string &l : svc.lines())
        std::fprintf(stderr, "  rtmp_client: %s\n", escape_text(l).c_str());
    for (const std::string &l : svc.err_lines())
        std::fprintf(stderr, "  rtmp_client (stderr): %s\n", escape_text(l).c_str());
}

namespace {

void report_ended(Service &svc) {
    int st = svc.wait_exit(milliseconds(1000));
    if (st < 0)
        std::fprintf(stderr, "rtsim: rtmp_client ended by signal %d\n", -st);
    else
        std::fprintf(stderr, "rtsim: rtmp_client exited with status %d\n", st);
    dump_service_output(svc);
}

} // namespace

int wait_failed(Waited w, const char *what, milliseconds timeout, Service *svc) {
    switch (w) {
    case Waited::Signal:
        return interrupted();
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

void print_record(const Record &r, const ServiceOptions &o) {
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

bool Session::open(Where where) {
    if (where == Where::Private) {
        priv_.reset(new RendezvousDir);
        if (!priv_->ok())
            return false;
        dir_ = priv_->path();
        return true;
    }
    /* As the stand-in resolves and checks it; it prints why when it refuses. */
    char buf[PATH_MAX];
    if (!ambaipc_host_dir(buf, sizeof buf))
        return false;
    dir_ = buf;
    return true;
}

bool Session::serve(uint32_t addr, int32_t reply_cmd) {
    mem_.reset(new PhysMem(dir_, addr));
    if (!mem_->ok()) {
        std::fprintf(stderr, "rtsim: %s\n", mem_->error().c_str());
        return false;
    }
    PeerConfig cfg;
    cfg.yuv_addr = addr;
    cfg.reply_cmd = reply_cmd;
    peer_.reset(new Peer(cfg));
    if (!peer_->registered()) {
        std::fprintf(stderr,
                     "rtsim: cannot serve the real-time side's program in %s; is another "
                     "rtsim (peer, scan --attach) still serving there?\n",
                     dir_.c_str());
        return false;
    }
    return true;
}

Waited Session::wait_record(int32_t cmd, size_t nth, milliseconds timeout, Service *svc) const {
    const Peer &peer = *peer_;
    return wait_until([&](milliseconds slice) { return peer.wait_cmd(cmd, nth, slice); }, timeout,
                      svc ? std::function<bool()>([svc] { return !svc->running(); }) : nullptr);
}

int Session::start_service(const ServiceOptions &o, std::unique_ptr<Service> &svc) const {
    /* In a process group of its own: Ctrl-C reaches rtsim, which stops the
     * service itself, never a request in flight to a service already gone. */
    svc.reset(new Service(service_path(o), {}, true));
    if (!svc->started()) {
        std::fprintf(stderr, "rtsim: %s\n", svc->error().c_str());
        return kExitError;
    }
    if (o.verbose)
        svc->on_line([](const std::string &l, bool is_err) {
            std::fprintf(stderr, "rtmp_client%s: %s\n", is_err ? " (stderr)" : "",
                         escape_text(l).c_str());
        });
    Waited w = wait_record(RTMP_CMD_READY, 1, kReadyTimeout, svc.get());
    if (w != Waited::Ok)
        return wait_failed(w, "readiness notice", kReadyTimeout, svc.get());
    return -1;
}

void stop_service(Service &svc) {
    svc.kill_now(SIGTERM);
    if (svc.wait_exit(kStopTimeout) == -1 && svc.running()) {
        svc.kill_now(SIGKILL);
        svc.wait_exit(kStopTimeout);
    }
}

} // namespace cli
} // namespace rtsim
