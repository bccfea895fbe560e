/*
 * rtsim: the real-time side of the camera, simulated on a development host.
 *
 * It drives rtmp_client the way the camera's real-time OS does: it answers
 * the service's frame-address query, keeps the luma plane in the emulated
 * physical memory, sends scan requests and prints the notices and results
 * that come back. See usage() for the commands.
 */
#include "rtsim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "ambaipc.h"
#include "ambaipc_host.h"

using namespace rtsim;
using std::chrono::milliseconds;

namespace {

constexpr int32_t kCmdQuery = 1;
constexpr int32_t kCmdReady = 2;
constexpr int32_t kCmdScan = 4;
constexpr int32_t kCmdDone = 5;
constexpr int32_t kScanHeight = 1080;

constexpr milliseconds kReadyTimeout(10000);
constexpr milliseconds kScanTimeout(30000);
constexpr milliseconds kStopTimeout(2000);

/* Exit statuses, as zbarimg has them: 4 when some image gave no symbol. */
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoSymbol = 4;

void usage(FILE *f) {
    std::fprintf(
        f,
        "usage:\n"
        "  rtsim [run] [-n N] [--param P] [--addr HEX] [--bin PATH] [--verbose]\n"
        "  rtsim scan [--attach] [--json] [--addr HEX] [--border LUMA] [--bin PATH] [--verbose]\n"
        "             IMAGE...\n"
        "  rtsim start [--addr HEX] [--bin PATH]\n"
        "  rtsim peer [--addr HEX] [--reply-cmd N] [--until-ready]\n"
        "  rtsim send [--param P] CMD\n"
        "  rtsim --help\n"
        "\n"
        "Plays the camera's real-time side against rtmp_client on this host.\n"
        "\n"
        "run    Starts rtmp_client in a private rendezvous directory, waits for its\n"
        "       readiness notice, sends N scan requests (command 4, param P; defaults\n"
        "       1 and 1080) one after another, each after the completion notice of\n"
        "       the one before, prints every notice and result as it arrives and\n"
        "       stops the service.\n"
        "scan   Loads each IMAGE (PNG, JPEG, binary PGM/PPM, BMP, GIF, or a raw\n"
        "       1920x1080 luma plane of 2073600 bytes), turns it into a 1920x1080\n"
        "       luma frame (BT.601; centred, scaled down keeping its aspect when\n"
        "       larger, border white), writes it into the emulated physical memory\n"
        "       at the frame address, sends a scan request with param 1080 and\n"
        "       prints each result until the completion notice. Output per symbol:\n"
        "       'IMAGE: TEXT' (control bytes as \\xHH), or with --json one object\n"
        "       {\"image\",\"text\",\"bytes\",\"ms\"} per line, ms counted from the request.\n"
        "       Without --attach it starts rtmp_client in a private rendezvous\n"
        "       directory and stops it after the last image.\n"
        "       --attach scans with a service already running in $AMBAIPC_DIR (or\n"
        "       /tmp/ambaipc-<uid>): rtsim is the real-time side only while it runs,\n"
        "       so no other peer may be serving there, and --addr must be the\n"
        "       address the service was given when it started (the service asks\n"
        "       for it once). Exit status 0 when every image gave a symbol, 4 when\n"
        "       some gave none, 1 on error.\n"
        "start  Starts rtmp_client in $AMBAIPC_DIR for later 'scan --attach' runs:\n"
        "       answers its start-up query, waits for its readiness notice and\n"
        "       leaves it running in the background, its output appended to\n"
        "       $AMBAIPC_DIR/rtmp_client.log and its pid in rtmp_client.pid.\n"
        "peer   Serves as the real-time side in $AMBAIPC_DIR, printing every record\n"
        "       that arrives, until interrupted (--until-ready: until the service's\n"
        "       readiness notice). For a service started by hand, e.g. under a\n"
        "       debugger: start 'rtsim peer --until-ready' first, then rtmp_client;\n"
        "       once the peer has left, 'scan --attach' drives the service.\n"
        "send   Sends one command record to the service in $AMBAIPC_DIR (e.g. 4 with\n"
        "       --param 1080 while 'rtsim peer' shows what comes back).\n"
        "\n"
        "options:\n"
        "  -n N            scan requests to send (run; default 1)\n"
        "  --param P       param of the requests (default 1080)\n"
        "  --addr HEX      frame address answered to the service (default 10000000)\n"
        "  --reply-cmd N   cmd in the answer to the frame-address query (default 1)\n"
        "  --bin PATH      the service binary (default: rtmp_client beside rtsim)\n"
        "  --border LUMA   grey level 0..255 around a picture smaller than the frame\n"
        "                  (scan; default 255, white)\n"
        "  --verbose       echo the service's output to standard error\n"
        "  --json          JSON lines instead of 'IMAGE: TEXT' (scan)\n"
        "\n"
        "Example, a service kept running between scans:\n"
        "  export AMBAIPC_DIR=$(mktemp -d)\n"
        "  rtsim start\n"
        "  rtsim scan --attach qr.png label.jpg\n"
        "  kill $(cat $AMBAIPC_DIR/rtmp_client.pid)\n");
}

/* Set by the signal thread on SIGINT, SIGTERM or SIGHUP; every wait below
 * looks at it, so an interrupted run still stops its service and removes its
 * directory. */
std::atomic<int> g_signal{0};

void start_signal_thread() {
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    /* Blocked before any other thread exists, so every thread inherits it. */
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            g_signal = sig;
    }).detach();
}

struct Options {
    std::string mode = "run";
    int n = 1;
    int32_t param = kScanHeight;
    uint32_t addr = PeerConfig().yuv_addr;
    int32_t reply_cmd = 1;
    uint8_t border = 255;
    std::string bin;
    bool verbose = false;
    bool json = false;
    bool attach = false;
    bool until_ready = false;
    std::vector<std::string> args;
};

bool parse_int(const char *s, long long lo, long long hi, int base, long long &out) {
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, base);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

/* Returns -1 to go on, else the exit status. */
int parse_args(int argc, char **argv, Options &o) {
    int i = 1;
    if (i < argc && argv[i][0] != '-') {
        o.mode = argv[i++];
        if (o.mode != "run" && o.mode != "scan" && o.mode != "start" && o.mode != "peer" &&
            o.mode != "send") {
            std::fprintf(stderr, "rtsim: unknown command '%s' (see rtsim --help)\n",
                         o.mode.c_str());
            return kExitUsage;
        }
    }
    bool only_args = false;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        long long v = 0;
        auto bad = [&](const char *what) {
            std::fprintf(stderr, "rtsim: %s needs %s (see rtsim --help)\n", a.c_str(), what);
            return kExitUsage;
        };
        if (only_args || a.empty() || a[0] != '-' || a == "-") {
            o.args.push_back(a);
        } else if (a == "--") {
            only_args = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return kExitOk;
        } else if (a == "-n") {
            if (!parse_int(next, 0, INT_MAX, 10, v))
                return bad("a count");
            o.n = int(v);
            ++i;
        } else if (a == "--param") {
            if (!parse_int(next, INT32_MIN, INT32_MAX, 0, v))
                return bad("a 32-bit number");
            o.param = int32_t(v);
            ++i;
        } else if (a == "--reply-cmd") {
            if (!parse_int(next, INT32_MIN, INT32_MAX, 0, v))
                return bad("a 32-bit number");
            o.reply_cmd = int32_t(v);
            ++i;
        } else if (a == "--addr") {
            if (!parse_int(next, 0, UINT32_MAX, 16, v))
                return bad("a hexadecimal address below 100000000");
            o.addr = uint32_t(v);
            ++i;
        } else if (a == "--border") {
            if (!parse_int(next, 0, 255, 0, v))
                return bad("a grey level from 0 to 255");
            o.border = uint8_t(v);
            ++i;
        } else if (a == "--bin") {
            if (!next)
                return bad("a path");
            o.bin = next;
            ++i;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--attach") {
            o.attach = true;
        } else if (a == "--until-ready") {
            o.until_ready = true;
        } else {
            std::fprintf(stderr, "rtsim: unknown option '%s' (see rtsim --help)\n", a.c_str());
            return kExitUsage;
        }
    }
    if (o.mode == "scan" && o.args.empty()) {
        std::fprintf(stderr, "rtsim: scan needs at least one IMAGE (see rtsim --help)\n");
        return kExitUsage;
    }
    if (o.mode == "send" && o.args.size() != 1) {
        std::fprintf(stderr, "rtsim: send needs one CMD (see rtsim --help)\n");
        return kExitUsage;
    }
    if ((o.mode == "run" || o.mode == "start" || o.mode == "peer") && !o.args.empty()) {
        std::fprintf(stderr, "rtsim: %s takes no argument '%s'\n", o.mode.c_str(),
                     o.args[0].c_str());
        return kExitUsage;
    }
    return -1;
}

std::string service_path(const Options &o) {
    return o.bin.empty() ? Service::self_dir() + "/rtmp_client" : o.bin;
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
    switch (r.cmd()) {
    case kCmdQuery:
        if (o.reply_cmd == kCmdQuery)
            std::printf("query QUERY_FRAME (cmd 1), answered yuv_addr 0x%08" PRIx32 "\n", o.addr);
        else
            std::printf("query QUERY_FRAME (cmd 1), answered cmd %" PRId32 " yuv_addr 0x%08" PRIx32
                        "\n",
                        o.reply_cmd, o.addr);
        break;
    case kCmdReady:
        std::printf("notice READY (cmd 2)\n");
        break;
    case kCmdDone:
        std::printf("notice SCAN_DONE (cmd 5)\n");
        break;
    case 0:
        std::printf("result \"%s\"\n", escape_text(r.text()).c_str());
        break;
    default:
        std::printf("record cmd %" PRId32 " param %" PRId32 " \"%s\"\n", r.cmd(), r.param(),
                    escape_text(r.text()).c_str());
    }
}

bool is_result(const Record &r) {
    return r.cmd() != kCmdQuery && r.cmd() != kCmdReady && r.cmd() != kCmdDone;
}

size_t count_cmd(const Peer &peer, int32_t cmd) {
    size_t n = 0;
    for (const Record &r : peer.records())
        if (r.cmd() == cmd)
            ++n;
    return n;
}

enum class Waited { Ok, Timeout, Signal, ServiceEnded };

/* Waits for the nth record with this cmd, in short slices so that a signal
 * or the end of the service cuts the wait short. */
Waited wait_record(const Peer &peer, int32_t cmd, size_t nth, milliseconds timeout, Service *svc) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (peer.wait_cmd(cmd, nth, milliseconds(50)))
            return Waited::Ok;
        if (g_signal)
            return Waited::Signal;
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
    case Waited::ServiceEnded:
        std::fprintf(stderr, "rtsim: rtmp_client ended before %s\n", what);
        if (svc)
            report_ended(*svc);
        return kExitError;
    default:
        std::fprintf(stderr, "rtsim: no %s within %lld ms\n", what,
                     static_cast<long long>(timeout.count()));
        if (svc)
            dump_service_output(*svc);
        return kExitError;
    }
}

void stop_service(Service &svc) {
    svc.kill_now(SIGTERM);
    if (svc.wait_exit(kStopTimeout) == -1)
        svc.kill_now(SIGKILL);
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
    Waited w = wait_record(peer, kCmdReady, 1, kReadyTimeout, svc.get());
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
        const size_t done = count_cmd(*peer, kCmdDone);
        if (send_command(kCmdScan, o.param) != 0) {
            std::fprintf(stderr, "rtsim: scan request %d not accepted by rtmp_client\n", i + 1);
            return kExitError;
        }
        Waited w = wait_record(*peer, kCmdDone, done + 1, kScanTimeout, svc.get());
        if (w != Waited::Ok)
            return wait_failed(w, "completion notice", kScanTimeout, svc.get());
    }
    stop_service(*svc);
    return kExitOk;
}

/* What the result callback needs to know about the scan in flight. */
struct ScanState {
    std::mutex mu;
    std::string image;
    Clock::time_point sent;
    size_t results = 0;
    bool json = false;
};

void print_result(ScanState &st, const Record &r) {
    std::lock_guard<std::mutex> lk(st.mu);
    const std::string text = r.text();
    ++st.results;
    if (st.json) {
        const double ms = std::chrono::duration<double, std::milli>(r.at - st.sent).count();
        std::printf("{\"image\":%s,\"text\":%s,\"bytes\":%zu,\"ms\":%.3f}\n",
                    json_quote(st.image).c_str(), json_quote(text).c_str(), text.size(), ms);
    } else {
        std::printf("%s: %s\n", escape_text(st.image).c_str(), escape_text(text).c_str());
    }
}

int cmd_scan(const Options &o) {
    std::unique_ptr<RendezvousDir> priv;
    std::string dir;
    if (o.attach) {
        if (!shared_dir(dir))
            return kExitError;
    } else {
        priv.reset(new RendezvousDir);
        if (!priv->ok())
            return kExitError;
        dir = priv->path();
    }
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir, o.addr, mem) || !make_peer(o, peer, dir))
        return kExitError;

    ScanState st;
    st.json = o.json;
    peer->on_record([&st](const Record &r) {
        if (is_result(r))
            print_result(st, r);
    });

    std::unique_ptr<Service> svc;
    bool error = false, missed = false;
    for (const std::string &image : o.args) {
        Plane plane;
        std::string err;
        if (!load_plane(image, plane, err, o.border)) {
            std::fprintf(stderr, "rtsim: %s\n", err.c_str());
            error = true;
            continue;
        }
        mem->write_plane(plane.data());
        /* The service maps the window when it starts, so it is started only
         * once there is a picture to scan. */
        if (!o.attach && !svc) {
            int rc = start_service(o, *peer, svc);
            if (rc >= 0)
                return rc;
        }

        const size_t done = count_cmd(*peer, kCmdDone);
        {
            std::lock_guard<std::mutex> lk(st.mu);
            st.image = image;
            st.results = 0;
            st.sent = Clock::now();
        }
        if (send_command(kCmdScan, kScanHeight) != 0) {
            if (o.attach)
                std::fprintf(stderr,
                             "rtsim: no rtmp_client answers in %s (start one with 'rtsim "
                             "start', see rtsim --help)\n",
                             dir.c_str());
            else
                std::fprintf(stderr, "rtsim: scan request not accepted by rtmp_client\n");
            return kExitError;
        }
        Waited w = wait_record(*peer, kCmdDone, done + 1, kScanTimeout, svc.get());
        if (w != Waited::Ok)
            return wait_failed(w, "completion notice", kScanTimeout, svc.get());
        std::lock_guard<std::mutex> lk(st.mu);
        if (st.results == 0)
            missed = true;
    }
    if (svc)
        stop_service(*svc);
    return error ? kExitError : missed ? kExitNoSymbol : kExitOk;
}

bool service_answers() {
    ambaipc_clnt_t *c = ambaipc_clnt_create(1, RTMP_SVC_PROG_ID, RTMP_PROG_VERS);
    if (!c)
        return false;
    ambaipc_clnt_destroy(c);
    return true;
}

int cmd_start(const Options &o) {
    std::string dir;
    if (!shared_dir(dir))
        return kExitError;
    if (service_answers()) {
        std::fprintf(stderr, "rtsim: an rtmp_client already serves in %s\n", dir.c_str());
        return kExitError;
    }
    std::unique_ptr<PhysMem> mem;
    std::unique_ptr<Peer> peer;
    if (!make_physmem(dir, o.addr, mem) || !make_peer(o, peer, dir))
        return kExitError;

    const std::string log = dir + "/rtmp_client.log";
    std::string err;
    pid_t pid = spawn_detached(service_path(o), {}, log, err);
    if (pid < 0) {
        std::fprintf(stderr, "rtsim: %s\n", err.c_str());
        return kExitError;
    }
    const Clock::time_point deadline = Clock::now() + kReadyTimeout;
    int status = 0;
    bool ended = false;
    while (!peer->wait_cmd(kCmdReady, 1, milliseconds(50))) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (g_signal || Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "rtsim: %s\n",
                         g_signal ? "interrupted" : "no readiness notice within 10000 ms");
            return g_signal ? 128 + g_signal : kExitError;
        }
    }
    if (ended) {
        std::fprintf(stderr, "rtsim: rtmp_client ended before its readiness notice; see %s\n",
                     log.c_str());
        return kExitError;
    }
    const std::string pidfile = dir + "/rtmp_client.pid";
    if (FILE *f = std::fopen(pidfile.c_str(), "w")) {
        std::fprintf(f, "%d\n", int(pid));
        std::fclose(f);
    }
    std::printf("rtmp_client (pid %d) is running in %s, output in %s\n", int(pid), dir.c_str(),
                log.c_str());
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
        if (o.until_ready && peer->wait_cmd(kCmdReady, 1, milliseconds(50)))
            return kExitOk;
        if (!o.until_ready)
            std::this_thread::sleep_for(milliseconds(50));
        if (g_signal)
            return kExitOk;
    }
}

int cmd_send(const Options &o) {
    long long cmd = 0;
    if (!parse_int(o.args[0].c_str(), INT32_MIN, INT32_MAX, 0, cmd)) {
        std::fprintf(stderr, "rtsim: CMD must be a 32-bit number, not '%s'\n", o.args[0].c_str());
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
    std::printf("sent cmd %lld param %" PRId32 ", reply %s\n", cmd, o.param,
                nonzero ? "not all zero" : "all zero");
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    /* Lines reach a pipe as they are printed, also from the library's thread. */
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    int rc = parse_args(argc, argv, o);
    if (rc >= 0)
        return rc;
    start_signal_thread();
    if (o.mode == "run")
        return cmd_run(o);
    if (o.mode == "scan")
        return cmd_scan(o);
    if (o.mode == "start")
        return cmd_start(o);
    if (o.mode == "peer")
        return cmd_peer(o);
    return cmd_send(o);
}
