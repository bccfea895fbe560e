// The service process runner, on small shell commands instead of the service.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "rtsim.h"

using namespace std::chrono_literals;

namespace {

size_t open_fds() {
    size_t n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

TEST(Service, CapturesBothStreamsLineByLineAndTheExitStatus) {
    rtsim::Service svc("/bin/sh", {"-c", "echo one; echo err >&2; printf 'two\\nthree'; exit 3"});
    ASSERT_TRUE(svc.started()) << svc.error();
    EXPECT_EQ(svc.wait_exit(10s), 3);
    EXPECT_EQ(svc.lines(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(svc.err_lines(), std::vector<std::string>{"err"});
    EXPECT_TRUE(svc.wait_line("two", 0ms));
    EXPECT_FALSE(svc.wait_line("two", 0ms, 2));
}

TEST(Service, SignalEndIsMinusTheSignalAndStillRunningIsMinusOne) {
    rtsim::Service svc("/bin/sh", {"-c", "echo up; exec sleep 30"});
    ASSERT_TRUE(svc.started()) << svc.error();
    ASSERT_TRUE(svc.wait_line("up", 10s));
    EXPECT_TRUE(svc.running());
    EXPECT_EQ(svc.wait_exit(0ms), -1);
    svc.kill_now(15);
    EXPECT_EQ(svc.wait_exit(10s), -15);
    EXPECT_FALSE(svc.running());
}

TEST(Service, MissingBinaryIsNotStartedAndSaysWhy) {
    rtsim::Service svc("/nonexistent/rtmp_client");
    EXPECT_FALSE(svc.started());
    EXPECT_NE(svc.error().find("No such file or directory"), std::string::npos) << svc.error();
}

// The child sees its three standard streams and nothing of ours, even a
// descriptor opened without close-on-exec; and starting and ending many
// services leaves us no descriptor behind.
TEST(Service, ChildGetsOnlyStdioAndNothingLeaks) {
    int stray = ::open("/dev/null", O_RDONLY); // deliberately inheritable
    ASSERT_GE(stray, 0);
    const size_t before = open_fds();
    for (int i = 0; i < 20; ++i) {
        rtsim::Service svc("/bin/ls", {"/proc/self/fd"});
        ASSERT_TRUE(svc.started()) << svc.error();
        ASSERT_EQ(svc.wait_exit(10s), 0);
        // 3 is the directory ls itself reads.
        EXPECT_EQ(svc.lines(), (std::vector<std::string>{"0", "1", "2", "3"}));
    }
    EXPECT_EQ(open_fds(), before);
    ::close(stray);
}

TEST(Service, OnLineReplaysEarlierLinesThenFollows) {
    rtsim::Service svc("/bin/sh", {"-c", "echo a; read x; echo b"});
    // stdin is /dev/null, so `read` returns at once; both lines come.
    ASSERT_TRUE(svc.started());
    ASSERT_EQ(svc.wait_exit(10s), 0);
    std::vector<std::string> seen;
    svc.on_line(
        [&](const std::string &l, bool is_err) { seen.push_back(l + (is_err ? "!" : "")); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

} // namespace
