/*
 * Resident memory: of rtmp_client after start-up and after the completion
 * figures' scans, of the service's code (the harness child) over many scans
 * back to back, and of zbar alone on the same frames (a --zbar-only child),
 * whose working memory the report's model adds.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "measurements.h"
#include "rtmp_msg.h"

namespace measure {

using namespace harness;

namespace {

constexpr int kZbarReps = 10;

/* The service's code, scans back to back, the frames in turn. */
void service_code(Side &s, int scans, json &out) {
    s.peer.clear();
    rtsim::Service h(self_exe(), {"--harness"});
    start_harness(s, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out["harness_start"] = mem_json(procstat::mem(h.pid()));
    switch_mode(h, true, 1);
    json series = json::array();
    int step = std::max(1, scans / 10);
    // Request to completion of each of these back-to-back scans, by frame:
    // the same work as in rtmp_client, with no sleep before it.
    std::map<std::string, std::vector<double>> took;
    for (int i = 0; i < scans; i++) {
        const benchframes::Frame &f = s.frames[size_t(i) % s.frames.size()];
        s.mem.write_plane(f.plane.data());
        Clock::time_point t0 = Clock::now();
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            die("scan request failed");
        if (!s.peer.wait_cmd(RTMP_CMD_SCAN_DONE, 1, kScanTimeout))
            die("no completion notice");
        took[f.name].push_back(ms_between(t0, nth_cmd_time(s.peer, RTMP_CMD_SCAN_DONE, 1)));
        s.peer.clear();
        if ((i + 1) % step == 0 || i + 1 == scans)
            series.push_back({{"scans", i + 1}, {"mem", mem_json(procstat::mem(h.pid()))}});
    }
    out["harness_series"] = series;
    json pass = json::object();
    for (auto &kv : took) {
        std::sort(kv.second.begin(), kv.second.end());
        pass[kv.first] = kv.second[kv.second.size() / 2];
    }
    out["harness_pass_ms"] = pass;
}

/* zbar on its own, on the same frames, in a child of its own. */
void zbar_alone(Side &s, json &out) {
    std::vector<std::string> args = {"--zbar-only", std::to_string(kZbarReps)};
    for (const auto &f : s.frames) {
        std::string path = s.dir.path() + "/" + f.name + ".raw";
        FILE *fp = std::fopen(path.c_str(), "wb");
        if (!fp || std::fwrite(f.plane.data(), 1, f.plane.size(), fp) != f.plane.size())
            die("cannot write " + path);
        std::fclose(fp);
        args.push_back(path);
    }
    rtsim::Service z(self_exe(), args);
    // A scan's allowance for each pass over the frames: on a loaded machine
    // the forty scans can take far longer than one.
    if (!z.wait_line("done", kScanTimeout * kZbarReps))
        die("zbar-only child did not finish");
    for (const std::string &l : z.lines()) {
        if (l.rfind("before ", 0) == 0)
            out["zbar_before"] = json::parse(l.substr(7));
        else if (l.rfind("after ", 0) == 0)
            out["zbar_after"] = json::parse(l.substr(6));
    }
    out["zbar_scans"] = kZbarReps * s.frames.size();
}

} // namespace

json memory(Side &s, int scans, const ClientMem &client) {
    json out = {{"client_start", mem_json(client.start)},
                {"client_after", mem_json(client.after)},
                {"client_scans", client.scans}};
    service_code(s, scans, out);
    zbar_alone(s, out);
    return out;
}

} // namespace measure
