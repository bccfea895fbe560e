// The emulated physical memory: a sparse file addressed by physical address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtsim.h"

namespace {

std::vector<uint8_t> pattern_plane() {
    std::vector<uint8_t> p(RTMP_YUV_SIZE);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t(i * 13 + 5);
    return p;
}

// What the file holds at a byte offset, read as the service's mapping sees it.
std::vector<uint8_t> read_at(const std::string &path, uint64_t off, size_t n) {
    std::vector<uint8_t> out(n);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, out.data(), n, off_t(off)) != ssize_t(n))
        out.clear();
    if (fd >= 0)
        ::close(fd);
    return out;
}

class PhysMemTest : public ::testing::TestWithParam<uint32_t> {
  protected:
    rtsim::RendezvousDir dir;
};

// The plane lands at the byte offset that is the address, also past 2 GiB
// and at an address that is not page aligned, and the file stays sparse.
TEST_P(PhysMemTest, PlaneLandsAtTheAddressInASparsePrivateFile) {
    const uint32_t addr = GetParam();
    ASSERT_TRUE(dir.ok());
    rtsim::PhysMem mem(dir.path(), addr);
    ASSERT_TRUE(mem.ok()) << mem.error();
    EXPECT_EQ(mem.path(), dir.path() + "/physmem");
    const auto plane = pattern_plane();
    mem.write_plane(plane.data());

    struct stat st;
    ASSERT_EQ(::stat(mem.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GE(uint64_t(st.st_size), uint64_t(addr) + RTMP_YUV_MAP_SIZE);
    // Only about the window is backed by disk blocks (512-byte units).
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 3 * uint64_t(RTMP_YUV_MAP_SIZE));

    EXPECT_EQ(read_at(mem.path(), addr, plane.size()), plane);
    EXPECT_EQ(read_at(mem.path(), uint64_t(addr) - 1, 1), std::vector<uint8_t>{0});
}

INSTANTIATE_TEST_SUITE_P(Addresses, PhysMemTest,
                         ::testing::Values(0x10000000u, 0x80000000u, 0xffc00000u, 0x10000010u));

// A second window never shrinks the file, and both keep their bytes.
TEST(PhysMem, LaterLowerWindowKeepsTheFileAndTheHigherWindow) {
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    const auto plane = pattern_plane();
    {
        rtsim::PhysMem high(dir.path(), 0x90000000u);
        ASSERT_TRUE(high.ok()) << high.error();
        high.write_plane(plane.data());
    }
    rtsim::PhysMem low(dir.path(), 0x1000u);
    ASSERT_TRUE(low.ok()) << low.error();
    struct stat st;
    ASSERT_EQ(::stat(low.path().c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_size), 0x90000000ull + RTMP_YUV_MAP_SIZE);
    EXPECT_EQ(read_at(low.path(), 0x90000000u, plane.size()), plane);
}

TEST(PhysMem, MissingDirectoryIsReported) {
    rtsim::PhysMem mem("/nonexistent-rtsim-dir", 0x10000000u);
    EXPECT_FALSE(mem.ok());
    EXPECT_NE(mem.error().find("/nonexistent-rtsim-dir/physmem"), std::string::npos);
}

TEST(RendezvousDirTest, PrivateDirIsExportedAndRemovedWithItsContents) {
    const char *before = ::getenv("AMBAIPC_DIR");
    const std::string prev = before ? before : "";
    std::string path;
    {
        rtsim::RendezvousDir dir;
        ASSERT_TRUE(dir.ok());
        path = dir.path();
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_NE(::getenv("AMBAIPC_DIR"), nullptr);
        EXPECT_EQ(std::string(::getenv("AMBAIPC_DIR")), path);
        ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0700), 0);
        rtsim::PhysMem mem(path, 0x1000u);
        ASSERT_TRUE(mem.ok());
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    const char *after = ::getenv("AMBAIPC_DIR");
    EXPECT_EQ(after != nullptr, before != nullptr);
    if (after) {
        EXPECT_EQ(std::string(after), prev);
    }
}

} // namespace
