// The service process runner, on small shell commands instead of the service.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "rtsim.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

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
    const int before = support::open_fds();
    for (int i = 0; i < 20; ++i) {
        rtsim::Service svc("/bin/ls", {"/proc/self/fd"});
        ASSERT_TRUE(svc.started()) << svc.error();
        ASSERT_EQ(svc.wait_exit(10s), 0);
        // 3 is the directory ls itself reads.
        EXPECT_EQ(svc.lines(), (std::vector<std::string>{"0", "1", "2", "3"}));
    }
    EXPECT_EQ(support::open_fds(), before);
    ::close(stray);
}

// The cross test names the emulator in RTSIM_EXEC_WRAPPER. It goes in front
// of programs built for the machine this test runs as (this very binary), not
// in front of others (a script for the build machine's shell).
TEST(Service, ExecWrapperPrefixesProgramsOfThisMachineOnly) {
    char script[] = "/tmp/rtsim-wrapper-XXXXXX";
    int fd = ::mkstemp(script);
    ASSERT_GE(fd, 0);
    const char body[] = "#!/bin/sh\necho plain \"$@\"\n";
    ASSERT_EQ(::write(fd, body, sizeof body - 1), ssize_t(sizeof body - 1));
    ::close(fd);
    ASSERT_EQ(::chmod(script, 0700), 0);
    ::setenv("RTSIM_EXEC_WRAPPER", "/bin/echo  via", 1);
    {
        rtsim::Service same("/proc/self/exe", {"--gtest_list_tests"});
        ASSERT_TRUE(same.started()) << same.error();
        EXPECT_EQ(same.wait_exit(10s), 0);
        EXPECT_EQ(same.lines(), std::vector<std::string>{"via /proc/self/exe --gtest_list_tests"});
        rtsim::Service other(script, {"x"});
        ASSERT_TRUE(other.started()) << other.error();
        EXPECT_EQ(other.wait_exit(10s), 0);
        EXPECT_EQ(other.lines(), std::vector<std::string>{"plain x"});
    }
    ::unsetenv("RTSIM_EXEC_WRAPPER");
    ::unlink(script);
}

// rtsim blocks the signals it handles and ignores SIGPIPE; a blocked or
// ignored signal survives exec, and a service that inherited them could not
// be stopped with kill. The child starts with neither.
TEST(Service, ChildStartsWithTheDefaultSignalMaskAndDispositions) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&block, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    rtsim::Service svc("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    ::signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(svc.started()) << svc.error();
    ASSERT_EQ(svc.wait_exit(10s), 0);
    auto lines = svc.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    // The standard signals 1..31; glibc's posix_spawn leaves its own two
    // internal real-time signals (32, 33) ignored.
    EXPECT_EQ(std::stoull(lines[1].substr(7), nullptr, 16) & 0x7fffffffull, 0u) << lines[1];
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
