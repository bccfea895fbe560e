// The mailbox and one pass of the command loop, in-process: the count's wrap,
// coalescing, and many posting threads against a polling main thread (this
// binary also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtsim.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

void post(int32_t cmd, int32_t param, std::vector<uint8_t> *reply_out = nullptr) {
    RtmpMsg req;
    std::memset(&req, 0, sizeof req);
    req.cmd = cmd;
    req.param = param;
    std::vector<uint8_t> buf(4096, 0xAA);
    ambaipc_reply_t reply{0, buf.data(), 7, 7};
    AmbaRpcProg_LU_RTMPCmd(&req, &reply);
    EXPECT_EQ(reply.len, 1036u);
    EXPECT_EQ(reply.flag0, 0u);
    EXPECT_EQ(reply.flag1, 0u);
    if (reply_out)
        reply_out->assign(buf.begin(), buf.begin() + 1036);
}

class Mailbox : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(mem.ok());
        // A pass with height 1080 scans for real, so the frame source must
        // be up; it also leaves the mailbox cleared, with the service's
        // clearing handed in as rtmp_start hands it in.
        rtmp_frame_clear_box = rtmp_cmd_box_clear;
        ASSERT_EQ(rtmp_var_init(), 0);
    }
    rtsim::RendezvousDir dir;
    rtsim::Peer peer;
    rtsim::PhysMem mem{dir.path(), rtsim::PeerConfig().yuv_addr};
};

TEST_F(Mailbox, OnlyScanRequestsArePosted) {
    for (int32_t cmd : {0, 1, 2, 3, 5, -1}) {
        std::vector<uint8_t> reply;
        post(cmd, 1080, &reply);
        EXPECT_EQ(reply, std::vector<uint8_t>(1036, 0)) << "cmd " << cmd;
    }
    EXPECT_EQ(rtmp_cmd_box.count.load(), 0u);
    EXPECT_EQ(rtmp_cmd_box.cmd.load(), 0);
    uint32_t last = 0;
    EXPECT_EQ(rtmp_cmd_poll(&last), 0);

    post(4, 720);
    EXPECT_EQ(rtmp_cmd_box.count.load(), 1u);
    EXPECT_EQ(rtmp_cmd_box.cmd.load(), 4);
    EXPECT_EQ(rtmp_cmd_box.param.load(), 720);
}

TEST_F(Mailbox, CountWrapStillTriggersAPass) {
    rtmp_cmd_box.count.store(0xFFFFFFFFu);
    uint32_t last = 0xFFFFFFFFu;
    EXPECT_EQ(rtmp_cmd_poll(&last), 0);
    post(4, 720);
    ASSERT_EQ(rtmp_cmd_box.count.load(), 0u);
    EXPECT_EQ(rtmp_cmd_poll(&last), 1);
    EXPECT_EQ(last, 0u);
    ASSERT_TRUE(peer.wait_cmd(5, 1, 5s));
    EXPECT_EQ(rtmp_cmd_poll(&last), 0);
}

TEST_F(Mailbox, SeveralRequestsShareOnePassAndOneNotice) {
    uint32_t last = 0;
    for (int32_t p : {720, 720, 1080})
        post(4, p);
    EXPECT_EQ(rtmp_cmd_box.param.load(), 1080);
    support::Capture out(STDOUT_FILENO);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(rtmp_cmd_poll(&last), 1);
    // One log line and one scan, and the scan used the latest height.
    EXPECT_EQ(out.take(), "Rtmp client recieve cmd = 4.\nzbar_scan_image n = 0, img_h = 1080.\n");
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(rtmp_cmd_poll(&last), 0);
    ASSERT_TRUE(peer.wait_cmd(5, 1, 5s));
    std::this_thread::sleep_for(100ms);
    size_t done = 0;
    for (const auto &r : peer.records())
        done += r.cmd() == 5;
    EXPECT_EQ(done, 1u);
}

// Posting threads race a polling thread: every request counts exactly once,
// and whenever the poller sees a new count it sees a request's command.
TEST_F(Mailbox, ConcurrentPostsAreCountedOnceAndPublishedWhole) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread poller([&] {
        uint32_t last = 0;
        while (!stop.load()) {
            uint32_t c = rtmp_cmd_box.count.load(std::memory_order_acquire);
            if (c != last) {
                if (rtmp_cmd_box.cmd.load(std::memory_order_relaxed) != 4)
                    bad++;
                int32_t p = rtmp_cmd_box.param.load(std::memory_order_relaxed);
                if (p < 10000 || p >= 10000 + kThreads)
                    bad++;
                last = c;
            }
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
        posters.emplace_back([t] {
            for (int i = 0; i < kPerThread; i++)
                post(4, 10000 + t);
        });
    for (auto &th : posters)
        th.join();
    stop = true;
    poller.join();
    EXPECT_EQ(rtmp_cmd_box.count.load(), uint32_t(kThreads * kPerThread));
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
