/*
 * The client's kept connection: successive handles of a program share one
 * connection, a connection that went bad is never reused, a failed call
 * leaves nothing open on either side, a forked child and a second thread get
 * connections of their own, and the process's descriptor count stays put.
 *
 * The server here is written from the documented records alone, so the tests
 * see what a peer in another language sees: how many connections it was
 * offered, and on which one each call came.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ambaipc.h"
#include "ambaipc_host.h"
#include "ipc_test_util.h"
#include "rtmp_msg.h"
#include "support.h"

using ipctest::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kProg = RTMP_PEER_PROG_ID;
constexpr uint32_t kVers = RTMP_PROG_VERS;

/* How the server answers the calls from now on. */
enum class Answer {
    Ok,        /* status 0: tag, connection number, the request's first word */
    Failed,    /* status 3 */
    Malformed, /* a reply with a bad magic */
    Close,     /* read the call, close the connection unanswered */
    Silent,    /* read the call, never answer it */
    Late,      /* as Ok, kLateMs after the call came */
};
constexpr int kLateMs = 1500;

/* Descriptors the servers below hold: they live in the test's process, and
 * the client's own are the process's count less these. */
std::atomic<int> g_server_fds{0};

/* Serves kProg at `path` on a thread of its own. Every reply names the
 * server (`tag`) and the connection it came on (numbered from 1 in the order
 * accepted). */
class RawServer {
  public:
    RawServer(std::string path, uint32_t tag) : path_(std::move(path)), tag_(tag) {
        ::unlink(path_.c_str());
        lfd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = ipctest::unix_addr(path_);
        if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(lfd_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            if (lfd_ >= 0)
                ::close(lfd_);
            lfd_ = -1;
            return;
        }
        g_server_fds += 3;
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer() { stop(); }
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    bool ok() const { return lfd_ >= 0; }
    const std::string &path() const { return path_; }
    int accepted() const { return accepted_.load(); }
    int open_connections() {
        std::lock_guard<std::mutex> g(mu_);
        return int(conns_.size());
    }
    void answer(Answer a) { answer_ = a; }

    /* Stops serving as a process that dies would: the listener and every
     * connection closed, the socket file left behind. */
    void stop() {
        if (!thread_.joinable())
            return;
        char c = 0;
        ssize_t w = ::write(stop_[1], &c, 1);
        (void)w;
        thread_.join();
        for (const Conn &c2 : conns_)
            ::close(c2.fd);
        g_server_fds -= int(conns_.size()) + 3;
        conns_.clear();
        ::close(lfd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    /* Shuts every connection down from this side, at once. */
    void hang_up() {
        std::lock_guard<std::mutex> g(mu_);
        for (const Conn &c : conns_)
            ::shutdown(c.fd, SHUT_RDWR);
    }

    /* Sends a record nobody asked for on every connection. */
    void push_unasked() {
        std::lock_guard<std::mutex> g(mu_);
        /* Number 0: an answer to no call the client made. */
        Bytes rec = ipctest::reply_record(0, Bytes(12, 0xee), 12, ipctest::kMagic, 0);
        for (const Conn &c : conns_)
            ipctest::raw_send(c.fd, rec);
    }

  private:
    struct Conn {
        int fd;
        uint32_t number;
    };

    void run() {
        Bytes rx(20 + 65536 + 1);
        for (;;) {
            std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
            std::vector<Conn> conns;
            {
                std::lock_guard<std::mutex> g(mu_);
                conns = conns_;
            }
            for (const Conn &c : conns)
                p.push_back({c.fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0)
                continue;
            if (p[0].revents != 0)
                return;
            std::lock_guard<std::mutex> g(mu_);
            if (p[1].revents & POLLIN) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    g_server_fds++;
                    conns_.push_back(Conn{fd, uint32_t(++accepted_)});
                }
            }
            for (size_t i = 2; i < p.size(); i++) {
                if (p[i].revents == 0)
                    continue;
                const Conn &c = conns[i - 2];
                ssize_t n = ::recv(c.fd, rx.data(), rx.size(), MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN)
                    continue;
                /* The library never sends an empty record: 0 is the hang-up. */
                if (n <= 0 || !serve(c, rx, size_t(n)))
                    drop(c.fd);
            }
        }
    }

    /* Answers one call; false when the connection is to be closed. */
    bool serve(const Conn &c, const Bytes &rx, size_t n) {
        uint32_t number = n >= 20 ? ipctest::get32(rx, 16) : 0;
        uint32_t first = n >= 24 ? ipctest::get32(rx, 20) : 0;
        const uint32_t kM = ipctest::kMagic;
        switch (answer_.load()) {
        case Answer::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
            /* fall through */
        case Answer::Ok: {
            Bytes payload;
            ipctest::put32(payload, tag_);
            ipctest::put32(payload, c.number);
            ipctest::put32(payload, first);
            return ipctest::raw_send(c.fd, ipctest::reply_record(0, payload, 12, kM, number));
        }
        case Answer::Failed:
            return ipctest::raw_send(c.fd, ipctest::reply_record(3, Bytes(), 0, kM, number));
        case Answer::Malformed:
            return ipctest::raw_send(
                c.fd, ipctest::reply_record(0, Bytes(12, 0), 12, 0x12345678, number));
        case Answer::Close:
            return false;
        case Answer::Silent:
            return true;
        }
        return false;
    }

    void drop(int fd) {
        ::close(fd);
        g_server_fds--;
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [fd](const Conn &c) { return c.fd == fd; }),
                     conns_.end());
    }

    std::string path_;
    uint32_t tag_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Conn> conns_;
    std::atomic<int> accepted_{0};
    std::atomic<Answer> answer_{Answer::Ok};
};

/* What one call as the service makes it (fresh client, one call, destroy)
 * came back with. */
struct Outcome {
    int rc = 0;          /* the call's result; kNoClient when create gave null */
    uint32_t tag = 0;    /* the server that answered */
    uint32_t conn = 0;   /* on which of its connections */
    bool echoed = false; /* the reply was to this very request */
};
constexpr int kNoClient = -1000;

Outcome call_once(uint32_t seq, uint32_t timeout = 5000) {
    Outcome o;
    ambaipc_clnt_t *c = ambaipc_clnt_create(1, kProg, kVers);
    if (c == nullptr) {
        o.rc = kNoClient;
        return o;
    }
    Bytes in;
    ipctest::put32(in, seq);
    Bytes out(12, 0);
    o.rc = ambaipc_clnt_call(c, 1, in.data(), uint32_t(in.size()), out.data(), 12, timeout);
    if (o.rc != 0)
        return o; /* released by the failed call */
    ambaipc_clnt_destroy(c);
    o.tag = ipctest::get32(out, 0);
    o.conn = ipctest::get32(out, 4);
    o.echoed = ipctest::get32(out, 8) == seq;
    return o;
}

/* Waits (generously, for a loaded machine) until `done` holds. */
bool eventually(const std::function<bool()> &done) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/* The client's descriptors: the process's less the servers'. A server
 * closes its end of a connection a moment after the client has gone, so
 * the figure is read once it has settled. */
int client_fds() {
    return support::open_fds() - g_server_fds.load();
}

::testing::AssertionResult client_fds_are(int want) {
    if (eventually([&] { return client_fds() == want; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the client holds " << client_fds() << " descriptors, not " << want;
}

class Kept : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        server_ = std::make_unique<RawServer>(path(), 1);
        ASSERT_TRUE(server_->ok());
        /* The first good call makes the program's kept connection. */
        Outcome o = call_once(0);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.conn, 1u);
        fds_ = client_fds();
    }
    std::string path() const { return ipctest::socket_path(dir_.path(), kProg, kVers); }

    ipctest::TempDir dir_;
    std::unique_ptr<RawServer> server_;
    int fds_ = 0; /* the process's descriptors once a connection is kept */
};

TEST_F(Kept, SuccessiveHandlesShareOneConnection) {
    for (uint32_t i = 1; i <= 200; i++) {
        Outcome o = call_once(i);
        ASSERT_EQ(o.rc, 0) << "call " << i;
        EXPECT_TRUE(o.echoed);
        EXPECT_EQ(o.conn, 1u);
    }
    EXPECT_EQ(server_->accepted(), 1);
    EXPECT_TRUE(client_fds_are(fds_));

    /* Two handles alive at once: the kept connection goes to one of them. */
    ambaipc_clnt_t *a = ambaipc_clnt_create(1, kProg, kVers);
    ambaipc_clnt_t *b = ambaipc_clnt_create(1, kProg, kVers);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Bytes in = {7, 0, 0, 0};
    uint8_t out_a[12], out_b[12];
    ASSERT_EQ(ambaipc_clnt_call(a, 1, in.data(), 4, out_a, 12, 5000), 0);
    ASSERT_EQ(ambaipc_clnt_call(b, 1, in.data(), 4, out_b, 12, 5000), 0);
    EXPECT_NE(std::memcmp(out_a + 4, out_b + 4, 4), 0) << "two handles on one connection";
    EXPECT_EQ(ambaipc_clnt_destroy(a), 0);
    EXPECT_EQ(ambaipc_clnt_destroy(b), 0);
    EXPECT_EQ(server_->accepted(), 2);
    EXPECT_TRUE(client_fds_are(fds_));
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
    EXPECT_EQ(call_once(8).rc, 0);
    EXPECT_EQ(server_->accepted(), 2);
}

/* Whatever made the kept connection unfit happened between two handles; the
 * next call must reach the server that serves the name now, on a new
 * connection, with the old one ended and no descriptor gained or lost. */
enum class Change {
    HangUp,   /* the server shut the connection down */
    Unasked,  /* a record nobody asked for waits on it */
    Restart,  /* the server died and a new one took the name */
    Replace,  /* a new socket file was renamed over the name; the old server lives */
    OtherDir, /* $AMBAIPC_DIR now names another directory with its own server */
};

struct StaleCase {
    const char *name;
    Change change;
};

const StaleCase kStaleCases[] = {
    {"ServerHungUp", Change::HangUp},
    {"BytesPending", Change::Unasked},
    {"ServerRestarted", Change::Restart},
    {"SocketFileReplacedWhileTheOldServerLives", Change::Replace},
    {"DirectoryChanged", Change::OtherDir},
};

void PrintTo(const StaleCase &c, std::ostream *os) {
    *os << c.name;
}

class KeptStale : public Kept, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(KeptStale, IsNotReused) {
    RawServer *old = server_.get();
    std::unique_ptr<RawServer> other;
    switch (GetParam().change) {
    case Change::HangUp:
        old->hang_up();
        break;
    case Change::Unasked:
        old->push_unasked();
        break;
    case Change::Restart:
        old->stop();
        other = std::make_unique<RawServer>(path(), 2);
        break;
    case Change::Replace:
        other = std::make_unique<RawServer>(path() + ".new", 2);
        ASSERT_EQ(::rename(other->path().c_str(), path().c_str()), 0);
        break;
    case Change::OtherDir: {
        std::string elsewhere = dir_.path() + "/elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        other = std::make_unique<RawServer>(ipctest::socket_path(elsewhere, kProg, kVers), 2);
        ::setenv("AMBAIPC_DIR", elsewhere.c_str(), 1);
        break;
    }
    }
    RawServer *expect = other ? other.get() : old;
    ASSERT_TRUE(expect->ok());
    int accepted = expect->accepted();

    Outcome o = call_once(42);
    ::setenv("AMBAIPC_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(o.rc, 0);
    EXPECT_TRUE(o.echoed);
    EXPECT_EQ(o.tag, other ? 2u : 1u);
    EXPECT_EQ(expect->accepted(), accepted + 1) << "the stale connection was reused";
    EXPECT_TRUE(client_fds_are(fds_));
    /* The stale connection was ended: only the new one is open anywhere. */
    if (other) {
        EXPECT_TRUE(eventually([&] { return old->open_connections() == 0; }));
    }
    EXPECT_TRUE(eventually([&] { return expect->open_connections() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Between, KeptStale, ::testing::ValuesIn(kStaleCases),
                         [](const ::testing::TestParamInfo<StaleCase> &i) {
                             return std::string(i.param.name);
                         });

/* Nothing serves the name any more: create gives null as it always did, and
 * the program's descriptor stays reserved rather than moving up and down. */
TEST_F(Kept, NobodyServingGivesNullAndMovesNoDescriptor) {
    server_->stop();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(call_once(1).rc, kNoClient);
    EXPECT_TRUE(client_fds_are(fds_));
    ASSERT_EQ(::unlink(path().c_str()), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(call_once(1).rc, kNoClient);
    EXPECT_TRUE(client_fds_are(fds_));

    RawServer back(path(), 2);
    ASSERT_TRUE(back.ok());
    Outcome o = call_once(3);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.tag, 2u);
    EXPECT_EQ(call_once(4).conn, o.conn);
    EXPECT_TRUE(client_fds_are(fds_));
}

/* A failed call releases its connection however it failed: the server sees
 * it go, the client's descriptors stay where they were, and the next call
 * works on a new connection that is then kept again. */
TEST_F(Kept, FailedCallReleasesItsConnection) {
    struct Case {
        Answer answer;
        int rc;
        uint32_t timeout;
    };
    const Case cases[] = {
        {Answer::Failed, 3, 5000},
        {Answer::Malformed, -1, 5000},
        {Answer::Close, -1, 5000},
        {Answer::Silent, -1, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.answer));
        server_->answer(c.answer);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(call_once(1, c.timeout).rc, c.rc);
        EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }))
            << "a failed call left its connection open";
        EXPECT_TRUE(client_fds_are(fds_));
        server_->answer(Answer::Ok);
        Outcome o = call_once(2);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(call_once(3).conn, o.conn);
        EXPECT_TRUE(client_fds_are(fds_));
    }
}

/* Each call waits as long as its own time-out says, whichever time-out the
 * kept connection last carried a call with. */
TEST_F(Kept, EachCallWaitsForItsOwnTimeOut) {
    /* A new connection whose first call was allowed ten minutes, then a
     * call allowed 100 ms to a server that never answers: it gives up. */
    server_->hang_up();
    ASSERT_EQ(call_once(1, 600000).rc, 0);
    server_->answer(Answer::Silent);
    std::future<int> short_call =
        std::async(std::launch::async, [] { return call_once(2, 100).rc; });
    bool ended = short_call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        server_->hang_up(); /* ends the call, so the test can go on */
    EXPECT_TRUE(ended) << "the call waited on with the previous call's time-out";
    EXPECT_EQ(short_call.get(), -1);

    /* After a call allowed one second, one allowed a minute gets its reply
     * a second and a half late. */
    server_->answer(Answer::Ok);
    ASSERT_EQ(call_once(3, 1000).rc, 0);
    server_->answer(Answer::Late);
    Outcome o = call_once(4, 60000);
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.echoed);
    EXPECT_TRUE(client_fds_are(fds_));
}

/* A child forked without exec must not talk over its parent's connection:
 * it makes one of its own, and the parent's stays good. */
TEST_F(Kept, ForkedChildUsesAConnectionOfItsOwn) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Outcome o = call_once(9);
        ::_exit(o.rc == 0 && o.echoed && o.conn != 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(server_->accepted(), 2);
    Outcome o = call_once(10);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.conn, 1u) << "the parent lost its kept connection to the child";
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
}

/* Two threads creating clients of one program at the same moment each get a
 * connection of their own, every call is answered with its own reply, and
 * nothing is left open once they are done. */
TEST_F(Kept, TwoThreadsGetTwoConnections) {
    constexpr int kRounds = 300;
    pthread_barrier_t created;
    pthread_barrier_init(&created, nullptr, 2);
    std::atomic<int> good{0}, shared{0};
    uint32_t conn_of[2][kRounds] = {};
    auto worker = [&](int t) {
        for (int r = 0; r < kRounds; r++) {
            ambaipc_clnt_t *c = ambaipc_clnt_create(1, kProg, kVers);
            pthread_barrier_wait(&created); /* both handles exist now */
            if (c == nullptr) {
                pthread_barrier_wait(&created);
                continue;
            }
            uint32_t seq = uint32_t(t * 100000 + r);
            Bytes in;
            ipctest::put32(in, seq);
            Bytes out(12, 0);
            if (ambaipc_clnt_call(c, 1, in.data(), 4, out.data(), 12, 5000) == 0) {
                if (ipctest::get32(out, 8) == seq)
                    good++;
                conn_of[t][r] = ipctest::get32(out, 4);
                pthread_barrier_wait(&created); /* both calls made before either handle goes */
                ambaipc_clnt_destroy(c);
            } else {
                pthread_barrier_wait(&created);
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    pthread_barrier_destroy(&created);
    EXPECT_EQ(good.load(), 2 * kRounds);
    for (int r = 0; r < kRounds; r++)
        if (conn_of[0][r] == conn_of[1][r])
            shared++;
    EXPECT_EQ(shared.load(), 0) << "two live handles shared a connection";
    EXPECT_TRUE(client_fds_are(fds_));
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
}

} // namespace

namespace {

void proc_answer(const void *, ambaipc_reply_t *r) {
    r->len = 4;
}
RtmpSvcProc g_answer_table[] = {{proc_answer, 0}};
const RtmpSvcProgInfo g_answer_info = {1, g_answer_table};

/* The library's own server, stopped and registered again in this process
 * between two handles: the kept connection leads to the program that is
 * gone, and the next call must go to the new registration, whose socket
 * file may well get the old one's inode number back. */
TEST(KeptLibraryServer, ReRegisteredProgramGetsTheNextCall) {
    ipctest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(ambaipc_svc_register(kProg, kVers, "test", &g_answer_info, 1), 0);
        Outcome o = call_once(uint32_t(i));
        EXPECT_EQ(o.rc, 0) << "round " << i;
        ASSERT_EQ(ambaipc_host_svc_unregister(kProg, kVers), 0);
    }
    ASSERT_EQ(ambaipc_svc_register(kProg, kVers, "test", &g_answer_info, 1), 0);
    EXPECT_EQ(call_once(99).rc, 0);
    ASSERT_EQ(ambaipc_host_svc_unregister(kProg, kVers), 0);
}

} // namespace
