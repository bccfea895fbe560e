// Faults the service must live through, each injected into the real
// rtmp_client running against the real RPC stand-in and the simulated
// real-time side: a peer that goes away, fails, hangs up or never answers; a
// kill and restart; a flood of requests; malformed records on its socket;
// callers and rendezvous directories it must not trust.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "ambaipc.h"
#include "ambaipc_host.h"
#include "fixtures.h"
#include "ipc_test_util.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_start.h"
#include "rtsim.h"
#include "service_rig.h"
#include "support.h"

using namespace std::chrono_literals;
using namespace rig;
using rtsim::Record;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kText = "FAULT-TOLERANT";
const std::string kScanOne = scan_line(1);

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer
// keeps a history of accesses, so a service built with either (as this test
// is) grows as it runs: its RSS says nothing about leaks there, while its
// descriptors still do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssShowsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRssShowsLeaks = false;
#else
constexpr bool kRssShowsLeaks = true;
#endif
#else
constexpr bool kRssShowsLeaks = true;
#endif

size_t count_eq(const Lines &lines, const std::string &want) {
    return size_t(std::count(lines.begin(), lines.end(), want));
}

size_t count_has(const Lines &lines, const std::string &part) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(part) != std::string::npos;
    }));
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = rtsim::Clock::now() + timeout;
    while (!pred()) {
        if (rtsim::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Descriptors a process has open. The stand-in's serving thread closes a
// connection its client has finished with a moment later, so the count is
// taken once it has stopped falling.
int settled_fds(pid_t pid) {
    int n = support::open_fds(pid);
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(5ms);
        int m = support::open_fds(pid);
        if (m >= n && i >= 2)
            break;
        n = std::min(n, m);
    }
    return n;
}

// Anonymous memory a process has resident (RssAnon in /proc/<pid>/status,
// KiB; -1 when the kernel does not say): what a leak grows. Unlike VmRSS it
// leaves out the file-backed pages (code, libraries) that a path taken for
// the first time faults in, which page cache and load decide.
long rss_anon_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long v = -1;
    while (f >> key)
        if (key == "RssAnon:" && f >> v)
            break;
    return v;
}

// One service in a private rendezvous directory in front of a frame holding
// one QR code, so that every pass makes two sends: the result, then the 5.
class Faults : public ::testing::Test, protected ServiceRig {
  protected:
    // Everything but the service, for the tests that start it themselves.
    ::testing::AssertionResult prepare() {
        return ServiceRig::prepare(rtsim::PeerConfig(), kAddr, &frame);
    }

    ::testing::AssertionResult start() { return ServiceRig::start(frame); }

    // A scan request and the n-th completion notice; the pass must carry the
    // frame's text and end with the notice.
    void served(size_t nth_done) {
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
        ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, nth_done, kWait)) << dump();
        auto recs = peer->records();
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs[recs.size() - 2].text(), kText);
        EXPECT_EQ(recs.back().cmd(), RTMP_CMD_SCAN_DONE);
    }

    std::string socket_path(uint32_t prog) const {
        char name[32];
        std::snprintf(name, sizeof name, "/%08x.1", unsigned(prog));
        return dir.path() + name;
    }

    const fixtures::Plane frame = qr_frame(kText);
};

// ---------------------------------------------------------------------------
// The peer fails the service's sends for a while, then serves again. Every
// failed send is reported the way its cause is, the loop keeps going, nothing
// leaks, and the first scan after the peer is back is served whole.

enum class SendFault { Gone, Fail, Close };

struct SendFaultCase {
    const char *name;
    SendFault fault;
    bool no_client_line; // stdout: "ambaipc_clnt_create error." per send
    const char *err;     // the stand-in's stderr line per failed send
};
void PrintTo(const SendFaultCase &c, std::ostream *os) {
    *os << c.name;
}

class SendFaults : public Faults, public ::testing::WithParamInterface<SendFaultCase> {};

TEST_P(SendFaults, EachFailedSendIsReportedOnceAndNothingLeaks) {
    const SendFaultCase &c = GetParam();
    // The memory bound is sampled after kWarmPasses failing passes, which
    // make whatever the failure path allocates once (stdio, the library's
    // error reporting), and checked after kPasses more. Leaking one record
    // (1036 bytes) per send, two sends a pass, grows it by 32 KiB or more:
    // twice the slack.
    constexpr size_t kWarmPasses = 2;
    constexpr size_t kPasses = 16;
    constexpr long kSlackKib = 16;
    ASSERT_TRUE(start());
    // Two passes first: the decoder's frame-sized work buffer is mapped afresh
    // on the first scan and taken from the heap (and kept) from the second.
    ASSERT_NO_FATAL_FAILURE(served(1));
    ASSERT_NO_FATAL_FAILURE(served(2));
    const int fds = settled_fds(svc->pid());
    const size_t recs = peer->count();

    switch (c.fault) {
    case SendFault::Gone:
        ASSERT_EQ(peer->unregister(), 0);
        break;
    case SendFault::Fail:
        ASSERT_EQ(peer->fault(AMBAIPC_HOST_FAULT_FAIL), 0);
        break;
    case SendFault::Close:
        ASSERT_EQ(peer->fault(AMBAIPC_HOST_FAULT_CLOSE), 0);
        break;
    }
    // One request per pass: each is posted after the previous pass read the
    // mailbox (its scan line comes after that read). Both sends of pass p
    // have failed once its two stderr lines are in.
    auto passes = [&](size_t from, size_t to) {
        for (size_t p = from; p <= to; p++) {
            ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
            ASSERT_TRUE(svc->wait_line(kScanOne, kWait, 2 + p)) << dump();
        }
        ASSERT_TRUE(wait_until([&] { return count_has(svc->err_lines(), c.err) == 2 * to; }))
            << dump();
    };
    ASSERT_NO_FATAL_FAILURE(passes(1, kWarmPasses));
    const long anon = rss_anon_kib(svc->pid());
    ASSERT_NO_FATAL_FAILURE(passes(kWarmPasses + 1, kWarmPasses + kPasses));
    const size_t all = kWarmPasses + kPasses;

    EXPECT_TRUE(svc->running());
    EXPECT_EQ(settled_fds(svc->pid()), fds) << "a failed send left a descriptor open";
    // Under user-mode emulation (the cross test) the memory is the emulator's,
    // which grows with the code it translates as the service takes new paths.
    if (kRssShowsLeaks && std::getenv("RTSIM_EXEC_WRAPPER") == nullptr) {
        ASSERT_GE(anon, 0) << "no RssAnon in /proc/<pid>/status";
        EXPECT_LE(rss_anon_kib(svc->pid()) - anon, kSlackKib)
            << "anonymous memory grew over " << kPasses << " passes of failing sends";
    }
    EXPECT_EQ(count_eq(svc->lines(), kNoClient), c.no_client_line ? 2 * all : 0u) << dump();
    EXPECT_EQ(peer->count(), recs) << "a faulted call reached the peer's procedure";

    if (c.fault == SendFault::Gone)
        ASSERT_EQ(peer->reregister(), 0);
    else
        ASSERT_EQ(peer->fault(AMBAIPC_HOST_FAULT_NONE), 0);
    ASSERT_NO_FATAL_FAILURE(served(3));
    EXPECT_EQ(count_eq(svc->lines(), kRecv), all + 3) << dump();
}

INSTANTIATE_TEST_SUITE_P(
    Peer, SendFaults,
    ::testing::Values(
        // The real-time side went away: nothing serves its program.
        SendFaultCase{"Gone", SendFault::Gone, true, "nothing serves program 1000000f.1"},
        // It answers every call with a failure status.
        SendFaultCase{"FailsEveryCall", SendFault::Fail, false, "answered with status 3"},
        // It takes each call and hangs up: the call fails at once.
        SendFaultCase{"HangsUpMidCall", SendFault::Close, false,
                      "connection closed by the server"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A send the peer takes and never answers. The send's time-out is 50000 ms by
// design, far too long for a test, so the test does what a restarting
// real-time side does to such a call: it goes away with the call pending,
// which must end the call at once, and the service goes on.

// The first field of /proc/<pid>/syscall: the number of the system call the
// thread is blocked in, -2 while it runs, -1 when the kernel does not tell.
long blocked_in(const std::string &proc_path) {
    std::ifstream f(proc_path + "/syscall");
    std::string first;
    if (!(f >> first))
        return -1;
    return first == "running" ? -2 : std::strtol(first.c_str(), nullptr, 10);
}

// The number the kernel shows for a thread blocked in `wait` on an idle
// socket, measured on a thread of ours. Under user-mode emulation (the cross
// test runs this binary and the service under qemu) it is the emulator's host
// system call, not this build's number.
long number_blocked_in(void (*wait)(int fd)) {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0)
        return -1L;
    std::atomic<long> tid{0};
    std::thread t([&] {
        tid = ::syscall(SYS_gettid);
        wait(p[0]);
    });
    long got = -1;
    for (int i = 0; i < 5000 && got < 0; ++i) {
        if (tid != 0) {
            long a = blocked_in("/proc/self/task/" + std::to_string(tid.load()));
            // Twice the same: not a passing call on the way into the wait.
            if (a >= 0 && blocked_in("/proc/self/task/" + std::to_string(tid.load())) == a)
                got = a;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ssize_t w = ::write(p[1], "x", 1);
    (void)w;
    t.join();
    ::close(p[0]);
    ::close(p[1]);
    return got;
}

// Whether the main thread of `pid` waits for a reply as the stand-in's client
// does: in a receive (or, for a call that waits by poll, in poll). -1 when
// the kernel does not let us look.
int main_thread_awaits_reply(pid_t pid) {
    static const long poll_nr = number_blocked_in([](int fd) {
        struct pollfd f = {fd, POLLIN, 0};
        ::poll(&f, 1, 10000);
    });
    static const long recv_nr = number_blocked_in([](int fd) {
        char b;
        ssize_t r = ::recv(fd, &b, 1, 0);
        (void)r;
    });
    long nr = blocked_in("/proc/" + std::to_string(pid));
    if (nr == -1)
        return -1;
    return nr >= 0 && (nr == poll_nr || nr == recv_nr) ? 1 : 0;
}

TEST_F(Faults, SendNeverAnsweredEndsWhenThePeerGoesAndTheServiceGoesOn) {
    ASSERT_TRUE(start());
    if (main_thread_awaits_reply(svc->pid()) < 0)
        GTEST_SKIP() << "/proc/<pid>/syscall is not readable here";
    ASSERT_EQ(peer->fault(AMBAIPC_HOST_FAULT_DROP, 1), 0);
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(svc->wait_line("rtm_data.msg:" + kText, kWait)) << dump();
    // The result's send is under way once the main thread waits for its
    // reply; the peer will never answer it.
    ASSERT_TRUE(wait_until([&] { return main_thread_awaits_reply(svc->pid()) == 1; })) << dump();

    ASSERT_EQ(peer->unregister(), 0);
    // The pending call fails at once; the pass's 5 finds no peer.
    ASSERT_TRUE(svc->wait_line(kNoClient, kWait)) << dump();
    // Standard error is a pipe of its own: its line may be read after the
    // later one on standard output. The peer's serving thread may not have
    // read the call yet when it goes (on a loaded machine, under emulation):
    // a connection closed with the call unread is reset rather than closed.
    EXPECT_TRUE(wait_until([&] {
        const Lines err = svc->err_lines();
        return count_has(err, "connection closed by the server") +
                   count_has(err, "receive: Connection reset by peer") ==
               1u;
    })) << dump();

    ASSERT_EQ(peer->reregister(), 0);
    ASSERT_NO_FATAL_FAILURE(served(1));
    EXPECT_EQ(count_eq(svc->lines(), kNoClient), 1u) << dump();
}

// ---------------------------------------------------------------------------
// The frame-address query is taken and never answered, or hung up on: start-up
// fails after the query's own 100 ms (not the sends' 50000) or at once.

struct QueryFaultCase {
    const char *name;
    int mode;
    const char *err;
};
void PrintTo(const QueryFaultCase &c, std::ostream *os) {
    *os << c.name;
}

class QueryFaults : public Faults, public ::testing::WithParamInterface<QueryFaultCase> {};

TEST_P(QueryFaults, StartUpFailsWithItsLineAndStatusOne) {
    const QueryFaultCase &c = GetParam();
    ASSERT_TRUE(prepare());
    ASSERT_EQ(peer->fault(c.mode, 1), 0);
    ASSERT_TRUE(launch());
    EXPECT_EQ(svc->wait_exit(kWait), 1) << dump();
    EXPECT_EQ(svc->lines(), (Lines{kStart, kInitError}));
    EXPECT_EQ(count_has(svc->err_lines(), c.err), 1u) << dump();
    EXPECT_EQ(peer->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Query, QueryFaults,
    ::testing::Values(QueryFaultCase{"NeverAnswered", AMBAIPC_HOST_FAULT_DROP,
                                     "call to 1000000f.1 procedure 1: timed out after 100 ms"},
                      QueryFaultCase{"HungUpOn", AMBAIPC_HOST_FAULT_CLOSE,
                                     "connection closed by the server"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// SIGKILL leaves the service's socket file behind with nothing accepting on
// it; the next service's registration takes it over and serves.

struct KillCase {
    const char *name;
    bool inside_send; // killed while its result's send is in the peer
};
void PrintTo(const KillCase &c, std::ostream *os) {
    *os << c.name;
}

class Restart : public Faults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(Restart, RegistrationReplacesTheStaleSocket) {
    ASSERT_TRUE(start());
    ASSERT_NO_FATAL_FAILURE(served(1));

    std::optional<RecordGate> gate;
    if (GetParam().inside_send) {
        gate.emplace(*peer, [](const Record &r) { return r.text() == kText; });
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
        ASSERT_TRUE(gate->wait_held()) << dump();
    }

    const size_t before = peer->count();
    svc->kill_now(SIGKILL);
    EXPECT_EQ(svc->wait_exit(kWait), -SIGKILL);
    if (gate) { // the held record lands once its procedure returns
        gate->release();
        ASSERT_TRUE(wait_until([&] { return peer->count() == before + 1; }));
    }
    struct stat st;
    ASSERT_EQ(::lstat(socket_path(RTMP_SVC_PROG_ID).c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the killed service's socket file should remain";

    peer->on_record(nullptr);
    peer->clear();
    ASSERT_TRUE(launch());
    ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_READY, 1, kWait)) << dump();
    ASSERT_NO_FATAL_FAILURE(served(1));
    EXPECT_TRUE(svc->err_lines().empty()) << dump();
}

INSTANTIATE_TEST_SUITE_P(Kill, Restart,
                         ::testing::Values(KillCase{"WhileIdle", false},
                                           KillCase{"InsideASend", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A flood: 8 threads post 100000 scan requests in all while scans run.

constexpr int kFloodThreads = 8;
constexpr int kFloodTotal = 100000;

// Posts kFloodTotal requests of (4, param) over kFloodThreads threads and
// returns how many were not answered with 1036 zero bytes.
int flood(int32_t param) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFloodThreads; t++)
        threads.emplace_back([&, t] {
            const int n = kFloodTotal / kFloodThreads + (t < kFloodTotal % kFloodThreads);
            std::vector<uint8_t> reply;
            const std::vector<uint8_t> zeros(RTMP_MSG_SIZE, 0);
            for (int i = 0; i < n; i++)
                if (rtsim::send_command(RTMP_CMD_SCAN, param, &reply) != 0 || reply != zeros)
                    bad++;
        });
    for (auto &th : threads)
        th.join();
    return bad.load();
}

// Through the binary: every request carries 1080, so every pass of the flood
// must scan (a pass that took a parameter no request carried would not); a
// last request with 720, posted after all of them, marks the end: its pass
// scans nothing, and no scanning pass may follow it. (A pass that read count
// just before the 720 was posted and param just after it also takes 720, as
// coalescing allows, so the flood may end with two passes that scan nothing.)
TEST_F(Faults, FloodIsAnsweredAndEveryPassEndsWithOneNotice) {
    ASSERT_TRUE(start());
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(svc->wait_line(kRecv, kWait)) << dump(); // a pass runs: flood it
    EXPECT_EQ(flood(1080), 0);
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 720), 0);

    // The 720 pass: a 5 that follows a 5 (or the readiness notice).
    auto ended = [](const std::vector<Record> &recs) {
        for (size_t i = 1; i < recs.size(); i++)
            if (recs[i].cmd() == RTMP_CMD_SCAN_DONE &&
                (recs[i - 1].cmd() == RTMP_CMD_SCAN_DONE || recs[i - 1].cmd() == RTMP_CMD_READY))
                return true;
        return false;
    };
    ASSERT_TRUE(peer->wait_for(ended, 30s)) << dump();
    // A further pass would begin within one poll period.
    std::this_thread::sleep_for(1200ms);

    auto recs = peer->records();
    ASSERT_GE(recs.size(), 2u);
    ASSERT_EQ(recs[1].cmd(), RTMP_CMD_READY);
    size_t passes = 0;
    for (size_t i = 2; i < recs.size(); i++) {
        if (recs[i].cmd() == RTMP_CMD_SCAN_DONE) {
            passes++;
            continue;
        }
        // A result, and right after it its pass's notice.
        ASSERT_EQ(recs[i].text(), kText) << "record " << i;
        ASSERT_LT(i + 1, recs.size());
        ASSERT_EQ(recs[i + 1].cmd(), RTMP_CMD_SCAN_DONE) << "record " << i + 1;
    }
    const size_t results = recs.size() - 2 - passes;
    size_t quiet = 0; // passes at the end that relayed nothing: a 5 right after a notice
    for (size_t i = recs.size() - 1;
         i >= 2 && recs[i].cmd() == RTMP_CMD_SCAN_DONE && recs[i - 1].cmd() != 0; i--)
        quiet++;
    EXPECT_EQ(results + quiet, passes) << "only the last passes may relay nothing";
    EXPECT_GE(quiet, 1u);
    EXPECT_LE(quiet, 2u);

    RecordProperty("passes", int(passes));
    const Lines lines = svc->lines();
    EXPECT_EQ(count_eq(lines, kRecv), passes);
    EXPECT_EQ(count_has(lines, "zbar_scan_image"), results);
    EXPECT_EQ(count_eq(lines, kScanOne), results);
    EXPECT_TRUE(svc->running());
}

// In-process, where the mailbox can be read: the same flood through the real
// stand-in into the service's procedure while this thread runs the command
// loop's passes. count must advance by exactly the number of requests.
TEST(FaultsInProcess, FloodAdvancesCountByExactlyTheRequests) {
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::Peer peer;
    rtsim::PhysMem mem(dir.path(), rtsim::PeerConfig().yuv_addr);
    ASSERT_TRUE(mem.ok());
    mem.write_plane(qr_frame(kText).data());

    ASSERT_EQ(rtmp_start(), 0); // clears the mailbox, then the readiness notice
    peer.clear();

    std::atomic<bool> posting{true};
    int bad = -1;
    std::thread poster([&] {
        bad = flood(1080);
        posting = false;
    });
    uint32_t last = 0;
    size_t passes = 0;
    while (posting.load()) {
        passes += size_t(rtmp_cmd_poll(&last));
        std::this_thread::sleep_for(1ms);
    }
    poster.join();
    passes += size_t(rtmp_cmd_poll(&last));

    ::testing::Test::RecordProperty("passes", int(passes));
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(rtmp_cmd_box.count.load(), uint32_t(kFloodTotal));
    EXPECT_EQ(last, uint32_t(kFloodTotal));
    EXPECT_EQ(rtmp_cmd_poll(&last), 0);
    auto recs = peer.records();
    EXPECT_EQ(count_cmd(recs, RTMP_CMD_SCAN_DONE), passes);
    EXPECT_EQ(recs.size(), 2 * passes) << "every pass: its result, then its notice";
    ambaipc_host_svc_unregister(RTMP_SVC_PROG_ID, 1);
}

// ---------------------------------------------------------------------------
// Malformed records written straight to the running service's socket. Each
// gets a reply with a clear status (or, for a short header, the one record
// the transport can give back); the procedure never runs on a bad record, and
// the service keeps serving.

// The stand-in's call records, written byte by byte by its tests' helpers.
using ipctest::get32;
using ipctest::kMagic;
using ipctest::put32;
Bytes call(uint32_t proc, uint32_t capacity, const Bytes &payload, uint32_t length,
           uint32_t magic = kMagic) {
    return ipctest::call_record(proc, capacity, payload, length, magic);
}

Bytes msg(int32_t cmd, int32_t param) {
    Bytes b;
    put32(b, 0);
    put32(b, uint32_t(cmd));
    put32(b, uint32_t(param));
    b.resize(RTMP_MSG_SIZE, 0);
    return b;
}

struct RawCase {
    const char *name;
    Bytes record;
    int32_t status;
    uint32_t reply_len;
};

const Bytes kCmd3 = msg(3, 1080);
const Bytes kScan1080 = msg(RTMP_CMD_SCAN, 1080);

const RawCase kRawCases[] = {
    {"Empty", {}, 2, 0},
    {"ShortHeader", Bytes(kScan1080.begin(), kScan1080.begin() + 7), 2, 0},
    {"WrongMagic", call(1, 1036, kScan1080, 1036, 0x41495043), 2, 0},
    {"LengthPastTheRecord", call(1, 1036, Bytes(12, 0), 1036), 2, 0},
    {"LengthShortOfTheRecord", call(1, 1036, kScan1080, 8), 2, 0},
    {"OneByteOverTheLimit", call(1, 1036, Bytes(65537, 4), 65537), 2, 0},
    {"FarOverTheLimit", call(1, 1036, Bytes(150000, 4), 150000), 2, 0},
    {"ProcedureZero", call(0, 1036, kScan1080, 1036), 1, 0},
    {"ProcedureTwo", call(2, 1036, kScan1080, 1036), 1, 0},
    {"ProcedureMax", call(0xFFFFFFFF, 1036, kScan1080, 1036), 1, 0},
    {"ReplyCapacityZero", call(1, 0, kCmd3, 1036), 0, 0},
    {"ReplyCapacityTiny", call(1, 5, kCmd3, 1036), 0, 5},
    {"ReplyCapacityHuge", call(1, 0xFFFFFFFF, kCmd3, 1036), 0, 1036},
    // No payload at all: served as the all-zero record, command 0.
    {"HeaderOnly", call(1, 1036, {}, 0), 0, 1036},
};

TEST_F(Faults, MalformedRecordsGetAClearStatusAndTheServiceKeepsServing) {
    ASSERT_TRUE(start());
    const std::string path = socket_path(RTMP_SVC_PROG_ID);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());

    for (const RawCase &c : kRawCases) {
        SCOPED_TRACE(c.name);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, c.record.data(), c.record.size(), MSG_NOSIGNAL),
                  ssize_t(c.record.size()));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no reply";
        Bytes reply(70000);
        ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        ::close(fd);
        ASSERT_GE(n, 16);
        reply.resize(size_t(n));
        EXPECT_EQ(get32(reply, 0), kMagic);
        EXPECT_EQ(int32_t(get32(reply, 4)), c.status);
        EXPECT_EQ(get32(reply, 8), c.reply_len);
        EXPECT_EQ(get32(reply, 12), c.record.size() >= 20 ? 1u : 0u); /* the call's number */
        EXPECT_EQ(reply.size(), 16 + c.reply_len);
        EXPECT_TRUE(std::all_of(reply.begin() + 16, reply.end(), [](uint8_t b) { return b == 0; }));
    }

    // None of them reached the mailbox: the next request is the first pass.
    ASSERT_NO_FATAL_FAILURE(served(1));
    EXPECT_EQ(count_eq(svc->lines(), kRecv), 1u) << dump();
    EXPECT_TRUE(svc->running());
}

// ---------------------------------------------------------------------------
// Who may call the service, and where it may meet its callers.

// A process of uid nobody tries one scan request on the service's socket
// with nothing but system calls (it runs between fork and _exit). Its exit
// status: 0 answered, 10 connect refused, 11 no answer (hung up on), 12
// anything else.
int call_as_nobody(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const Bytes rec = call(1, 1036, msg(RTMP_CMD_SCAN, 720), 1036);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(12);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0)
            ::_exit(12);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(errno == EACCES ? 10 : 12);
        if (::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) != ssize_t(rec.size()))
            ::_exit(11);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            ::_exit(12);
        uint8_t buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n >= 12 ? 0 : n <= 0 ? 11 : 12);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct UidCase {
    const char *name;
    bool open_up; // directory searchable and socket writable by everyone
    int child;    // call_as_nobody's status
};
void PrintTo(const UidCase &c, std::ostream *os) {
    *os << c.name;
}

class OtherUid : public Faults, public ::testing::WithParamInterface<UidCase> {};

// Whether every folder above `path` lets others through.
bool others_can_reach(const std::string &path) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        struct stat st;
        if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

TEST_P(OtherUid, CannotCallTheService) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as nobody";
    const UidCase &c = GetParam();
    ASSERT_TRUE(start());
    const std::string path = socket_path(RTMP_SVC_PROG_ID);
    if (c.open_up && !others_can_reach(dir.path()))
        GTEST_SKIP() << "nobody cannot reach " << dir.path() << " through its parents";
    if (c.open_up) {
        // Past the file permissions the server's own check of the caller's
        // uid is what stands in the way.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    EXPECT_EQ(call_as_nobody(path), c.child);
    if (c.open_up) {
        EXPECT_TRUE(wait_until([&] { return count_has(svc->err_lines(), "from uid 65534") == 1; }))
            << dump();
    }
    ASSERT_NO_FATAL_FAILURE(served(1));
    EXPECT_EQ(count_eq(svc->lines(), kRecv), 1u) << dump();
}

INSTANTIATE_TEST_SUITE_P(Access, OtherUid,
                         ::testing::Values(UidCase{"PrivateDirectory", false, 10},
                                           UidCase{"OpenedUpSocket", true, 11}),
                         [](const auto &info) { return std::string(info.param.name); });

// A rendezvous directory someone else could plant sockets in, or that is not
// ours: the registration refuses it and the service does not start.
enum class DirFault { Mode, OwnedByNobody, SymbolicLink };

struct DirCase {
    const char *name;
    DirFault fault;
    mode_t mode;
};
void PrintTo(const DirCase &c, std::ostream *os) {
    *os << c.name;
}

class UnsafeDir : public Faults, public ::testing::WithParamInterface<DirCase> {};

TEST_P(UnsafeDir, IsRefusedAndTheServiceDoesNotStart) {
    const DirCase &c = GetParam();
    if (c.fault == DirFault::OwnedByNobody && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_TRUE(prepare());
    std::string link;
    switch (c.fault) {
    case DirFault::Mode:
        ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
        break;
    case DirFault::OwnedByNobody:
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        break;
    case DirFault::SymbolicLink:
        link = dir.path() + ".link";
        ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
        ::setenv("AMBAIPC_DIR", link.c_str(), 1);
        break;
    }
    ASSERT_TRUE(launch());
    EXPECT_EQ(svc->wait_exit(kWait), 1) << dump();
    ::setenv("AMBAIPC_DIR", dir.path().c_str(), 1);
    if (!link.empty())
        ::unlink(link.c_str());
    ::chmod(dir.path().c_str(), 0700);

    // The registration refuses it, and start-up ends there: no query.
    EXPECT_EQ(svc->lines(), (Lines{kStart, kInitError}));
    EXPECT_EQ(count_has(svc->err_lines(), "refusing rendezvous directory"), 1u) << dump();
    EXPECT_EQ(count_has(svc->err_lines(), "rtmp_client: cannot register linux_svc_rtmp"), 1u)
        << dump();
    EXPECT_EQ(peer->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Access, UnsafeDir,
                         ::testing::Values(DirCase{"GroupWritable", DirFault::Mode, 0770},
                                           DirCase{"OthersWritable", DirFault::Mode, 0702},
                                           DirCase{"StickyAndWorldWritableLikeTmp", DirFault::Mode,
                                                   01777},
                                           DirCase{"OwnedByNobody", DirFault::OwnedByNobody, 0},
                                           DirCase{"SymbolicLink", DirFault::SymbolicLink, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
