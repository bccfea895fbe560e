// A real-time side that answers the service's calls twice, written without
// the stand-in's code (as a peer in another language would be): every call
// gets its answer and a second copy of it, at once, a moment later, or just
// before the answer to the next call, and now and then the connection is
// closed after the answers. The real rtmp_client scans in front of it pass
// after pass: no result and no completion notice may be lost or taken for
// another call's, and each dropped copy is named on the service's stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "ipc_test_util.h"
#include "rtmp_msg.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace std::chrono_literals;
using ipctest::Bytes;
using ipctest::get32;

namespace {

// When the second copy of an answer goes.
enum class Copy {
    AtOnce,          // right behind the answer
    Later,           // a few milliseconds after it
    BeforeNextReply, // when the next call has come, before its answer
};

const char *copy_name(Copy c) {
    switch (c) {
    case Copy::AtOnce:
        return "at once";
    case Copy::Later:
        return "later";
    case Copy::BeforeNextReply:
        return "before the next reply";
    }
    return "?";
}

// Serves RTMP_PEER_PROG_ID at <dir>/1000000f.1 with raw records on a thread
// of its own, answering every call twice as `copy` says.
class TwiceAnsweringPeer {
  public:
    TwiceAnsweringPeer(const std::string &dir, uint32_t addr) : addr_(addr) {
        path_ = ipctest::socket_path(dir, RTMP_PEER_PROG_ID, RTMP_PROG_VERS);
        lfd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = ipctest::unix_addr(path_);
        if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(lfd_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~TwiceAnsweringPeer() {
        if (thread_.joinable()) {
            char c = 0;
            ssize_t w = ::write(stop_[1], &c, 1);
            (void)w;
            thread_.join();
        }
        for (Conn &c : conns_)
            ::close(c.fd);
        for (int fd : {lfd_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return thread_.joinable(); }

    void set_copy(Copy c) { copy_ = c; }
    // Closes the connection after answering (twice) the next call of cmd.
    void close_after_next(int32_t cmd) { close_after_cmd_ = cmd; }

    // The records of procedure 1 so far: (cmd, text).
    std::vector<std::pair<int32_t, std::string>> records() const {
        std::lock_guard<std::mutex> g(mu_);
        return records_;
    }
    size_t count(int32_t cmd) const {
        std::lock_guard<std::mutex> g(mu_);
        return size_t(std::count_if(records_.begin(), records_.end(),
                                    [cmd](const auto &r) { return r.first == cmd; }));
    }
    bool wait_count(int32_t cmd, size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, rtsim::scaled(timeout), [&] {
            return size_t(std::count_if(records_.begin(), records_.end(),
                                        [cmd](const auto &r) { return r.first == cmd; })) >= n;
        });
    }
    int copies_sent() const { return copies_; }

  private:
    struct Conn {
        int fd;
        Bytes held;                     // a copy to send before the next answer
        rtsim::Clock::time_point due{}; // when `later` is to go
        Bytes later;                    // a copy to send at `due`
    };

    void run() {
        Bytes rx(20 + 65536 + 1);
        for (;;) {
            std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
            int wait_ms = -1;
            auto now = rtsim::Clock::now();
            for (Conn &c : conns_) {
                p.push_back({c.fd, POLLIN, 0});
                if (!c.later.empty()) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now);
                    int ms = int(std::max<int64_t>(0, left.count()));
                    wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
                }
            }
            if (::poll(p.data(), p.size(), wait_ms) < 0)
                continue;
            if (p[0].revents != 0)
                return;
            now = rtsim::Clock::now();
            for (Conn &c : conns_) {
                if (!c.later.empty() && now >= c.due) {
                    send_copy(c.fd, c.later);
                    c.later.clear();
                }
            }
            std::vector<int> gone;
            for (size_t i = 2; i < p.size(); i++) {
                if (p[i].revents == 0)
                    continue;
                Conn &c = conns_[i - 2];
                ssize_t n = ::recv(c.fd, rx.data(), rx.size(), MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0 || !serve(c, rx, size_t(n)))
                    gone.push_back(c.fd);
            }
            for (int fd : gone) {
                ::close(fd);
                conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                            [fd](const Conn &c) { return c.fd == fd; }),
                             conns_.end());
            }
            if (p[1].revents & POLLIN) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    conns_.push_back(Conn{fd, {}, {}, {}});
            }
        }
    }

    void send_copy(int fd, const Bytes &rec) {
        if (ipctest::raw_send(fd, rec))
            copies_++;
    }

    // Answers one call (twice); false when the connection is to be closed.
    bool serve(Conn &c, const Bytes &rx, size_t n) {
        if (n < 20 + RTMP_MSG_SIZE)
            return false; // the service sends whole messages only
        uint32_t capacity = get32(rx, 8);
        uint32_t number = get32(rx, 16);
        int32_t cmd = int32_t(get32(rx, 20 + 4));
        const char *msg = reinterpret_cast<const char *>(rx.data()) + 20 + RTMP_MSG_HEADER_SIZE;
        std::string text(msg, strnlen(msg, RTMP_MSG_TEXT_SIZE));

        Bytes payload;
        ipctest::put32(payload, 0);
        ipctest::put32(payload, 1); // cmd 1: the answer the frame-address query wants
        ipctest::put32(payload, 0);
        ipctest::put32(payload, addr_);
        payload.resize(RTMP_MSG_SIZE, 0);
        payload.resize(std::min<size_t>(capacity, RTMP_MSG_SIZE));
        Bytes reply =
            ipctest::reply_record(0, payload, uint32_t(payload.size()), ipctest::kMagic, number);

        if (!c.held.empty()) {
            send_copy(c.fd, c.held);
            c.held.clear();
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            records_.emplace_back(cmd, text);
        }
        cv_.notify_all();
        if (!ipctest::raw_send(c.fd, reply))
            return false;
        switch (copy_.load()) {
        case Copy::AtOnce:
            send_copy(c.fd, reply);
            break;
        case Copy::Later:
            c.later = reply;
            c.due = rtsim::Clock::now() + 5ms;
            break;
        case Copy::BeforeNextReply:
            c.held = reply;
            break;
        }
        if (close_after_cmd_.load() == cmd) {
            close_after_cmd_ = -1;
            return false;
        }
        return true;
    }

    uint32_t addr_;
    std::string path_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<Conn> conns_; // the serving thread's alone
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<int32_t, std::string>> records_;
    std::atomic<Copy> copy_{Copy::AtOnce};
    std::atomic<int32_t> close_after_cmd_{-1};
    std::atomic<int> copies_{0};
};

const std::vector<std::string> kTexts = {"STRAY-A", "STRAY-B", "STRAY-C", "STRAY-D"};

fixtures::Plane four_codes() {
    fixtures::Plane p = fixtures::blank_plane();
    const int at[4][2] = {{150, 150}, {1100, 150}, {150, 600}, {1100, 600}};
    for (size_t i = 0; i < kTexts.size(); i++)
        EXPECT_TRUE(fixtures::draw_qr(p, at[i][0], at[i][1], kTexts[i], 6).has_value());
    return p;
}

TEST(StrayReplies, NeverTakenForTheNextCallsAnswer) {
    constexpr size_t kPasses = 24;
    rtsim::RendezvousDir dir;
    ASSERT_TRUE(dir.ok());
    rtsim::PhysMem mem(dir.path(), rig::kAddr);
    ASSERT_TRUE(mem.ok()) << mem.error();
    const fixtures::Plane frame = four_codes();
    mem.write_plane(frame.data());
    TwiceAnsweringPeer peer(dir.path(), rig::kAddr);
    ASSERT_TRUE(peer.ok());

    rtsim::Service svc;
    ASSERT_TRUE(svc.started()) << svc.error();
    ASSERT_TRUE(peer.wait_count(RTMP_CMD_READY, 1, rig::kWait)) << rig::dump(&svc);

    const Copy kCopies[] = {Copy::AtOnce, Copy::Later, Copy::BeforeNextReply};
    std::vector<std::string> want = kTexts;
    std::sort(want.begin(), want.end());
    size_t seen = peer.records().size();
    for (size_t pass = 0; pass < kPasses; pass++) {
        Copy copy = kCopies[pass % 3];
        SCOPED_TRACE(std::string("pass ") + std::to_string(pass) + ", copies " + copy_name(copy));
        peer.set_copy(copy);
        // Every fourth pass the peer closes the connection behind the
        // answers to the completion notice: the next pass needs a new one.
        // (Not behind a result's: the service's next call may already be on
        // its way, and a server that closes with a call unread loses it.)
        if (pass % 4 == 3)
            peer.close_after_next(RTMP_CMD_SCAN_DONE);
        ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
        ASSERT_TRUE(peer.wait_count(RTMP_CMD_SCAN_DONE, pass + 1, rig::kWait)) << rig::dump(&svc);
        auto recs = peer.records();
        std::vector<std::string> got;
        for (size_t i = seen; i < recs.size(); i++) {
            if (recs[i].first == 0)
                got.push_back(recs[i].second);
            else
                EXPECT_EQ(recs[i].first, RTMP_CMD_SCAN_DONE) << "at record " << i;
        }
        EXPECT_EQ(recs.back().first, RTMP_CMD_SCAN_DONE);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << rig::dump(&svc);
        seen = recs.size();
    }
    EXPECT_EQ(peer.count(RTMP_CMD_SCAN_DONE), kPasses);

    // Each copy that reached the service was dropped with a line of its own:
    // all of them but those the service never read (a copy sent after the
    // last call on a connection it gave up, or still on its way now).
    const std::string kDropped = "ambaipc: ";
    auto dropped = [&] {
        size_t n = 0;
        for (const auto &l : svc.err_lines())
            if (l.find("stray reply") != std::string::npos)
                n++;
        return n;
    };
    auto until = rtsim::Clock::now() + rtsim::scaled(rig::kWait);
    while (dropped() < kPasses && rtsim::Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(dropped(), kPasses) << rig::dump(&svc);
    EXPECT_LE(dropped(), size_t(peer.copies_sent()));
    for (const auto &l : svc.err_lines())
        if (l.find("stray reply") != std::string::npos) {
            EXPECT_EQ(l.compare(0, kDropped.size(), kDropped), 0) << l;
        }
    // Nothing failed: no call was lost, no connection given up but those
    // the peer closed.
    for (const auto &l : svc.err_lines()) {
        EXPECT_EQ(l.find("unpaired"), std::string::npos) << l;
        EXPECT_EQ(l.find("timed out"), std::string::npos) << l;
    }
    EXPECT_TRUE(svc.running());
}

} // namespace
