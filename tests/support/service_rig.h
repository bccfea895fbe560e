// What the tests that run the real rtmp_client share: the service's exact log
// lines (the command codes are rtmp_msg.h's), the wait every test allows, a
// frame with one QR code, and a rig that brings up the simulated real-time
// side, its physical memory and the service in a private rendezvous
// directory.
#ifndef SERVICE_RIG_H
#define SERVICE_RIG_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "rtsim.h"

namespace rig {

using Lines = std::vector<std::string>;

// Long enough for a slow or emulated run; a healthy one answers in far less.
constexpr std::chrono::milliseconds kWait{10000};

// Where the peer puts the frame unless a test says otherwise.
constexpr uint32_t kAddr = RTMP_SIM_YUV_ADDR;

// The service's own lines, byte for byte (the spelling is the service's).
// Inline, so that a test's own namespace-scope tables built from them see
// them initialised.
inline const std::string kStart = "Rtmp Client Start ......";
inline const std::string kRecv = "Rtmp client recieve cmd = 4.";
inline const std::string kInitError = "ZEM Rtmp Client Init error!";
inline const std::string kNoClient = "ambaipc_clnt_create error.";

// The line a scanning pass writes after finding n symbols.
inline std::string scan_line(size_t n) {
    return "zbar_scan_image n = " + std::to_string(n) + ", img_h = 1080.";
}

// The two lines the frame source writes once it has the address.
inline Lines addr_lines(const std::string &decimal, const std::string &hex) {
    return {"yuv_addr:" + decimal, "rtmp_var_init status = 0, result = " + hex + "."};
}

inline Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A good start-up with the frame at kAddr.
inline const Lines kInitOk = Lines{kStart} + addr_lines("268435456", "10000000");

// The service's standard output and error, for a failure message.
std::string dump(const rtsim::Service *svc);

// The prefix of every line the service itself writes to standard error (the
// stand-in's own lines begin "ambaipc: ").
inline const std::string kErrPrefix = "rtmp_client: ";

// The service's stderr lines that begin with kErrPrefix, once one of them
// contains `part` or the wait has passed (stderr is read on its own thread,
// so it may lag behind the exit or the last stdout line).
Lines wait_err(const rtsim::Service &svc, const std::string &part,
               std::chrono::milliseconds timeout = kWait);

// How many of the records carry command `cmd`.
size_t count_cmd(const std::vector<rtsim::Record> &recs, int32_t cmd);

// A blank frame with one QR code of `text` (version 0: the smallest that
// holds it; eci: the ECI header, if any) at (100, 100); a failed test when the
// code cannot be made.
fixtures::Plane qr_frame(const std::string &text, int version = 0, int eci = fixtures::kEciNone);

// One service in a private rendezvous directory with the simulated real-time
// side and its emulated physical memory. Mixed into a test fixture; the
// members are destroyed in reverse, the service first and the directory last.
class ServiceRig {
  public:
    // Everything but the service: the peer and, unless mem_addr is empty, the
    // physical memory window at mem_addr, holding `plane` when one is given.
    ::testing::AssertionResult prepare(const rtsim::PeerConfig &cfg,
                                       std::optional<uint32_t> mem_addr,
                                       const rtsim::Plane *plane = nullptr);
    // Starts the service; it is not waited for.
    ::testing::AssertionResult launch();
    // A started service in front of `plane` at cfg.yuv_addr, once the peer
    // has its readiness notice.
    ::testing::AssertionResult start(const rtsim::Plane &plane,
                                     const rtsim::PeerConfig &cfg = rtsim::PeerConfig());

    std::string dump() const { return rig::dump(svc.get()); }

    rtsim::RendezvousDir dir;
    std::unique_ptr<rtsim::Peer> peer;
    std::unique_ptr<rtsim::PhysMem> mem;
    std::unique_ptr<rtsim::Service> svc;
};

// Holds the peer's procedure inside the first record `match` accepts, as a
// slow real-time side would, until release() or at most kWait (so a failing
// test cannot hang). Its state outlives the gate while the peer still holds
// the callback; the gate releases on destruction.
class RecordGate {
  public:
    RecordGate(rtsim::Peer &peer, std::function<bool(const rtsim::Record &)> match);
    ~RecordGate() { release(); }
    RecordGate(const RecordGate &) = delete;
    RecordGate &operator=(const RecordGate &) = delete;
    // Whether the record came and is being held.
    bool wait_held(std::chrono::milliseconds timeout = kWait);
    void release();

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, released = false;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

} // namespace rig

#endif // SERVICE_RIG_H
