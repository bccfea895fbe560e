/*
 * Brings up one test's surroundings in a fixed order: the peer, then the memory window with its
 * plane, then the service. start() runs all of it and succeeds only once the peer has the
 * readiness command; each step hands its failure back as an assertion result with the reason.
 * RecordGate lets a test stall the peer's callback through a mutex-guarded state that both sides
 * share.
 */
#include "service_rig.h"

#include <algorithm>
#include <thread>

namespace rig {

std::string dump(const rtsim::Service *svc) {
    std::string s = "service stdout:\n";
    if (svc == nullptr)
        return s;
    for (const auto &l : svc->lines())
        s += "  " + l + "\n";
    for (const auto &l : svc->err_lines())
        s += "  (stderr) " + l + "\n";
    return s;
}

size_t count_cmd(const std::vector<rtsim::Record> &recs, int32_t cmd) {
    return size_t(std::count_if(recs.begin(), recs.end(),
                                [cmd](const rtsim::Record &r) { return r.cmd() == cmd; }));
}

fixtures::Plane qr_frame(const std::string &text, int version, int eci) {
    fixtures::Plane p = fixtures::blank_plane();
    // A code that cannot be drawn marks the test as failed but does not stop it: the plane is
    // returned all the same.
    EXPECT_TRUE(fixtures::draw_qr(p, 100, 100, text, fixtures::kQrModule, version,
                                  fixtures::QrLevel::L, eci)
                    .has_value());
    return p;
}

Lines wait_err(const rtsim::Service &svc, const std::string &part,
               std::chrono::milliseconds timeout) {
    const auto deadline = rtsim::Clock::now() + rtsim::scaled(timeout);
    for (;;) {
        // Collected anew on each pass, and checked before the deadline, so even a zero timeout
        // gets one look. After a timeout the lines lack `part`, which the caller has to check for.
        Lines own;
        bool found = false;
        for (const auto &l : svc.err_lines()) {
            if (l.compare(0, kErrPrefix.size(), kErrPrefix) != 0)
                continue;
            own.push_back(l);
            found = found || l.find(part) != std::string::npos;
        }
        if (found || rtsim::Clock::now() >= deadline)
            return own;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

::testing::AssertionResult ServiceRig::prepare(const rtsim::PeerConfig &cfg,
                                               std::optional<uint32_t> mem_addr,
                                               const rtsim::Plane *plane) {
    if (!dir.ok())
        return ::testing::AssertionFailure() << "no private rendezvous directory";
    peer = std::make_unique<rtsim::Peer>(cfg);
    if (!mem_addr)
        return ::testing::AssertionSuccess();
    mem = std::make_unique<rtsim::PhysMem>(dir.path(), *mem_addr);
    if (!mem->ok())
        return ::testing::AssertionFailure() << "no physical memory window: " << mem->error();
    if (plane != nullptr) {
        // write_plane() gets only a pointer, so the size has to be checked here.
        if (plane->size() != RTMP_YUV_SIZE)
            return ::testing::AssertionFailure() << "a plane of " << plane->size() << " bytes";
        mem->write_plane(plane->data());
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceRig::launch() {
    svc = std::make_unique<rtsim::Service>();
    if (!svc->started())
        return ::testing::AssertionFailure() << "the service did not start: " << svc->error();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceRig::start(const rtsim::Plane &plane,
                                             const rtsim::PeerConfig &cfg) {
    ::testing::AssertionResult r = prepare(cfg, cfg.yuv_addr, &plane);
    if (r)
        r = launch();
    if (r && !peer->wait_cmd(RTMP_CMD_READY, 1, kWait))
        r = ::testing::AssertionFailure() << "no readiness notice\n" << dump();
    return r;
}

RecordGate::RecordGate(rtsim::Peer &peer, std::function<bool(const rtsim::Record &)> match) {
    // The callback takes its own reference to the state and never touches the gate itself, which
    // may be destroyed first.
    peer.on_record([s = s_, match = std::move(match)](const rtsim::Record &r) {
        if (!match(r))
            return;
        std::unique_lock<std::mutex> lk(s->m);
        // `held` is never reset, so only the first match is stalled; later ones pass straight
        // through.
        if (s->held)
            return;
        s->held = true;
        s->cv.notify_all();
        // Waiting gives up the mutex, so wait_held() and release() can get in. A release() that
        // came earlier ends the wait at once.
        s->cv.wait_for(lk, kWait, [&] { return s->released; });
    });
}

bool RecordGate::wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(s_->m);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->held; });
}

void RecordGate::release() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->released = true;
    }
    s_->cv.notify_all();
}

} // namespace rig
