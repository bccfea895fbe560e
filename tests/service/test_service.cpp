// The service's spine through the real rtmp_client, the real stand-in and the
// simulated real-time side: start-up, readiness, the procedure's answers, the
// command loop's passes and the notices' bytes on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ambaipc_host.h"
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

size_t count_cmd(const std::vector<Record> &recs, int32_t cmd) {
    size_t n = 0;
    for (const auto &r : recs)
        n += r.cmd() == cmd;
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
