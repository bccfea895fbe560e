// The two start-up failures no outside fault can force on the real binary:
// the staging buffer or the scanner cannot be allocated. An allocator
// interposed in this test process fails exactly those allocations on the
// main thread while rtmp_var_init runs, and the test checks what it leaves:
// result -1, nothing on stdout, one line on stderr saying which, no RPC
// call made, the mailbox as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtsim.h"
#include "support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define RTMP_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RTMP_OWN_ALLOCATOR 1
#endif

namespace {

enum Fail { kNone, kStaging, kAfterStaging };

// Thread-local, so the RPC library's threads allocate as usual.
__thread Fail fail_mode = kNone;

} // namespace

#ifndef RTMP_OWN_ALLOCATOR
// glibc's own entry points, which the interposed functions hand on to.
extern "C" void *__libc_malloc(size_t n);
extern "C" void *__libc_calloc(size_t n, size_t size);

extern "C" void *malloc(size_t n) {
    if (fail_mode == kStaging && n == RTMP_YUV_SIZE)
        return nullptr;
    if (fail_mode == kAfterStaging && n != RTMP_YUV_SIZE)
        return nullptr;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
    if (fail_mode == kAfterStaging)
        return nullptr;
    return __libc_calloc(n, size);
}
#endif

namespace {

struct AllocCase {
    const char *name;
    Fail fail;
    bool staging_kept; // the buffer allocated before the failure stays
    const char *why;   // the one line on stderr
};
void PrintTo(const AllocCase &c, std::ostream *os) {
    *os << c.name;
}

// Each case starts from the state of a fresh process, even when the cases
// share one (what an earlier case allocated is simply left behind).
// The mailbox's clearing is handed in as rtmp_start hands it in, so that a
// failure before the clearing shows as a mailbox left alone.
void fresh_state() {
    rtmp_yuv_copy = nullptr;
    rtmp_scanner = nullptr;
    rtmp_yuv_map = nullptr;
    rtmp_frame_clear_box = rtmp_cmd_box_clear;
}

class AllocFails : public ::testing::TestWithParam<AllocCase> {
  protected:
    void SetUp() override { fresh_state(); }
};

TEST_P(AllocFails, InitReturnsMinusOneWithItsReasonWithoutCallingThePeer) {
#ifdef RTMP_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
    const AllocCase &c = GetParam();
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::Peer peer;
    ASSERT_TRUE(peer.registered());
    rtsim::PhysMem mem(dir.path(), rtsim::PeerConfig().yuv_addr);
    ASSERT_TRUE(mem.ok());

    // A request already posted, which a cleared mailbox would lose.
    rtmp_cmd_box.cmd.store(RTMP_CMD_SCAN);
    rtmp_cmd_box.param.store(1080);
    rtmp_cmd_box.count.store(7);

    support::Capture out_cap(STDOUT_FILENO), err_cap(STDERR_FILENO);
    ASSERT_TRUE(out_cap.ok() && err_cap.ok());
    fail_mode = c.fail;
    int rc = rtmp_var_init();
    fail_mode = kNone;
    const std::string err = err_cap.take();
    const std::string out = out_cap.take();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string("rtmp_client: ") + c.why + "\n");
    EXPECT_EQ(rtmp_yuv_copy != nullptr, c.staging_kept);
    EXPECT_EQ(rtmp_scanner, nullptr);
    EXPECT_EQ(rtmp_yuv_map, nullptr);
    EXPECT_EQ(rtmp_cmd_box.count.load(), 7u);
    EXPECT_EQ(rtmp_cmd_box.cmd.load(), RTMP_CMD_SCAN);
    EXPECT_EQ(rtmp_cmd_box.param.load(), 1080);
    EXPECT_EQ(peer.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FrameSource, AllocFails,
    ::testing::Values(AllocCase{"StagingBuffer", kStaging, false,
                                "cannot allocate the 2073600-byte staging buffer: Cannot "
                                "allocate memory"},
                      AllocCase{"Scanner", kAfterStaging, true,
                                "cannot create the barcode scanner: "
                                "zbar_image_scanner_create returned null"}),
    [](const auto &info) { return std::string(info.param.name); });

// The interposer itself: with nothing failed, start-up goes through.
TEST(AllocFails, NothingFailedInitSucceeds) {
    fresh_state();
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::Peer peer;
    rtsim::PhysMem mem(dir.path(), rtsim::PeerConfig().yuv_addr);
    ASSERT_TRUE(mem.ok());
    support::Capture out_cap(STDOUT_FILENO);
    int rc = rtmp_var_init();
    out_cap.take();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(rtmp_scanner, nullptr);
    EXPECT_NE(rtmp_yuv_map, nullptr);
    EXPECT_EQ(peer.count(), 1u); // the frame-address query
}

} // namespace
