// Two things on a development host that another local program can do to the
// service, and that must not become outages:
//  - taking the name of the shared rendezvous directory under /tmp before the
//    service starts: without AMBAIPC_DIR the user's runtime directory comes
//    first, and the name under /tmp is only the last resort;
//  - holding many idle connections to the service's socket: one process may
//    hold only so many, the longest-idle connection is closed when the table
//    or the descriptors run out, and a connection that sends a call is
//    served, so the real-time side's scan requests keep being answered.
// Through the real rtmp_client, the real stand-in and the simulated peer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ambaipc_host.h"
#include "fixtures.h"
#include "ipc_test_util.h"
#include "rtmp_msg.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace rig;
using ipctest::Bytes;

namespace {

const std::string kText = "HOST-LIMITS";

fixtures::Plane qr_frame() {
    fixtures::Plane p = fixtures::blank_plane();
    EXPECT_TRUE(fixtures::draw_qr(p, 300, 300, kText, 6).has_value());
    return p;
}

size_t count_has(const Lines &lines, const std::string &part) {
    size_t n = 0;
    for (const auto &l : lines)
        n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// An environment variable set or unset for one test, put back afterwards.
class EnvVar {
  public:
    explicit EnvVar(const char *name) : name_(name) {
        const char *v = std::getenv(name);
        had_ = v != nullptr;
        if (had_)
            old_ = v;
    }
    ~EnvVar() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const std::string &v) { ::setenv(name_, v.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

  private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

bool mkdir_mode(const std::string &path, mode_t mode) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// The user's runtime directory the system made, which the library tries
// after $XDG_RUNTIME_DIR: the tests that expect the last resort under
// $TMPDIR cannot run where it exists (and must not write into it).
std::string system_runtime_dir() {
    return "/run/user/" + std::to_string(::geteuid());
}
bool system_runtime_dir_exists() {
    struct stat st;
    return ::lstat(system_runtime_dir().c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// The default rendezvous directory.

// A private tree standing for the places the library looks at by default:
// <base>/run for $XDG_RUNTIME_DIR, <base>/tmp for $TMPDIR. AMBAIPC_DIR is
// unset while it lives.
class DefaultDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(base_.ok());
        ambaipc_dir_.unset();
        tmp_ = base_.path() + "/tmp";
        run_ = base_.path() + "/run";
        ASSERT_TRUE(mkdir_mode(tmp_, 01777)); // shared, as /tmp is
        tmpdir_.set(tmp_);
        xdg_.unset();
    }

    // <tmp>/ambaipc-<uid>, as the last resort names it.
    std::string tmp_name() const { return tmp_ + "/ambaipc-" + std::to_string(::geteuid()); }

    // Takes the name under <tmp> first, as another user would: owned by
    // someone else when we may give it away, else open to everyone.
    void plant() {
        ASSERT_TRUE(mkdir_mode(tmp_name(), 0777));
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(tmp_name().c_str(), 65534, 65534), 0);
        }
    }
    std::string planted_reason() const {
        return ::geteuid() == 0 ? "owned by uid 65534, not by uid 0"
                                : "group or others may write it (mode 0777)";
    }

    // The directory the library resolves now, or "" after its line.
    static std::string resolved() {
        char buf[PATH_MAX];
        const char *got = ambaipc_host_dir(buf, sizeof buf);
        return got != nullptr ? std::string(got) : std::string();
    }

    rtsim::RendezvousDir base_; // only as a private tree; AMBAIPC_DIR is unset
    EnvVar ambaipc_dir_{"AMBAIPC_DIR"};
    EnvVar tmpdir_{"TMPDIR"};
    EnvVar xdg_{"XDG_RUNTIME_DIR"};
    std::string tmp_, run_;
};

struct RuntimeCase {
    const char *name;
    void (*setup)(const std::string &run); // makes or spoils <base>/run
    bool used;                             // <run>/ambaipc is the directory
    const char *suffix = "";               // after <base>/run in $XDG_RUNTIME_DIR
};

void PrintTo(const RuntimeCase &c, std::ostream *os) {
    *os << c.name;
}

const RuntimeCase kRuntimeCases[] = {
    {"Ours", [](const std::string &r) { ASSERT_TRUE(mkdir_mode(r, 0700)); }, true},
    {"OursAndReadable", [](const std::string &r) { ASSERT_TRUE(mkdir_mode(r, 0755)); }, true},
    {"OursWithOurDirectoryInIt",
     [](const std::string &r) {
         ASSERT_TRUE(mkdir_mode(r, 0700));
         ASSERT_TRUE(mkdir_mode(r + "/ambaipc", 0700));
     },
     true},
    {"Missing", [](const std::string &) {}, false},
    {"GroupWritable", [](const std::string &r) { ASSERT_TRUE(mkdir_mode(r, 0770)); }, false},
    {"WorldWritableLikeTmp", [](const std::string &r) { ASSERT_TRUE(mkdir_mode(r, 01777)); },
     false},
    {"SymbolicLink",
     [](const std::string &r) {
         ASSERT_TRUE(mkdir_mode(r + ".real", 0700));
         ASSERT_EQ(::symlink((r + ".real").c_str(), r.c_str()), 0);
     },
     false},
    {"SymbolicLinkWithATrailingSlash",
     [](const std::string &r) {
         ASSERT_TRUE(mkdir_mode(r + ".real", 0700));
         ASSERT_EQ(::symlink((r + ".real").c_str(), r.c_str()), 0);
     },
     false, "//"},
    {"OursWithATrailingSlash", [](const std::string &r) { ASSERT_TRUE(mkdir_mode(r, 0700)); }, true,
     "/"},
    {"AFile",
     [](const std::string &r) {
         int fd = ::open(r.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
     },
     false},
    {"OurDirectoryInItOpenToAll",
     [](const std::string &r) {
         ASSERT_TRUE(mkdir_mode(r, 0700));
         ASSERT_TRUE(mkdir_mode(r + "/ambaipc", 0777));
     },
     false},
};

class RuntimeDir : public DefaultDir, public ::testing::WithParamInterface<RuntimeCase> {};

// $XDG_RUNTIME_DIR is used only when it is the user's and nobody else may
// write it; otherwise the last resort under $TMPDIR.
TEST_P(RuntimeDir, IsUsedOnlyWhenItIsTheUsersAndSafe) {
    const RuntimeCase &c = GetParam();
    if (!c.used && system_runtime_dir_exists())
        GTEST_SKIP() << system_runtime_dir() << " exists: it would be tried next";
    ASSERT_NO_FATAL_FAILURE(c.setup(run_));
    xdg_.set(run_ + c.suffix);
    std::string got = resolved();
    EXPECT_EQ(got, c.used ? run_ + "/ambaipc" : tmp_name());
    struct stat st;
    ASSERT_EQ(::lstat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Default, RuntimeDir, ::testing::ValuesIn(kRuntimeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DefaultDir, RelativeRuntimeDirIsPassedOver) {
    if (system_runtime_dir_exists())
        GTEST_SKIP() << system_runtime_dir() << " exists: it would be tried next";
    xdg_.set("run");
    EXPECT_EQ(resolved(), tmp_name());
}

// The name under /tmp taken by someone else: with a runtime directory the
// service starts and scans as ever, the simulator finding it the same way.
TEST_F(DefaultDir, ANameTakenUnderTmpDoesNotStopTheService) {
    ASSERT_NO_FATAL_FAILURE(plant());
    ASSERT_TRUE(mkdir_mode(run_, 0700));
    xdg_.set(run_);
    const std::string dir = resolved();
    ASSERT_EQ(dir, run_ + "/ambaipc");

    const fixtures::Plane frame = qr_frame();
    rtsim::PhysMem mem(dir, kAddr);
    ASSERT_TRUE(mem.ok()) << mem.error();
    mem.write_plane(frame.data());
    rtsim::Peer peer;
    ASSERT_TRUE(peer.registered());
    rtsim::Service svc;
    ASSERT_TRUE(svc.started()) << svc.error();
    ASSERT_TRUE(peer.wait_cmd(RTMP_CMD_READY, 1, kWait)) << dump(&svc);
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(peer.wait_cmd(RTMP_CMD_SCAN_DONE, 1, kWait)) << dump(&svc);
    auto recs = peer.records();
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[recs.size() - 2].text(), kText);
    EXPECT_EQ(count_has(svc.err_lines(), "rendezvous directory"), 0u) << dump(&svc);
}

// Without a runtime directory the name under /tmp is all there is: the
// service does not start, and its one line says what was tried and why
// each was passed over.
TEST_F(DefaultDir, WithoutARuntimeDirTheRefusalNamesEveryPlaceTried) {
    if (system_runtime_dir_exists())
        GTEST_SKIP() << system_runtime_dir() << " exists: it would be used";
    ASSERT_NO_FATAL_FAILURE(plant());
    rtsim::Service svc;
    ASSERT_TRUE(svc.started()) << svc.error();
    EXPECT_EQ(svc.wait_exit(kWait), 1) << dump(&svc);
    EXPECT_EQ(svc.lines(), (Lines{kStart, kInitError}));
    const std::string want = "ambaipc: refusing rendezvous directory " + tmp_name() + ": " +
                             planted_reason() + " (tried first: $XDG_RUNTIME_DIR: not set; " +
                             system_runtime_dir() + ": No such file or directory)";
    Lines err = svc.err_lines();
    EXPECT_EQ(count_has(err, want), 1u) << dump(&svc);
    EXPECT_EQ(count_has(err, "rendezvous directory"), 1u) << dump(&svc);
}

// ---------------------------------------------------------------------------
// Idle connections.

// Processes that each open `each` connections to the service's socket and
// hold them idle; the last one of each makes one call (procedure 0, which
// runs nothing and is answered with status 1) to prove that a connection
// that sends a call is served whatever the others hold.
class IdleFlood {
  public:
    IdleFlood(const std::string &path, int processes, int each) {
        sockaddr_un addr = ipctest::unix_addr(path);
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        for (int i = 0; i < processes; i++) {
            int report[2];
            if (::pipe2(report, O_CLOEXEC) != 0)
                return;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(report[0]);
                ::close(stop_[1]);
                child(addr, each, report[1], stop_[0]);
            }
            ::close(report[1]);
            if (pid < 0) {
                ::close(report[0]);
                return;
            }
            kids_.push_back(Kid{pid, report[0]});
        }
    }
    ~IdleFlood() { stop(); }

    // Each process's report, once all are in: 'y' its call was answered,
    // 'n' it was not, 's' it cannot hold that many descriptors, '?' none.
    std::string reports(std::chrono::milliseconds timeout) {
        std::string out;
        auto deadline = rtsim::Clock::now() + rtsim::scaled(timeout);
        for (const Kid &k : kids_) {
            char c = '?';
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - rtsim::Clock::now());
                pollfd p{k.report, POLLIN, 0};
                int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
                if (r > 0) {
                    if (::read(k.report, &c, 1) != 1)
                        c = '?';
                    break;
                }
                if (r == 0 || errno != EINTR)
                    break;
            }
            out += c;
        }
        return out;
    }

    void stop() {
        if (stop_[1] >= 0) {
            ::close(stop_[1]); // every child reads EOF and exits
            stop_[1] = -1;
        }
        for (const Kid &k : kids_) {
            int status;
            while (::waitpid(k.pid, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(k.report);
        }
        kids_.clear();
        if (stop_[0] >= 0) {
            ::close(stop_[0]);
            stop_[0] = -1;
        }
    }

  private:
    struct Kid {
        pid_t pid;
        int report;
    };

    // Only system calls from here on: the parent has other threads.
    [[noreturn]] static void child(const sockaddr_un &addr, int each, int report, int stop) {
        char verdict = 's';
        rlimit rl;
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rlim_t(each) + 64) {
            if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(each) + 64) {
                ssize_t w = ::write(report, &verdict, 1);
                (void)w;
                ::_exit(0);
            }
            rl.rlim_cur = rlim_t(each) + 64;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        verdict = 'n';
        int last = -1;
        for (int i = 0; i < each; i++) {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
                break;
            last = fd;
        }
        if (last >= 0) {
            uint8_t rec[20] = {0x41, 0x49, 0x50, 0x43, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 1};
            uint8_t reply[64];
            pollfd p{last, POLLIN, 0};
            if (::send(last, rec, sizeof rec, MSG_NOSIGNAL) == ssize_t(sizeof rec) &&
                ::poll(&p, 1, 60000) == 1 && ::recv(last, reply, sizeof reply, 0) == 16 &&
                reply[4] == 1 && reply[12] == 1)
                verdict = 'y';
        }
        ssize_t w = ::write(report, &verdict, 1);
        (void)w;
        char c;
        while (::read(stop, &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }

    int stop_[2] = {-1, -1};
    std::vector<Kid> kids_;
};

int open_fds_of(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

struct FloodCase {
    const char *name;
    int processes;
    int each;     // connections per process
    int fd_limit; // the service's RLIMIT_NOFILE, 0: as inherited
    int max_fds;  // what the service may hold at most while flooded, 0: no bound
};

void PrintTo(const FloodCase &c, std::ostream *os) {
    *os << c.name;
}

// The most one process may hold before its longest-idle one is closed.
constexpr int kPerPeer = 32;

const FloodCase kFloods[] = {
    // One process: the cap keeps it to kPerPeer whatever it opens.
    {"OneProcessThousandConnections", 1, 1000, 0, 0},
    {"OneProcessThousandConnectionsUnder64Descriptors", 1, 1000, 64, 64},
    // Several processes, together past the descriptors: the longest-idle
    // connections go.
    {"ThreeProcessesUnder64Descriptors", 3, 100, 64, 64},
    // Past the table of 1024 connections, each process under the cap.
    {"FortyProcessesPastTheTable", 40, 30, 0, 0},
};

class IdleConnections : public ::testing::Test,
                        protected ServiceRig,
                        public ::testing::WithParamInterface<FloodCase> {
  protected:
    void scan(size_t nth) {
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0) << dump();
        ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, nth, kWait)) << dump();
        auto recs = peer->records();
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs[recs.size() - 2].text(), kText);
    }
    const fixtures::Plane frame = qr_frame();
};

TEST_P(IdleConnections, NeverStopTheScans) {
    const FloodCase &c = GetParam();
    ASSERT_TRUE(start(frame));
    if (c.fd_limit > 0) {
        rlimit rl{rlim_t(c.fd_limit), rlim_t(c.fd_limit)};
        rlimit old;
        ASSERT_EQ(::prlimit(svc->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
        rl.rlim_max = old.rlim_max;
        ASSERT_EQ(::prlimit(svc->pid(), RLIMIT_NOFILE, &rl, nullptr), 0);
    }
    ASSERT_NO_FATAL_FAILURE(scan(1));
    const int before = open_fds_of(svc->pid());

    const std::string path = dir.path() + "/2000000e.1";
    IdleFlood flood(path, c.processes, c.each);
    const std::string reports = flood.reports(std::chrono::milliseconds(120000));
    if (reports.find('s') != std::string::npos)
        GTEST_SKIP() << "this process may not hold " << c.each << " descriptors";
    // Every process's newest connection got its call answered.
    EXPECT_EQ(reports, std::string(size_t(c.processes), 'y')) << dump();

    // The flood is over and held; the real-time side's requests are served.
    for (size_t pass = 2; pass <= 4; pass++)
        ASSERT_NO_FATAL_FAILURE(scan(pass));

    const int during = open_fds_of(svc->pid());
    if (c.processes == 1) {
        EXPECT_LE(during, before + kPerPeer) << "one process held more than the cap";
    }
    if (c.max_fds > 0) {
        EXPECT_LE(during, c.max_fds);
    }
    const Lines err = svc->err_lines();
    // The closings are named, but a flood does not flood the log: a line for
    // the first and each time their number doubles.
    EXPECT_GE(count_has(err, "closing the longest-idle connection"), 1u) << dump();
    EXPECT_LE(count_has(err, "closing the longest-idle connection"), 12u) << dump();
    EXPECT_EQ(count_has(err, "dropping"), 0u) << dump();

    flood.stop();
    ASSERT_NO_FATAL_FAILURE(scan(5));
    EXPECT_TRUE(svc->running());
}

INSTANTIATE_TEST_SUITE_P(Flood, IdleConnections, ::testing::ValuesIn(kFloods),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
