// The service's spine through the real rtmp_client, the real stand-in and the
// simulated real-time side: start-up, readiness, the procedure's answers, the
// command loop's passes and the notices' bytes on the wire.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ambaipc_host.h"
#include "fixtures.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace std::chrono_literals;
using namespace rig;
using rtsim::Record;

namespace {

const std::string kScanBlank = scan_line(0);

size_t count_lines(const Lines &lines, const std::string &want) {
    size_t n = 0;
    for (const auto &l : lines)
        n += l == want;
    return n;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// A started service with a blank frame in front of it, ready to serve.
class Spine : public ::testing::Test, protected ServiceRig {
  protected:
    void SetUp() override { ASSERT_TRUE(start(rtsim::Plane(RTMP_YUV_SIZE, 255))); }

    // Sends one scan request and waits for the n-th completion notice.
    void scan(int32_t param, size_t nth_done) {
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, param), 0);
        ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, nth_done, kWait)) << dump();
    }
};

TEST_F(Spine, StartsQueriesTheFrameAndAnnouncesReadinessWithExactBytes) {
    auto recs = peer->records();
    ASSERT_GE(recs.size(), 2u);

    // The frame-address query: 1036 bytes, all zero but cmd 1.
    const Record &q = recs[0];
    EXPECT_EQ(q.cmd(), 1);
    EXPECT_TRUE(all_zero(q.bytes.data(), 4));
    EXPECT_TRUE(all_zero(q.bytes.data() + 8, 1036 - 8));

    // The readiness notice: cmd 2, param 0, and no stray bytes.
    const Record &r = recs[1];
    const uint8_t want[12] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.bytes.data(), want, 12), 0);
    EXPECT_TRUE(all_zero(r.bytes.data() + 12, 1024));

    // The records can overtake the lines on their way through the pipe.
    ASSERT_TRUE(svc->wait_line(kInitOk[2], 5s)) << dump();
    auto lines = svc->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kStart);
    EXPECT_EQ(lines[1], kInitOk[1]);
    EXPECT_EQ(lines[2], kInitOk[2]);
    EXPECT_TRUE(svc->err_lines().empty()) << dump();
}

TEST_F(Spine, OneScanRequestIsLoggedScannedAndCompleted) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080, &reply), 0);
    EXPECT_EQ(reply.size(), 1036u);
    EXPECT_TRUE(all_zero(reply.data(), reply.size()));
    ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, 1, kWait)) << dump();

    auto recs = peer->records();
    const Record &done = recs.back();
    const uint8_t want[12] = {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(done.bytes.data(), want, 12), 0);
    EXPECT_TRUE(all_zero(done.bytes.data() + 12, 1024));

    ASSERT_TRUE(svc->wait_line(kScanBlank, 1s)) << dump();
    auto lines = svc->lines();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{kRecv, kScanBlank}));
}

// Every command but 4 gets the same empty answer and has no other effect.
TEST_F(Spine, OtherCommandsAreAnsweredWithZerosAndIgnored) {
    size_t before = peer->count();
    for (int32_t cmd : {0, 1, 2, 3, 5, -1}) {
        std::vector<uint8_t> reply(7, 0xAA);
        ASSERT_EQ(rtsim::send_command(cmd, 1080, &reply), 0) << "cmd " << cmd;
        EXPECT_EQ(reply.size(), 1036u) << "cmd " << cmd;
        EXPECT_TRUE(all_zero(reply.data(), reply.size())) << "cmd " << cmd;
    }
    // Give the loop more than one look at the mailbox.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(peer->count(), before);
    EXPECT_EQ(count_lines(svc->lines(), kRecv), 0u) << dump();
}

// Requests posted while a pass runs are served by exactly one more pass,
// with the parameter of the latest of them.
TEST_F(Spine, RequestsDuringAPassCoalesceIntoOneMorePassWithTheLastParam) {
    // Hold the first pass inside its completion notice until the burst is in.
    RecordGate gate(*peer, [](const Record &r) { return r.cmd() == RTMP_CMD_SCAN_DONE; });
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(gate.wait_held()) << dump();
    for (int32_t p : {720, 720, 1080})
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, p), 0);
    gate.release();

    ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, 2, kWait)) << dump();
    // Two more looks' worth of time: no third pass may follow.
    std::this_thread::sleep_for(1200ms);
    peer->on_record(nullptr);
    EXPECT_EQ(count_cmd(peer->records(), RTMP_CMD_SCAN_DONE), 2u);
    auto lines = svc->lines();
    EXPECT_EQ(count_lines(lines, kRecv), 2u) << dump();
    // The second pass scanned, so it used 1080, not one of the 720s.
    EXPECT_EQ(count_lines(lines, kScanBlank), 2u) << dump();
}

TEST_F(Spine, RefusedHeightStillEndsWithCompletionNotice) {
    scan(720, 1);
    // The notice can overtake the line on its way through the pipe.
    ASSERT_TRUE(svc->wait_line(kRecv, 5s)) << dump();
    std::this_thread::sleep_for(100ms);
    auto lines = svc->lines();
    EXPECT_EQ(lines.back(), kRecv);
    EXPECT_EQ(count_lines(lines, kScanBlank), 0u);
}

// The real-time side goes away after start-up: each notice reports the
// missing client once, the loop goes on, and serves again once it is back.
TEST_F(Spine, PeerGoneEachNoticeReportsNoClientAndTheLoopGoesOn) {
    ASSERT_EQ(peer->unregister(), 0);
    for (size_t i = 1; i <= 2; i++) {
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 720), 0);
        ASSERT_TRUE(svc->wait_line(kNoClient, kWait, i)) << dump();
    }
    ASSERT_EQ(peer->reregister(), 0);
    scan(1080, 1);
    EXPECT_EQ(count_lines(svc->lines(), kNoClient), 2u) << dump();
    EXPECT_EQ(svc->wait_exit(0ms), -1) << "the service must still run";
}

// ---------------------------------------------------------------------------
// A registration that fails ends start-up: the start line and the init-error
// line, status 1, no query and no notice, and a reason on stderr. Nothing
// could reach an instance that went on, and a supervisor would never restart
// it.

const std::string kRegisterFailed =
    "rtmp_client: cannot register linux_svc_rtmp as program 0x2000000E version 1";

// What a failed registration leaves: its lines, its status, its reason (the
// stand-in's and the service's), and no call to the peer.
void expect_registration_failed(rtsim::Service &svc, const std::string &stand_in_why) {
    EXPECT_EQ(svc.wait_exit(kWait), 1) << rig::dump(&svc);
    EXPECT_EQ(svc.lines(), (Lines{kStart, kInitError}));
    const Lines own = wait_err(svc, kRegisterFailed);
    ASSERT_EQ(own.size(), 1u) << rig::dump(&svc);
    EXPECT_EQ(own[0].rfind(kRegisterFailed, 0), 0u) << rig::dump(&svc);
    size_t why = 0;
    for (const auto &l : svc.err_lines())
        why += l.rfind("ambaipc: ", 0) == 0 && l.find(stand_in_why) != std::string::npos;
    EXPECT_EQ(why, 1u) << rig::dump(&svc);
}

// A supervisor restart racing an instance that still serves.
TEST_F(Spine, SecondInstanceEndsAtRegistrationAndTheFirstServesOn) {
    const size_t before = peer->count();
    rtsim::Service second;
    ASSERT_TRUE(second.started()) << second.error();
    expect_registration_failed(second, "a live server holds it");
    EXPECT_EQ(peer->count(), before) << "the second instance called the peer";

    scan(1080, 1);
    EXPECT_EQ(count_lines(svc->lines(), kRecv), 1u) << dump();
    EXPECT_TRUE(svc->running());
}

struct PathCase {
    const char *name;
    mode_t type; // what stands where the service's socket goes
};
void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.name;
}

class SocketPath : public ::testing::TestWithParam<PathCase>, protected ServiceRig {};

TEST_P(SocketPath, HoldingAnythingButASocketEndsStartUp) {
    ASSERT_TRUE(prepare(rtsim::PeerConfig(), kAddr));
    char name[32];
    std::snprintf(name, sizeof name, "/" AMBAIPC_HOST_SOCKET_NAME, unsigned(RTMP_SVC_PROG_ID),
                  unsigned(RTMP_PROG_VERS));
    const std::string path = dir.path() + name;
    switch (GetParam().type) {
    case S_IFREG:
        ASSERT_EQ(::mknod(path.c_str(), S_IFREG | 0600, 0), 0);
        break;
    case S_IFIFO:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case S_IFDIR:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
    }
    ASSERT_TRUE(launch());
    expect_registration_failed(*svc, "the path exists and is not a socket");
    EXPECT_EQ(peer->count(), 0u);
    // Left as it was: only a stale socket is ever replaced.
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Registration, SocketPath,
                         ::testing::Values(PathCase{"RegularFile", S_IFREG},
                                           PathCase{"Fifo", S_IFIFO},
                                           PathCase{"Directory", S_IFDIR}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The log reader goes away (logger killed, `| head -n 1`): the service's
// lines fail quietly and everything else goes on.

// rtmp_client with its stdout on a pipe that this test reads and closes.
class PipedService {
  public:
    PipedService() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string why;
        if (in >= 0 && err >= 0)
            pid_ = rtsim::spawn(rtsim::Service::self_dir() + "/rtmp_client", {}, in, out[1], err,
                                false, false, why);
        for (int fd : {in, err, out[1]})
            if (fd >= 0)
                ::close(fd);
        read_fd_ = out[0];
    }
    ~PipedService() {
        close_reader();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0 && read_fd_ >= 0; }

    // Reads up to the end of the first line, or "" when none comes in time.
    std::string first_line() {
        std::string line;
        char c;
        while (line.empty() || line.back() != '\n') {
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, int(rtsim::scaled(kWait).count())) <= 0 ||
                ::read(read_fd_, &c, 1) != 1)
                return "";
            line += c;
        }
        line.pop_back();
        return line;
    }
    void close_reader() {
        if (read_fd_ >= 0)
            ::close(read_fd_);
        read_fd_ = -1;
    }
    // Whether it still runs; once it has ended, *status is its wait status.
    bool running(int *status) { return ::waitpid(pid_, status, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

TEST(LogReader, GoneAfterTheFirstLineCostsTheLinesNotTheService) {
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::Peer peer;
    ASSERT_TRUE(peer.registered());
    rtsim::PhysMem mem(dir.path(), kAddr);
    ASSERT_TRUE(mem.ok());
    fixtures::Plane plane = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(plane, 100, 100, "STILL-HERE", fixtures::kQrModule).has_value());
    mem.write_plane(plane.data());

    PipedService svc;
    ASSERT_TRUE(svc.started());
    EXPECT_EQ(svc.first_line(), kStart);
    svc.close_reader();
    ASSERT_TRUE(peer.wait_cmd(RTMP_CMD_READY, 1, kWait));

    // Each pass writes lines into the closed pipe before and after its
    // result; every one of them still reaches the peer.
    for (size_t pass = 1; pass <= 2; pass++) {
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
        ASSERT_TRUE(peer.wait_cmd(RTMP_CMD_SCAN_DONE, pass, kWait)) << "pass " << pass;
    }
    size_t results = 0;
    for (const Record &r : peer.records())
        results += r.cmd() == 0 && r.text() == "STILL-HERE";
    EXPECT_EQ(results, 2u);
    int status = 0;
    EXPECT_TRUE(svc.running(&status))
        << "the service ended: "
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
}

// Without a real-time side the frame source cannot start: the failure line,
// no readiness, and a status a supervisor can see.
TEST(SpineStartup, NoPeerFailsWithStatusOne) {
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::Service svc;
    ASSERT_TRUE(svc.started());
    EXPECT_EQ(svc.wait_exit(kWait), 1);
    EXPECT_EQ(svc.lines(), (Lines{kStart, kNoClient, kInitError}));
}

} // namespace
