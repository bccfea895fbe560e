/*
 * Reply time of the service procedure to a scan request, measured from the
 * real-time side (send_command: a client, the call, its destroy), with the
 * harness child idle and with it scanning back to back on the heaviest
 * frame. Idle and busy phases alternate in ABBA order.
 */
#include <map>
#include <random>
#include <thread>

#include "measurements.h"
#include "rtmp_msg.h"

namespace measure {

using namespace harness;

json reply(Side &s, double phase_seconds, int rounds) {
    s.peer.clear();
    rtsim::Service h(self_exe(), {"--harness"});
    start_harness(s, h);
    // Scans back to back on the heaviest frame: the most relays, the
    // longest scans.
    const benchframes::Frame &heavy = s.frames[2];
    s.mem.write_plane(heavy.plane.data());

    std::map<std::string, std::vector<double>> us;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> gap(500, 2500); /* microseconds between probes */
    size_t idle_lines = 1, busy_lines = 0;             /* the child starts idle */
    bool child_busy = false;
    size_t failed = 0;
    size_t scans_busy = 0;
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 2; k++) {
            bool busy = (k == 0) == (r % 2 == 0); /* ABBA order */
            if (busy != child_busy) {
                switch_mode(h, busy, busy ? ++busy_lines : ++idle_lines);
                child_busy = busy;
            }
            size_t done_before = cmd_count(s.peer, RTMP_CMD_SCAN_DONE);
            auto &v = us[busy ? "busy" : "idle"];
            Clock::time_point end =
                Clock::now() + std::chrono::microseconds(int64_t(phase_seconds * 1e6));
            while (Clock::now() < end) {
                Clock::time_point t0 = Clock::now();
                int rc = rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT);
                Clock::time_point t1 = Clock::now();
                if (rc != 0)
                    failed++;
                else
                    v.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
            }
            if (busy)
                scans_busy += cmd_count(s.peer, RTMP_CMD_SCAN_DONE) - done_before;
            // Keeps the peer's record list short.
            s.peer.clear();
        }
    }
    json out = {{"frame", heavy.name},
                {"failed", failed},
                {"scans_during_busy", scans_busy},
                {"phase_seconds", phase_seconds},
                {"rounds", rounds}};
    for (auto &kv : us)
        out[kv.first] = kv.second;
    return out;
}

} // namespace measure
