/*
 * rtmp_bench: the in-process costs of a scan, each beside the limit it is
 * judged against, in one Google Benchmark run.
 *
 * Each pair times a figure of the service and the limit it is judged against
 * in the same iteration:
 *
 *   copy               figure: the service's snapshot, the mapped physical-
 *                      memory window into the staging buffer; limit: the same
 *                      memcpy from another heap buffer
 *   scan/FRAME         figure: rtmp_scan_frame(1080), i.e. copy, image,
 *                      scan, logging and the relay of every result to a
 *                      simulated peer; limit: the heap memcpy plus
 *                      zbar_scan_image alone, same scanner, same buffer
 *   relay              figure: one result record through
 *                      AmbaRpcProg_Send_RTMPCmd (a client, one call,
 *                      destroy); limit: one round trip of the same sizes on a
 *                      connected AF_UNIX SOCK_SEQPACKET socket
 *   relay_after_scan   the relay pair again, each pair after 30 ms of work,
 *                      as the first relay after a scan finds the peer's
 *                      serving thread asleep
 *
 * and on their own:
 *
 *   relay_new_connection  the same round trip on a new connection each
 *                      time, with the checks the stand-in makes for a new
 *                      client (the rendezvous directory, the server's
 *                      credentials): what a transport that connects per
 *                      client cannot go below, so what keeping one
 *                      connection saves shows beside the relay
 *   zbarimg/FRAME      the zbarimg command on the same frame (whole process)
 *
 * The service state is the real one: rtmp_var_init runs against an
 * in-process simulated peer and maps the emulated physical memory with the
 * service's own open64/mmap64 calls. The service's log lines go to
 * /dev/null (line-buffered, as rtmp_client writes them), so their write
 * calls are part of every pass while the report stays readable.
 *
 * --pin=CPU puts every thread of the run on that one CPU (this thread, the
 * stand-in's serving thread, the echo servers): the relay pairs with every
 * hand-over a switch on the same CPU, so that the two sides' costs add up
 * and nothing of them overlaps. Every other option is Google Benchmark's.
 */
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <benchmark/benchmark.h>

#include "ambaipc_host.h"
#include "frames.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"
#include "rtmp_text.h"
#include "rtsim.h"

extern char **environ;

namespace {

using benchframes::Frame;

constexpr uint32_t kYuvAddr = RTMP_SIM_YUV_ADDR;
constexpr size_t kRelayReply = RTMP_SEND_REPLY_SIZE;

std::vector<Frame> g_frames;
rtsim::Peer *g_peer = nullptr;
rtsim::PhysMem *g_mem = nullptr;
std::string g_dir;
uint8_t *g_heap_src = nullptr; /* a second heap buffer, malloc'd like rtmp_yuv_copy */

/* ---- pairs ---------------------------------------------------------------
 * A figure and its limit are timed in the same iteration, in alternating
 * order, so that whatever else the machine does at that moment weighs on
 * both alike; the goal is judged on the median of the per-pair ratios. The
 * benchmark's own time is the figure's. */

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F> double timed(F &&f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

/* Context switches of the whole process (every thread) so far. */
long context_switches() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

/* Times f, and counts the context switches it caused in this process (the
 * counting is outside the timed part). */
template <class F> double timed_counted(F &&f, long &switches) {
    long before = context_switches();
    double t = timed(f);
    switches += context_switches() - before;
    return t;
}

/* `unit`: seconds to the unit the counters are reported in. `between` runs
 * after each pair, untimed. */
template <class A, class B, class C>
void run_pair(benchmark::State &state, double unit, A &&figure, B &&limit, C &&between) {
    std::vector<double> fa, fb, ratio;
    long sw_a = 0, sw_b = 0;
    bool figure_first = true;
    for (auto _ : state) {
        double ta, tb;
        if (figure_first) {
            ta = timed_counted(figure, sw_a);
            tb = timed_counted(limit, sw_b);
        } else {
            tb = timed_counted(limit, sw_b);
            ta = timed_counted(figure, sw_a);
        }
        figure_first = !figure_first;
        state.SetIterationTime(ta);
        fa.push_back(ta);
        fb.push_back(tb);
        ratio.push_back(ta / tb);
        between();
    }
    state.counters["figure"] = median(fa) * unit;
    state.counters["limit"] = median(fb) * unit;
    state.counters["ratio"] = median(ratio);
    state.counters["pairs"] = double(fa.size());
    if (!fa.empty()) {
        state.counters["figure_switches"] = double(sw_a) / double(fa.size());
        state.counters["limit_switches"] = double(sw_b) / double(fa.size());
    }
}

/* ---- copy ---------------------------------------------------------------- */

void BM_Copy(benchmark::State &state) {
    run_pair(
        state, 1e6,
        [] {
            // The service's statement, on the service's own buffers.
            memcpy(rtmp_yuv_copy, rtmp_yuv_map, RTMP_YUV_SIZE);
            benchmark::ClobberMemory();
        },
        [] {
            memcpy(rtmp_yuv_copy, g_heap_src, RTMP_YUV_SIZE);
            benchmark::ClobberMemory();
        },
        [] {});
    state.SetBytesProcessed(int64_t(state.iterations()) * RTMP_YUV_SIZE);
}

/* ---- scan ---------------------------------------------------------------- */

void BM_Scan(benchmark::State &state, const Frame *f) {
    g_mem->write_plane(f->plane.data());
    g_peer->clear();
    zbar::zbar_image_t *image = rtmp_y800_image(rtmp_yuv_copy);
    int n = 0;
    size_t relayed = 0;
    run_pair(
        state, 1e3, [] { rtmp_scan_frame(RTMP_YUV_HEIGHT); },
        [&] {
            // The library's own cost on the same bytes: the copy, then the
            // scan with the service's scanner.
            memcpy(rtmp_yuv_copy, f->plane.data(), RTMP_YUV_SIZE);
            benchmark::ClobberMemory();
            n = zbar::zbar_scan_image(rtmp_scanner, image);
        },
        [&] {
            // The peer keeps every record; emptying it keeps its vector from
            // reallocating under the relays being timed.
            relayed = g_peer->count();
            g_peer->clear();
        });
    zbar::zbar_image_destroy(image);
    state.counters["symbols"] = double(n);
    state.counters["relayed"] = double(relayed);
}

/* ---- relay --------------------------------------------------------------- */

RtmpMsg result_record() {
    RtmpMsg rec;
    rtmp_msg_put_text(&rec, "https://example.com/item/000123");
    return rec;
}

/* A bare echo server on a SOCK_SEQPACKET socket: one 1036-byte record in,
 * one 64-byte record out, nothing else. `per_connection` answers one record
 * per connection and waits for the client to close it. */
struct RawServer {
    std::string path;
    int listen_fd = -1;
    std::thread th;
};

void raw_serve(int lfd, bool per_connection) {
    uint8_t in[RTMP_MSG_SIZE + 1];
    uint8_t out[kRelayReply] = {};
    for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0)
            return;
        for (;;) {
            ssize_t r = ::recv(c, in, sizeof in, 0);
            if (r <= 0)
                break;
            if (::send(c, out, sizeof out, MSG_NOSIGNAL) != ssize_t(sizeof out))
                break;
            if (per_connection) {
                while (::recv(c, in, sizeof in, 0) > 0) {
                }
                break;
            }
        }
        ::close(c);
    }
}

bool raw_listen(RawServer &s, const std::string &name, bool per_connection) {
    s.path = g_dir + "/" + name;
    s.listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path.c_str());
    if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(s.listen_fd, 64) != 0)
        return false;
    s.th = std::thread(raw_serve, s.listen_fd, per_connection);
    s.th.detach();
    return true;
}

int raw_connect(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RawServer g_raw, g_raw_fresh;

bool raw_round_trip(int fd, const RtmpMsg &rec, uint8_t *reply) {
    return ::send(fd, &rec, RTMP_MSG_SIZE, MSG_NOSIGNAL) == RTMP_MSG_SIZE &&
           ::recv(fd, reply, kRelayReply, 0) == ssize_t(kRelayReply);
}

/* One result record through AmbaRpcProg_Send_RTMPCmd against one raw round
 * trip of the same sizes, pair by pair; `between` runs untimed after each
 * pair. */
template <typename Between> void relay_pairs(benchmark::State &state, Between between) {
    RtmpMsg rec = result_record();
    uint8_t reply[kRelayReply];
    int fd = raw_connect(g_raw.path);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    g_peer->clear();
    int64_t failed = 0;
    run_pair(
        state, 1e6,
        [&] {
            if (AmbaRpcProg_Send_RTMPCmd(&rec, RTMP_MSG_SIZE, reply, sizeof reply) != 0)
                failed++;
        },
        [&] {
            if (!raw_round_trip(fd, rec, reply))
                failed++;
        },
        between);
    ::close(fd);
    if (failed)
        state.SkipWithError("relay calls failed");
}

void BM_Relay(benchmark::State &state) {
    int64_t n = 0;
    relay_pairs(state, [&] {
        if (++n % 1024 == 0)
            g_peer->clear();
    });
}

/* The same pair as the first relay after a scan sees it: the thread that
 * serves the peer has slept through the scan (here 30 ms of work on this
 * thread, untimed), so the call must wake it on a CPU that may have gone
 * idle. The raw echo thread sleeps as long before its round trip. */
void BM_RelayAfterScan(benchmark::State &state) {
    relay_pairs(state, [] {
        g_peer->clear();
        // Busy, not asleep: a scan keeps this thread on its CPU.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
}

/* A round trip on a new connection each time, by hand and not through
 * ambaipc_clnt_create (which may keep a connection): the socket, the
 * stand-in's own check of the rendezvous directory, connect, the server's
 * credentials, the round trip, close. */
void BM_RelayNewConnection(benchmark::State &state) {
    RtmpMsg rec = result_record();
    uint8_t reply[kRelayReply];
    char dir[PATH_MAX];
    long before = context_switches();
    for (auto _ : state) {
        bool ok = ambaipc_host_dir(dir, sizeof dir) != nullptr;
        int fd = ok ? raw_connect(g_raw_fresh.path) : -1;
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        ok = fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 &&
             cred.uid == ::geteuid() && raw_round_trip(fd, rec, reply);
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    if (state.iterations() > 0)
        state.counters["switches"] =
            double(context_switches() - before) / double(state.iterations());
}

/* ---- zbarimg ------------------------------------------------------------- */

void BM_Zbarimg(benchmark::State &state, const std::string *pgm) {
    // Configured as the service is: every symbology on.
    const char *argv[] = {"zbarimg", "-q", "--set", "enable", pgm->c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int last = -1;
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "zbarimg", &fa, nullptr, const_cast<char *const *>(argv), environ) !=
            0) {
            state.SkipWithError("cannot run zbarimg (Debian: zbar-tools)");
            break;
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        last = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // 0: found symbols, 4: none (as intended on blank and texture).
    state.counters["exit"] = last;
}

/* ---- set-up -------------------------------------------------------------- */

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "rtmp_bench: %s\n", what.c_str());
    std::exit(1);
}

/* The CPU a pinned run takes when none is named: the last this process may
 * run on (the first ones are where a machine's housekeeping tends to land).
 * The one rule of the project; scripts/bench and the test suite say --pin=last. */
int last_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return -1;
}

/* Takes --pin=CPU|last off the command line and hands the rest on in `rest`.
 * Google Benchmark has no way to declare a flag of a program's own (its flag
 * parser is internal), so CLI11 takes ours and passes the others through. */
int parse_pin(int argc, char **argv, std::vector<std::string> &rest) {
    std::string pin;
    CLI::App app{"rtmp_bench: the in-process costs of a scan, each beside its limit"};
    app.footer("Every other option is Google Benchmark's (--benchmark_list_tests, "
               "--benchmark_filter=REGEX, --benchmark_out=FILE, ...).");
    app.add_option("--pin", pin,
                   "put every thread of the run on this CPU (last: the last this process may use)")
        ->check(CLI::IsMember({"last"}) | CLI::Range(0, CPU_SETSIZE - 1));
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::exit(app.exit(e));
    }
    rest = app.remaining();
    if (pin.empty())
        return -1;
    if (pin != "last")
        return std::stoi(pin);
    int cpu = last_allowed_cpu();
    if (cpu < 0)
        die("cannot tell the CPUs this process may use");
    return cpu;
}

// Google Benchmark's own flags, once --pin is taken out; exits with 2 on one
// it does not know. The CPU to pin to, or -1.
int init_flags(int argc, char **argv) {
    std::vector<std::string> rest;
    int pin = parse_pin(argc, argv, rest);
    std::vector<char *> bargv{argv[0]};
    for (std::string &a : rest)
        bargv.push_back(a.data());
    int bargc = int(bargv.size());
    bargv.push_back(nullptr);
    benchmark::Initialize(&bargc, bargv.data());
    if (benchmark::ReportUnrecognizedArguments(bargc, bargv.data()))
        std::exit(2);
    return pin;
}

// Every thread on CPU `cpu`: called before any thread starts, so the
// stand-in's serving thread and the echo servers inherit the mask.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        die("cannot pin to CPU " + std::to_string(cpu));
    benchmark::AddCustomContext("pinned_cpu", std::to_string(cpu));
}

// The service's own lines go to /dev/null from here on; the descriptor of
// the standard output we were given, for the report.
int divert_stdout() {
    int report_fd = ::dup(1);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, 1) < 0)
        die("cannot redirect the standard output");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return report_fd;
}

// The frame source started as the service starts it, the frames made and
// the mixed one put in the emulated memory, both sides touched once so that
// no benchmark pays the first-touch faults, and the raw echo sockets up.
void prepare(rtsim::PhysMem &mem) {
    if (rtmp_var_init() != 0)
        die("rtmp_var_init failed");
    g_heap_src = static_cast<uint8_t *>(std::malloc(RTMP_YUV_SIZE));
    if (g_heap_src == nullptr)
        die("out of memory");
    g_frames = benchframes::make_frames();
    std::memcpy(g_heap_src, g_frames[1].plane.data(), RTMP_YUV_SIZE);
    mem.write_plane(g_frames[1].plane.data());
    std::memcpy(rtmp_yuv_copy, rtmp_yuv_map, RTMP_YUV_SIZE);
    if (!raw_listen(g_raw, "raw.sock", false) || !raw_listen(g_raw_fresh, "raw1.sock", true))
        die("cannot listen on a raw socket");
}

void register_benchmarks() {
    benchmark::RegisterBenchmark("copy", BM_Copy)->UseManualTime()->Unit(benchmark::kMicrosecond);
    for (const Frame &f : g_frames) {
        benchmark::AddCustomContext("frame." + f.name + ".label", f.label);
        benchmark::AddCustomContext("frame." + f.name + ".codes", std::to_string(f.codes));
        benchmark::AddCustomContext("frame." + f.name + ".decoded", std::to_string(f.decoded));
        benchmark::RegisterBenchmark(("scan/" + f.name).c_str(), BM_Scan, &f)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("relay", BM_Relay)->UseManualTime()->Unit(benchmark::kMicrosecond);
    // A fixed number of pairs: each one is 30 ms of untimed work.
    benchmark::RegisterBenchmark("relay_after_scan", BM_RelayAfterScan)
        ->UseManualTime()
        ->Iterations(100)
        ->Unit(benchmark::kMicrosecond);
    // Timed on the wall clock: much of a round trip is spent waiting for
    // the other side, and zbarimg runs in a process of its own.
    benchmark::RegisterBenchmark("relay_new_connection", BM_RelayNewConnection)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    static std::vector<std::string> pgms;
    pgms.reserve(g_frames.size());
    for (const Frame &f : g_frames) {
        pgms.push_back(g_dir + "/" + f.name + ".pgm");
        if (!fixtures::save_pgm(f.plane, pgms.back()))
            die("cannot write " + pgms.back());
        benchmark::RegisterBenchmark(("zbarimg/" + f.name).c_str(), BM_Zbarimg, &pgms.back())
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// Runs what the filter selects, the report on report_fd. 0, or 1 when the
// filter matched nothing: a mistake in the caller's command line, so that a
// script does not go on without the figures.
int run_report(int report_fd) {
    // Appended to: when the standard output is a file, what the caller wrote
    // there before stays.
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd), std::ios::app);
    benchmark::ConsoleReporter console(::isatty(report_fd)
                                           ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    size_t ran = benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    report.flush();
    return ran > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    int pin = init_flags(argc, argv);
    if (pin >= 0)
        pin_to(pin);
    int report_fd = divert_stdout();

    rtsim::RendezvousDir dir;
    if (!dir.ok())
        die("no rendezvous directory");
    g_dir = dir.path();
    rtsim::Peer peer(rtsim::PeerConfig{kYuvAddr, 1, true});
    rtsim::PhysMem mem(dir.path(), kYuvAddr);
    if (!peer.registered() || !mem.ok())
        die("simulated peer not ready: " + mem.error());
    g_peer = &peer;
    g_mem = &mem;
    prepare(mem);
    register_benchmarks();
    return run_report(report_fd);
}
