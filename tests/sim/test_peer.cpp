// The simulated real-time side's program, called here the way the service
// calls it, through the stand-in.
#include <gtest/gtest.h>

#include <cstring>

#include "ambaipc.h"
#include "ambaipc_host.h"
#include "rtsim.h"

using namespace std::chrono_literals;

namespace {

// Drives a simulated peer through real ambaipc client calls and checks both ends: the reply bytes
// the caller receives and the records the peer keeps. Requests are zero-filled records with the
// command at byte 4 and the text at byte 12, each sent by a client created for that one call. The
// tests then change the running peer's reply, inject a fault or withdraw its registration, and
// look at what the next call returns.
std::array<uint8_t, RTMP_MSG_SIZE> record(int32_t cmd, const std::string &text = "") {
    std::array<uint8_t, RTMP_MSG_SIZE> r{};
    std::memcpy(r.data() + 4, &cmd, 4);
    // At most 1023 bytes are copied, so the last byte of the 1024-byte field, 12 + 1023 = 1035,
    // stays zero and the text is always terminated.
    std::memcpy(r.data() + 12, text.data(), std::min(text.size(), size_t(1023)));
    return r;
}

// One call of the peer's procedure 1 as the service makes it; the reply
// buffer starts as 0xAA so what the peer did not send shows.
int call_peer(const std::array<uint8_t, RTMP_MSG_SIZE> &req, std::vector<uint8_t> &reply,
              uint32_t cap) {
    reply.assign(RTMP_MSG_SIZE, 0xAA);
    ambaipc_clnt_t *c = ambaipc_clnt_create(RTMP_PEER_HOST, RTMP_PEER_PROG_ID, RTMP_PROG_VERS);
    if (!c)
        return -100;
    int rc = ambaipc_clnt_call(c, 1, req.data(), uint32_t(req.size()), reply.data(), cap, 1000);
    if (rc == 0)
        ambaipc_clnt_destroy(c);
    return rc;
}

// The directory is a fixture member, so it exists before a test body creates its peer and outlives
// that peer.
class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    rtsim::RendezvousDir dir;
};

TEST_F(PeerTest, AnswersTheFrameQueryWithCmdAndAddressOnly) {
    rtsim::PeerConfig cfg;
    cfg.yuv_addr = 0x89abcdefu;
    cfg.reply_cmd = 7;
    rtsim::Peer peer(cfg);
    ASSERT_TRUE(peer.registered());

    std::vector<uint8_t> reply;
    ASSERT_EQ(call_peer(record(1), reply, 1036), 0);
    std::vector<uint8_t> want(1036, 0);
    want[4] = 7;
    // The address is expected in little-endian order: 0x89abcdef gives ef cd ab 89 at bytes 12 to
    // 15.
    want[12] = 0xef, want[13] = 0xcd, want[14] = 0xab, want[15] = 0x89;
    EXPECT_EQ(reply, want);

    // Changes made after registration must show in the very next reply.
    peer.set_reply_cmd(1);
    peer.set_yuv_addr(0x10000000u);
    ASSERT_EQ(call_peer(record(1), reply, 1036), 0);
    EXPECT_EQ(reply[4], 1);
    EXPECT_EQ(reply[15], 0x10);
}

// Notices and results get 64 zero bytes, and every record is kept whole, in
// the order it came, the query included.
TEST_F(PeerTest, RecordsEverythingInOrderAndAnswersSixtyFourZeros) {
    rtsim::Peer peer;
    ASSERT_TRUE(peer.registered());
    std::vector<std::string> seen;
    peer.on_record([&](const rtsim::Record &r) { seen.push_back(std::to_string(r.cmd())); });

    std::vector<uint8_t> reply;
    ASSERT_EQ(call_peer(record(1), reply, 1036), 0);
    ASSERT_EQ(call_peer(record(2), reply, 1036), 0);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 64), std::vector<uint8_t>(64, 0));
    // The caller offered room for 1036 bytes, so the 972 untouched ones prove that the reply
    // itself was short.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 64, reply.end()),
              std::vector<uint8_t>(1036 - 64, 0xAA));
    std::string long_text(1023, 'x');
    ASSERT_EQ(call_peer(record(0, long_text), reply, 64), 0);
    ASSERT_EQ(call_peer(record(0, "HELLO"), reply, 64), 0);
    ASSERT_EQ(call_peer(record(5), reply, 64), 0);

    // Command 5 was sent last, so once it is recorded the four earlier records are in the snapshot
    // too.
    ASSERT_TRUE(peer.wait_cmd(5, 1, 5s));
    auto recs = peer.records();
    ASSERT_EQ(recs.size(), 5u);
    const int32_t cmds[] = {1, 2, 0, 0, 5};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(recs[i].cmd(), cmds[i]) << i;
    }
    EXPECT_EQ(recs[2].text(), long_text);
    EXPECT_EQ(recs[2].bytes[1035], 0);
    EXPECT_EQ(recs[3].text(), "HELLO");
    EXPECT_EQ(recs[3].bytes, record(0, "HELLO"));
    // Equal times are allowed, since calls may fall within one clock tick.
    EXPECT_LE(recs[0].at, recs[4].at);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "0", "0", "5"}));

    peer.clear();
    EXPECT_EQ(peer.count(), 0u);
    EXPECT_FALSE(peer.wait_cmd(5, 1, 0ms));
}

// A text without its NUL ends at the end of the field.
TEST(RecordTest, TextStopsAtTheFirstNulOrTheFieldEnd) {
    rtsim::Record r;
    std::memset(r.bytes.data() + 12, 'y', 1024);
    EXPECT_EQ(r.text(), std::string(1024, 'y'));
    r.bytes[12 + 3] = 0;
    EXPECT_EQ(r.text(), "yyy");
    int32_t param = -1080;
    std::memcpy(r.bytes.data() + 8, &param, 4);
    EXPECT_EQ(r.param(), -1080);
}

TEST_F(PeerTest, FaultsAndGoingAwayAreSeenByTheCaller) {
    rtsim::Peer peer;
    ASSERT_TRUE(peer.registered());
    std::vector<uint8_t> reply;

    ASSERT_EQ(peer.fault(AMBAIPC_HOST_FAULT_FAIL, 1), 0);
    EXPECT_NE(call_peer(record(2), reply, 64), 0);
    EXPECT_EQ(call_peer(record(2), reply, 64), 0) << "only one call fails";
    // Two calls were made, but only the second was recorded.
    EXPECT_EQ(peer.count(), 1u) << "a failed call does not reach the procedure";

    ASSERT_EQ(peer.unregister(), 0);
    EXPECT_FALSE(peer.registered());
    EXPECT_EQ(call_peer(record(2), reply, 64), -100) << "nobody serves";
    ASSERT_EQ(peer.reregister(), 0);
    EXPECT_EQ(call_peer(record(5), reply, 64), 0);
    EXPECT_TRUE(peer.wait_cmd(5, 1, 5s));
}

TEST_F(PeerTest, NotRegisteringLeavesNoServer) {
    rtsim::PeerConfig cfg;
    cfg.do_register = false;
    rtsim::Peer peer(cfg);
    EXPECT_FALSE(peer.registered());
    std::vector<uint8_t> reply;
    // The result is -100 because creating the client already fails, before any call is made.
    EXPECT_EQ(call_peer(record(1), reply, 1036), -100);
}

} // namespace
