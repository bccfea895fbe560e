/*
 * The stand-in over real sockets: registration, calls through the library and
 * raw records, faults, the rendezvous directory rules and credentials. Every
 * test works in a rendezvous directory of its own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ambaipc.h"
#include "ambaipc_host.h"
#include "ipc_test_util.h"
#include "rtmp_msg.h"
#include "support.h"

using ipctest::Bytes;
using ipctest::call_record;
using ipctest::get32;
using ipctest::proc_own_buffer;
using ipctest::proc_zeros;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the IPC library end to end inside one process: the fixture registers a procedure table
// under a program and version, call() or a raw socket sends a request to the socket file in the
// fixture's directory, and the chosen procedure fills in the reply descriptor. Procedures run on a
// thread other than the caller's, so they report back through an atomic counter and a locked set
// of thread ids, which SetUp clears for each test. Tests that point AMBAIPC_DIR elsewhere set it
// back at their end, and TearDown unregisters what a test left registered. The last tests fork a
// child under another uid to see who is let in.
constexpr uint32_t kProg = RTMP_SVC_PROG_ID;
// INT_MIN keeps a failed create apart from the call results compared here, which run from 0 to 3.
constexpr int kNoClient = INT_MIN; /* call(): create returned null */

// Only proc_count raises this, so a value still at 0 shows that no request reached procedure 2. It
// is atomic because the procedure and the assertions run on different threads.
std::atomic<int> g_calls{0};
std::mutex g_threads_mu;
std::set<pthread_t> g_threads;

// Runs on whatever thread serves the procedure. The set keeps one entry per id, so its size is the
// number of distinct serving threads.
void note_thread() {
    std::lock_guard<std::mutex> g(g_threads_mu);
    g_threads.insert(pthread_self());
}

/* 1: replies with the first N bytes of its request buffer, N being the
 * request's first word (the descriptor says N even when that cannot fit). */
void proc_echo(const void *req, ambaipc_reply_t *r) {
    note_thread();
    uint32_t n;
    std::memcpy(&n, req, sizeof n);
    // The copy stops at 65536 while len below keeps the requested number. A first word of 65537
    // therefore overstates the reply without the copy going past 65536 bytes.
    std::memcpy(r->addr, req, std::min<uint32_t>(n, 65536));
    r->len = n;
}

/* 2: counts its calls, replies nothing. */
void proc_count(const void *, ambaipc_reply_t *r) {
    note_thread();
    g_calls++;
    r->len = 0;
}

/* 4 and 5 from ipc_test_util.h: a bad reply descriptor, the service's
 * answer (1036 bytes of the zeroed buffer). */
RtmpSvcProc g_table[] = {
    {proc_echo, 0}, {proc_count, 0}, {nullptr, 0}, {proc_own_buffer, 0}, {proc_zeros, 0}};
// Procedure n is entry n - 1 of the table, and the 5 counts the null entry too. It has to follow
// the table's length when entries are added or removed.
const RtmpSvcProgInfo g_info = {5, g_table};

Bytes word(uint32_t v) {
    Bytes b;
    ipctest::put32(b, v);
    return b;
}

/* A request for proc_echo asking for `n` bytes back, `size` bytes long. */
Bytes echo_request(uint32_t n, size_t size, uint8_t fill) {
    Bytes b = word(n);
    // Never shorter than four bytes, or the count that proc_echo reads first would be cut. The
    // fill covers only what follows it: echo_request(8, 8, 1) is the word 8 and then four bytes of
    // 1.
    b.resize(std::max<size_t>(size, 4), fill);
    return b;
}

// Truncates to whole milliseconds, so a result of 300 means that at least 300 ms have passed.
long ms_since(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// gtest builds a new fixture for each test, so dir_ exists before SetUp runs and SetUp only has to
// check it. registered_ mirrors what reg() and unreg() did and is the only thing TearDown works
// from.
class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        g_calls = 0;
        std::lock_guard<std::mutex> g(g_threads_mu);
        g_threads.clear();
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the registrations end while
        // dir_ is still there.
        for (auto &pv : registered_)
            ambaipc_host_svc_unregister(pv.first, pv.second);
    }

    // Records a pair only on success. A refused registration, including a second one of the same
    // pair, leaves nothing extra for TearDown to undo.
    int reg(uint32_t prog = kProg, uint32_t vers = RTMP_PROG_VERS) {
        int r = ambaipc_svc_register(prog, vers, "test", &g_info, 1);
        if (r == 0)
            registered_.emplace_back(prog, vers);
        return r;
    }
    // A failed ASSERT returns from this helper only, not from the test that called it. The pair
    // then stays in registered_ and TearDown tries it again.
    void unreg(uint32_t prog = kProg, uint32_t vers = RTMP_PROG_VERS) {
        ASSERT_EQ(ambaipc_host_svc_unregister(prog, vers), 0);
        registered_.erase(
            std::remove(registered_.begin(), registered_.end(), std::make_pair(prog, vers)),
            registered_.end());
    }

    /* One call with a fresh client, as the service makes them. `out` must
     * hold out_len bytes. */
    static int call(uint32_t proc, const Bytes &in, uint8_t *out, uint32_t out_len,
                    uint32_t timeout = 5000, uint32_t prog = kProg) {
        ambaipc_clnt_t *c = ambaipc_clnt_create(1, prog, RTMP_PROG_VERS);
        if (c == nullptr)
            return kNoClient;
        int r = ambaipc_clnt_call(c, proc, in.data(), uint32_t(in.size()), out, out_len, timeout);
        // The client is destroyed only after a successful call, because a failed one has already
        // released the handle.
        if (r == 0)
            ambaipc_clnt_destroy(c);
        return r;
    }
    // For tests that look only at the result. The word 4 makes proc_echo answer four bytes,
    // proc_count ignores it, and the 1036 bytes of procedure 5 are cut to the 64 that fit here.
    static int call(uint32_t proc, uint32_t timeout = 5000) {
        uint8_t out[64];
        return call(proc, word(4), out, sizeof out, timeout);
    }

    std::string path(uint32_t prog = kProg, uint32_t vers = RTMP_PROG_VERS) const {
        return ipctest::socket_path(dir_.path(), prog, vers);
    }

    // Constructing it also points AMBAIPC_DIR at the new directory, which is how the library finds
    // it.
    ipctest::TempDir dir_;
    std::vector<std::pair<uint32_t, uint32_t>> registered_;
};

TEST_F(Transport, RoundTripOfAnRtmpMsgSizedRecord) {
    ASSERT_EQ(reg(), 0);
    Bytes req = echo_request(1036, 1036, 0x5a);
    // The request's first word is 1036, its own full length, so the echo has to equal the whole
    // request, count included.
    Bytes out(1036, 0);
    ASSERT_EQ(call(1, req, out.data(), 1036), 0);
    EXPECT_EQ(out, req);

    /* The service's own answer: 1036 zero bytes. */
    Bytes zeros(1036, 0xee);
    // The buffer starts as 0xee, so zeros can only have come from the reply.
    ASSERT_EQ(call(5, req, zeros.data(), 1036), 0);
    EXPECT_EQ(zeros, Bytes(1036, 0));
}

TEST_F(Transport, SocketFileNameAndMode) {
    // The file name is the program in hex, a dot and the version in decimal. Version 12 tells the
    // two bases apart: it must give 2000000e.12, where hex would give 2000000e.c.
    ASSERT_EQ(reg(0x1000000f, 1), 0);
    ASSERT_EQ(reg(0x2000000e, 12), 0);
    for (const char *name : {"/1000000f.1", "/2000000e.12"}) {
        SCOPED_TRACE(name);
        struct stat st;
        // lstat looks at the name itself, so a symbolic link leading to a socket would not pass
        // the check below.
        ASSERT_EQ(::lstat((dir_.path() + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(Transport, ProceduresNumberedFromOne) {
    ASSERT_EQ(reg(), 0);
    // With five entries the valid numbers are 1 to 5. Subtracting one from 0 would wrap or go
    // negative, 6 is one past the end, and 0xffffffff must not slip through by overflow. Procedure
    // 4 is left to the descriptor test, since its status is 2.
    const std::vector<std::pair<uint32_t, int>> cases = {
        {0, 1}, {1, 0}, {2, 0}, {3, 1 /* null entry */}, {5, 0}, {6, 1}, {0xffffffff, 1}};
    for (auto [proc, want] : cases) {
        SCOPED_TRACE(proc);
        EXPECT_EQ(call(proc), want);
    }
    // Only number 2 is proc_count, so a single run shows that no other number was mapped onto it.
    EXPECT_EQ(g_calls.load(), 1);
}

// status and len describe the expected reply, not the request. The reply's payload is checked by
// length only.
struct RawCase {
    const char *name;
    Bytes rec;
    int32_t status;
    uint32_t len;
};

/* Records no client library would send, on one raw connection: each gets its
 * status and the connection and the server go on serving. */
TEST_F(Transport, MalformedRecordsGetStatusAndServingGoesOn) {
    ASSERT_EQ(reg(), 0);
    Bytes short19 = call_record(2, 64, {});
    short19.pop_back();
    const Bytes p = echo_request(8, 8, 1);
    const std::vector<RawCase> cases = {
        {"19 bytes", short19, 2, 0},
        {"empty record", {}, 2, 0},
        {"oversize 65537", call_record(2, 64, Bytes(65537, 7)), 2, 0},
        {"far oversize 100000", call_record(2, 64, Bytes(100000, 7)), 2, 0},
        {"wrong magic", call_record(1, 64, p, 8, 0x12345678), 2, 0},
        {"length field above the bytes", call_record(1, 64, p, 9), 2, 0},
        {"length field below the bytes", call_record(1, 64, p, 7), 2, 0},
        {"capacity 0", call_record(1, 0, p), 0, 0},
        {"largest request", call_record(2, 64, Bytes(65536, 7)), 0, 0},
        {"procedure 0", call_record(0, 64, p), 1, 0},
        {"well formed", call_record(1, 64, p), 0, 8},
    };
    int fd = ipctest::raw_connect(path());
    ASSERT_GE(fd, 0);
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ipctest::raw_send(fd, c.rec));
        Bytes reply;
        ASSERT_TRUE(ipctest::raw_recv(fd, &reply));
        ASSERT_EQ(reply.size(), 16u + c.len);
        EXPECT_EQ(get32(reply, 0), ipctest::kMagic);
        EXPECT_EQ(int32_t(get32(reply, 4)), c.status);
        EXPECT_EQ(get32(reply, 8), c.len);
        /* The call's number comes back, when the record was long enough to
         * hold one. */
        EXPECT_EQ(get32(reply, 12), c.rec.size() >= 20 ? 1u : 0u);
    }
    ::close(fd);
    EXPECT_EQ(g_calls.load(), 1); /* only the largest request ran procedure 2 */
    EXPECT_EQ(call(2), 0);
}

TEST_F(Transport, BadReplyDescriptorIsStatus2) {
    ASSERT_EQ(reg(), 0);
    uint8_t out[64];
    EXPECT_EQ(call(1, word(65537), out, sizeof out), 2); /* longer than the reply buffer */
    EXPECT_EQ(call(4, word(0), out, sizeof out), 2);     /* pointed at its own memory */
    // The descriptor is judged against the 65536-byte reply buffer and not against the caller's
    // 64. So 65537 is an error, while 65536 is accepted and then cut to what out can hold.
    EXPECT_EQ(call(1, word(65536), out, sizeof out), 0); /* the whole buffer is fine */
}

TEST_F(Transport, ReplyCutToCapacityAndTheRestOfOutLeftAlone) {
    ASSERT_EQ(reg(), 0);
    const Bytes req = echo_request(1036, 1036, 0x42);
    struct Case {
        const char *name;
        uint32_t want;     /* bytes the procedure replies */
        uint32_t capacity; /* out_len given to the call */
        size_t arrive;     /* bytes that reach out */
    };
    for (const Case &c : {Case{"cut to 64", 1036, 64, 64}, Case{"short reply", 10, 64, 10},
                          Case{"capacity 0", 1036, 0, 0}}) {
        SCOPED_TRACE(c.name);
        Bytes r = req;
        // Only the count changes. The request stays 1036 bytes long, so both 10 and 1036 ask for
        // bytes that were really sent.
        std::memcpy(r.data(), word(c.want).data(), 4);
        // out is larger than any capacity given, and 0xaa marks untouched bytes. In the short
        // reply case bytes 10 to 63 lie within the capacity but must still be 0xaa.
        Bytes out(1036, 0xaa);
        ASSERT_EQ(call(1, r, out.data(), c.capacity), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(c.arrive), r.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + long(c.arrive), out.end(),
                                [](uint8_t b) { return b == 0xaa; }));
    }
}

TEST_F(Transport, DroppedCallTimesOut) {
    ASSERT_EQ(reg(), 0);
    // Armed for one request only: the first call gets no answer and must not run the procedure,
    // and the last call of the test is served again.
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_DROP, 1), 0);
    auto t0 = Clock::now();
    EXPECT_NE(call(2, 300), 0);
    long took = ms_since(t0);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + 5000); /* it gave up, it did not hang */
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(call(2), 0);
}

/* A dropped call keeps its connection open and holds nobody else up. */
TEST_F(Transport, DroppedCallKeepsConnectionAndBlocksNobody) {
    ASSERT_EQ(reg(), 0);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_DROP, 1), 0);
    int fd = ipctest::raw_connect(path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ipctest::raw_send(fd, call_record(2, 64, {}))); /* dropped */
    ASSERT_TRUE(ipctest::raw_send(fd, call_record(1, 64, echo_request(4, 4, 0))));
    Bytes reply;
    ASSERT_TRUE(ipctest::raw_recv(fd, &reply));
    EXPECT_EQ(reply, ipctest::reply_record(0, word(4), 4)); /* the answer to the second */
    EXPECT_EQ(g_calls.load(), 0);

    EXPECT_EQ(call(2), 0); /* another client meanwhile */
    ASSERT_TRUE(ipctest::raw_send(fd, call_record(2, 64, {})));
    ASSERT_TRUE(ipctest::raw_recv(fd, &reply));
    EXPECT_EQ(get32(reply, 4), 0u);
    // One run for the separate client and one for the last raw record. The dropped record adds
    // none.
    EXPECT_EQ(g_calls.load(), 2);
    ::close(fd);
}

TEST_F(Transport, ClosedMidCallFailsAtOnce) {
    ASSERT_EQ(reg(), 0);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_CLOSE, 1), 0);
    auto t0 = Clock::now();
    // The 20 s time-out is far above the 5 s limit checked next, so passing shows that the client
    // noticed the closed connection and did not wait its time out.
    EXPECT_NE(call(2, 20000), 0);
    EXPECT_LT(ms_since(t0), 5000); /* far below its time-out */
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(call(2), 0);
}

struct FaultCase {
    const char *name;
    int mode;
    int count;
    std::vector<int> results; /* of consecutive calls of procedure 2 */
};

TEST_F(Transport, FaultCountsAndReset) {
    ASSERT_EQ(reg(), 0);
    const std::vector<FaultCase> cases = {
        {"fail twice", AMBAIPC_HOST_FAULT_FAIL, 2, {3, 3, 0, 0}},
        {"fail until reset", AMBAIPC_HOST_FAULT_FAIL, -1, {3, 3, 3, 3, 3}},
        {"count 0 does nothing", AMBAIPC_HOST_FAULT_FAIL, 0, {0, 0}},
        {"none resets", AMBAIPC_HOST_FAULT_NONE, 5, {0, 0}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, c.mode, c.count), 0);
        g_calls = 0;
        for (int want : c.results)
            EXPECT_EQ(call(2), want);
        // Only calls that returned 0 ran the procedure, so the zeros of a row give its count: {3,
        // 3, 0, 0} gives 2, and the row of five 3s gives 0.
        EXPECT_EQ(g_calls.load(), int(std::count(c.results.begin(), c.results.end(), 0)));
        // The count of -1 never runs out by itself, so every row ends by clearing the fault and
        // the next one starts with a server that answers.
        ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_NONE, 0), 0);
    }
    // 4 and -1 are refused as modes. The last check uses a valid mode on version 2, which this
    // test never registers.
    EXPECT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, 4, 1), -1);
    EXPECT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, -1, 1), -1);
    EXPECT_EQ(ambaipc_host_svc_fault(kProg, 2, AMBAIPC_HOST_FAULT_FAIL, 1), -1);
}

TEST_F(Transport, StaleSocketIsReplaced) {
    /* What a killed server leaves: the file, with nothing accepting on it. */
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a = ipctest::unix_addr(path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::close(fd);
    // Confirms the set-up: the file is there but a connection fails, unlike the live listener in
    // the next test.
    EXPECT_EQ(ipctest::raw_connect(path()), -1);

    ASSERT_EQ(reg(), 0);
    EXPECT_EQ(call(2), 0);
}

TEST_F(Transport, LiveOrForeignNameIsRefused) {
    /* A live server elsewhere holds the name. */
    int live = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a = ipctest::unix_addr(path());
    ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening is enough to be live, because the kernel queues a connection before anyone calls
    // accept.
    ASSERT_EQ(::listen(live, 4), 0);
    EXPECT_EQ(reg(), -1);
    // A refused registration must not have unlinked or rebound the name, so a new connection still
    // has to reach this listener.
    int c = ipctest::raw_connect(path()); /* still the other server's */
    EXPECT_GE(c, 0);
    int accepted = ::accept(live, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(c);
    ::close(live);

    /* Something that is not a socket. */
    std::string other = path(kProg, 2);
    ::close(::open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Version 2 has a path of its own, so the regular file is met without the socket from above.
    EXPECT_EQ(reg(kProg, 2), -1);
    struct stat st;
    ASSERT_EQ(::lstat(other.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Transport, SecondRegistrationInOneProcessFails) {
    ASSERT_EQ(reg(), 0);
    EXPECT_EQ(reg(), -1);
    EXPECT_EQ(call(2), 0); /* the first still serves */
    // A registration is keyed by program and version together, so a second version of the same
    // program is accepted.
    EXPECT_EQ(reg(kProg, 2), 0);
}

TEST_F(Transport, UnregisterStopsServing) {
    ASSERT_EQ(reg(), 0);
    // Obtained while the server still runs, so that the call further down tests a client that
    // outlives its server and not a create that fails.
    ambaipc_clnt_t *open = ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS);
    ASSERT_NE(open, nullptr);
    unreg();
    struct stat st;
    EXPECT_NE(::lstat(path().c_str(), &st), 0);
    EXPECT_EQ(ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS), nullptr);
    uint8_t out[64];
    Bytes in = word(4);
    // No destroy follows, because the failed call releases the handle.
    EXPECT_NE(ambaipc_clnt_call(open, 2, in.data(), 4, out, sizeof out, 5000), 0);
    EXPECT_EQ(ambaipc_host_svc_unregister(kProg, RTMP_PROG_VERS), -1);
    EXPECT_EQ(g_calls.load(), 0);

    ASSERT_EQ(reg(), 0);
    EXPECT_EQ(call(2), 0);
}

TEST_F(Transport, ClientFailuresAndArguments) {
    EXPECT_EQ(ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS), nullptr); /* nobody serves */
    EXPECT_EQ(ambaipc_clnt_call(nullptr, 1, nullptr, 0, nullptr, 0, 10), -1);
    EXPECT_EQ(ambaipc_clnt_destroy(nullptr), -1);
    ASSERT_EQ(reg(), 0);
    Bytes big(65537, 0);
    uint8_t out[64];
    // 65537 is one byte above the largest payload and must fail without running the procedure. The
    // 65536-byte request below is accepted.
    EXPECT_NE(call(2, big, out, sizeof out), 0); /* too long to send */
    EXPECT_EQ(g_calls.load(), 0);
    Bytes largest = echo_request(8, 65536, 3);
    EXPECT_EQ(call(1, largest, out, sizeof out), 0);
    /* Empty request and reply. */
    ambaipc_clnt_t *c = ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS);
    ASSERT_NE(c, nullptr);
    // Null pointers are allowed when both lengths are 0. The call still runs procedure 2, which is
    // the one run counted at the end.
    ASSERT_EQ(ambaipc_clnt_call(c, 2, nullptr, 0, nullptr, 0, 5000), 0);
    EXPECT_EQ(ambaipc_clnt_destroy(c), 0);
    EXPECT_EQ(g_calls.load(), 1);
}

/* A failed call releases its handle: descriptors return to where they were
 * whatever way the calls failed. */
TEST_F(Transport, FailedCallsLeakNoDescriptors) {
    ASSERT_EQ(reg(), 0);
    int before = support::open_fds();
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_FAIL, -1), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(call(2), 3);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_CLOSE, -1), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_NE(call(2), 0);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_DROP, -1), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(call(2, 20), 0);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_NONE, 0), 0);
    Bytes big(65537, 0);
    uint8_t out[64];
    for (int i = 0; i < 20; i++) {
        EXPECT_NE(call(2, big, out, sizeof out), 0);
        EXPECT_EQ(call(2, word(4), out, sizeof out, 5000, kProg + 1), kNoClient);
    }
    /* The server closes its ends as it sees the clients go. */
    auto t0 = Clock::now();
    while (support::open_fds() != before && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(support::open_fds(), before);
}

/* Several clients at once, on two programs: every call is answered with its
 * own bytes, and every procedure runs on the library's one thread. */
TEST_F(Transport, ConcurrentClientsAllAnsweredOnOneThread) {
    ASSERT_EQ(reg(kProg, RTMP_PROG_VERS), 0);
    ASSERT_EQ(reg(kProg + 1, RTMP_PROG_VERS), 0);
    constexpr int kThreads = 8, kCalls = 200;
    std::atomic<int> ok{0};
    // Sized before the threads start and never resized by them. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<pthread_t> callers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            callers[size_t(t)] = pthread_self();
            for (int i = 0; i < kCalls; i++) {
                Bytes req = echo_request(12, 64, uint8_t(t));
                // Makes every request unique: thread 3, call 7 sends 300007, and i stays below
                // 200, so the numbers of two threads cannot meet. A reply handed to the wrong
                // caller would not compare equal.
                ipctest::Bytes tail = word(uint32_t(t * 100000 + i));
                std::copy(tail.begin(), tail.end(), req.begin() + 4);
                uint8_t out[12];
                // Even calls go to kProg and odd ones to kProg + 1, so each client keeps switching
                // between the two programs.
                if (call(1, req, out, sizeof out, 5000, kProg + uint32_t(i % 2)) == 0 &&
                    std::equal(out, out + 12, req.begin()))
                    ok++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(ok.load(), kThreads * kCalls);
    std::lock_guard<std::mutex> g(g_threads_mu);
    // proc_echo noted its thread for both programs, so one entry means that all 1600 calls ran on
    // the same thread.
    ASSERT_EQ(g_threads.size(), 1u);
    pthread_t server = *g_threads.begin();
    EXPECT_FALSE(pthread_equal(server, pthread_self()));
    for (pthread_t c : callers)
        EXPECT_FALSE(pthread_equal(server, c));
}

TEST_F(Transport, MessagesGoToStderrOnly) {
    support::Capture out_cap(STDOUT_FILENO), err_cap(STDERR_FILENO);
    ASSERT_TRUE(out_cap.ok() && err_cap.ok());
    EXPECT_EQ(ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS), nullptr);
    ASSERT_EQ(reg(), 0);
    ASSERT_EQ(ambaipc_host_svc_fault(kProg, RTMP_PROG_VERS, AMBAIPC_HOST_FAULT_FAIL, 1), 0);
    EXPECT_EQ(call(2), 3);
    std::string err = err_cap.take();
    std::string out = out_cap.take();
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err; /* one line per failure */
}

/* -------- the rendezvous directory -------- */

struct DirCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table capture nothing and get the base
    // directory as their argument.
    std::string (*make)(const std::string &base); /* returns the AMBAIPC_DIR to try */
};

// The umask cuts the mode given to mkdir, so a separate chmod sets the exact bits. Under a umask
// of 022, mkdir alone would turn 0777 into 0755 and the case would lose its point.
std::string make_sub(const std::string &base, mode_t mode) {
    std::string d = base + "/sub";
    ::mkdir(d.c_str(), 0700);
    ::chmod(d.c_str(), mode);
    return d;
}

TEST_F(Transport, UnsafeDirectoriesAreRefused) {
    // 0720 and 0702 each grant write to one party only, so either bit must be enough for a
    // refusal.
    std::vector<DirCase> cases = {
        {"mode 0777", [](const std::string &b) { return make_sub(b, 0777); }},
        {"group may write", [](const std::string &b) { return make_sub(b, 0720); }},
        {"others may write", [](const std::string &b) { return make_sub(b, 0702); }},
        {"symbolic link to a good directory",
         [](const std::string &b) {
             std::string good = make_sub(b, 0700);
             ::symlink(good.c_str(), (b + "/link").c_str());
             return b + "/link";
         }},
        {"symbolic link, trailing slash",
         [](const std::string &b) {
             // With a trailing slash lstat follows the link and reports the good directory behind
             // it. A check on the name as given would accept it, so the slashes have to go first.
             std::string good = make_sub(b, 0700);
             ::symlink(good.c_str(), (b + "/link").c_str());
             return b + "/link/";
         }},
        {"regular file",
         [](const std::string &b) {
             ::close(::open((b + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             return b + "/file";
         }},
        {"missing parent", [](const std::string &b) { return b + "/no/such"; }},
    };
    // Giving a directory to another uid takes root's privilege, so this case exists only then.
    if (::geteuid() == 0) {
        cases.push_back({"owned by another uid", [](const std::string &b) {
                             std::string d = make_sub(b, 0700);
                             // EXPECT, because ASSERT cannot be used in a function that returns a
                             // value.
                             EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
                             return d;
                         }});
    }
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.name);
        ipctest::TempDir base; /* sets AMBAIPC_DIR, replaced just below */
        ASSERT_TRUE(base.ok());
        std::string d = c.make(base.path());
        ::setenv("AMBAIPC_DIR", d.c_str(), 1);
        ::testing::internal::CaptureStderr();
        char buf[4096];
        EXPECT_EQ(ambaipc_host_dir(buf, sizeof buf), nullptr);
        EXPECT_EQ(ambaipc_svc_register(kProg, RTMP_PROG_VERS, "test", &g_info, 1), -1);
        EXPECT_EQ(ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS), nullptr);
        char path[4096];
        // Cleared so that EPERM can only come from the next call.
        errno = 0;
        EXPECT_EQ(ambaipc_host_dir_open("physmem", O_RDONLY, path, sizeof path), -1);
        EXPECT_EQ(errno, EPERM);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Four calls were made above, and each must report its refusal in one line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
        // The message is searched for the directory without its trailing slashes: a value ending
        // in /link/ is looked for as ending in /link.
        EXPECT_NE(err.find(d.substr(0, d.find_last_not_of('/') + 1)), std::string::npos) << err;
    }
    ::setenv("AMBAIPC_DIR", dir_.path().c_str(), 1);
}

TEST_F(Transport, MissingDirectoryIsCreatedPrivate) {
    std::string d = dir_.path() + "/made";
    ::setenv("AMBAIPC_DIR", (d + "//").c_str(), 1);
    // With no umask, nothing but the library's own mode can keep group and others out of the first
    // directory.
    mode_t old = ::umask(0);
    char buf[4096];
    char *got = ambaipc_host_dir(buf, sizeof buf);
    ::umask(077 | 0200); /* even a mask that takes the owner's write bit */
    // The mask is now 0277, which would cut a mkdir of 0700 to 0500. The expected 0700 therefore
    // cannot come from mkdir's argument alone.
    std::string d2 = dir_.path() + "/made2";
    ::setenv("AMBAIPC_DIR", d2.c_str(), 1);
    char buf2[4096];
    char *got2 = ambaipc_host_dir(buf2, sizeof buf2);
    ::umask(old);
    // Checked only after the umask is restored, since a failed ASSERT returns at once and would
    // leave the changed mask to later tests.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), d);
    ASSERT_NE(got2, nullptr);
    for (const std::string &p : {d, d2}) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // 07777 also covers the setuid, setgid and sticky bits, which must be clear.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(ambaipc_host_dir(buf, 4), nullptr); /* does not fit */
    ::setenv("AMBAIPC_DIR", dir_.path().c_str(), 1);
}

/* A file opened through the checked directory: the very file in it, named
 * for messages without the variable's trailing slashes, never through a
 * link, and only by a single name. */
TEST_F(Transport, DirOpenOpensOnlyAFileOfTheCheckedDirectory) {
    const std::string file = dir_.path() + "/physmem";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::symlink("physmem", (dir_.path() + "/link").c_str());
    ::setenv("AMBAIPC_DIR", (dir_.path() + "//").c_str(), 1);

    char path[4096];
    int fd = ambaipc_host_dir_open("physmem", O_RDWR, path, sizeof path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(path), file);
    struct stat a, b;
    ASSERT_EQ(::fstat(fd, &a), 0);
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    // Device and inode together identify a file, so this proves it is the same file and not just
    // the same name.
    EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    struct Refused {
        const char *name;
        int err;
    };
    // The link leads to a file that exists, so ELOOP can only mean the link itself was refused.
    // Names such as ../physmem, .. and . are refused for their form with EINVAL, even though they
    // lead to something that exists or could exist.
    for (const Refused &r :
         {Refused{"link", ELOOP}, Refused{"missing", ENOENT}, Refused{"../physmem", EINVAL},
          Refused{"..", EINVAL}, Refused{".", EINVAL}, Refused{"", EINVAL}}) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(ambaipc_host_dir_open(r.name, O_RDONLY, path, sizeof path), -1);
        EXPECT_EQ(errno, r.err);
    }
    ::setenv("AMBAIPC_DIR", dir_.path().c_str(), 1);
}

/* Without a runtime directory of the user's (the ways to have one are
 * tested with the service, tests/faults/test_host_limits.cpp), the default
 * is the name under /tmp. */
TEST_F(Transport, EmptyVariableMeansPerUserDefault) {
    const std::string run_user = "/run/user/" + std::to_string(::geteuid());
    struct stat st;
    if (::lstat(run_user.c_str(), &st) == 0)
        GTEST_SKIP() << run_user << " exists: the default is in it";
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    const char *tmp = std::getenv("TMPDIR");
    const std::string saved_xdg = xdg != nullptr ? xdg : "", saved_tmp = tmp != nullptr ? tmp : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    ::setenv("AMBAIPC_DIR", "", 1);
    char buf[4096];
    char *got = ambaipc_host_dir(buf, sizeof buf);
    ::setenv("AMBAIPC_DIR", dir_.path().c_str(), 1);
    if (xdg != nullptr)
        ::setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
    if (tmp != nullptr)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), "/tmp/ambaipc-" + std::to_string(::geteuid()));
}

/* -------- credentials -------- */

bool raise_dac_override() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface fills two of these structures, so the array needs
    // both. CAP_DAC_OVERRIDE is below 32 and sits in the first.
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0)
        return false;
    // Starts from the sets just read, so the other capabilities stay as they are. capset succeeds
    // only if this one is still in the permitted set, which is why as_nobody sets PR_SET_KEEPCAPS
    // first.
    data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    return ::syscall(SYS_capset, &hdr, data) == 0;
}

/* Runs `body` in a child that became uid/gid 65534; its exit status. With
 * keep_dac the child may still pass file permissions, so the socket itself
 * lets it in and only the server's credential check can refuse it. */
int as_nobody(bool keep_dac, int (*body)(const std::string &), const std::string &arg) {
    // Only the calling thread exists in the child, so the server keeps running in the parent. The
    // child always leaves through _exit, so it never returns into the test or flushes stdio
    // buffers copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Has to come before the uid changes, because giving up uid 0 otherwise empties the
        // permitted set. The effective set is cleared in any case, hence the raise afterwards.
        if (keep_dac && ::prctl(PR_SET_KEEPCAPS, 1) != 0)
            ::_exit(90);
        // The groups and gid go first: once the uid is dropped, the process may no longer change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(91);
        if (keep_dac && !raise_dac_override())
            ::_exit(92);
        ::_exit(body(arg));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus its number, so signal 9 gives 109. That stays
    // apart from 10 to 12 of the bodies and 90 to 92 of the set-up.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

/* Exit 10: no client; 11: the call failed; 12: the call went through. */
int nobody_library_call(const std::string &) {
    // Finds the directory through the AMBAIPC_DIR inherited over the fork, the same one the
    // parent's server uses.
    ambaipc_clnt_t *c = ambaipc_clnt_create(1, kProg, RTMP_PROG_VERS);
    if (c == nullptr)
        return 10;
    uint8_t out[64];
    uint8_t in[4] = {4, 0, 0, 0};
    return ambaipc_clnt_call(c, 2, in, 4, out, sizeof out, 5000) == 0 ? 12 : 11;
}

int nobody_raw_call(const std::string &sock) {
    int fd = ipctest::raw_connect(sock);
    if (fd < 0)
        return 10;
    // The result of the send is not looked at, since the receive decides: a reply gives 12, and a
    // connection closed without one gives 11.
    ipctest::raw_send(fd, call_record(2, 64, word(4)));
    Bytes reply;
    return ipctest::raw_recv(fd, &reply) ? 12 : 11;
}

TEST_F(Transport, PeerOfAnotherUidIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as another uid";
    ASSERT_EQ(reg(), 0);
    ::testing::internal::CaptureStderr();
    /* Through the library: it will not even use a directory it does not own. */
    EXPECT_EQ(as_nobody(false, nobody_library_call, ""), 10);
    /* Past the file permissions: connected, then refused by the server. */
    EXPECT_EQ(as_nobody(true, nobody_raw_call, path()), 11);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("from uid 65534"), std::string::npos) << err;
    // Neither child's request ran the procedure, and the next call shows that the server still
    // answers its own uid after the refusal.
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(call(2), 0);
}

} // namespace
