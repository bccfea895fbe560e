/*
 * CPU time and wake-ups of an idle rtmp_client: every thread's time on a
 * CPU and context switches over a quiet stretch after its readiness notice,
 * and how many records it sent meanwhile (none is right).
 */
#include <thread>

#include "measurements.h"

namespace measure {

using namespace harness;

json idle(Side &s, double seconds) {
    s.peer.clear();
    rtsim::Service svc;
    wait_ready(s, svc);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    procstat::Cpu a = procstat::cpu(svc.pid());
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
    procstat::Cpu b = procstat::cpu(svc.pid());
    Clock::time_point t1 = Clock::now();
    return {{"seconds", ms_between(t0, t1) / 1000.0},
            {"cpu_ns", b.cpu_ns - a.cpu_ns},
            {"switches", b.switches - a.switches},
            {"threads", b.threads},
            {"records_from_service", s.peer.count()}};
}

} // namespace measure
