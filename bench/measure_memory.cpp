/*
 * Resident memory: of rtmp_client after start-up and after the completion
 * figures' scans, of the service's code (the harness child) over many scans
 * back to back, and of zbar alone on the same frames (a --zbar-only child),
 * whose working memory the report's model adds.
 *
 * The resident size of a process that mallocs buffers of many sizes steps up
 * when malloc has to extend its heap and never comes down: it shows the
 * allocator's high-water mark as much as a leak. So beside it every sample
 * holds malloc's own figures, and the same scans run once more in a child
 * whose malloc caches nothing per thread, sampled at whole renewal cycles of
 * the scanner: the bytes it counts in use there can only grow by a leak.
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

/* The scanner's renewal period and the number of frames divide this, so
 * every sample taken at a multiple of it finds zbar in the same state. */
constexpr int kCycle = 64;

/* Scans back to back through one harness child, the frames in turn, with a
 * sample of its memory after every `every` scans and after the last. */
json scan_series(Side &s, std::vector<std::string> args, int scans, int every,
                 std::map<std::string, std::vector<double>> *took, json *start) {
    s.peer.clear();
    rtsim::Service h(self_exe(), args);
    start_harness(s, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (start)
        *start = {{"mem", mem_json(procstat::mem(h.pid()))}, {"heap", heap_json(h)}};
    switch_mode(h, true, 1);
    json series = json::array();
    for (int i = 0; i < scans; i++) {
        const benchframes::Frame &f = s.frames[size_t(i) % s.frames.size()];
        s.mem.write_plane(f.plane.data());
        Clock::time_point t0 = Clock::now();
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            die("scan request failed");
        if (!s.peer.wait_cmd(RTMP_CMD_SCAN_DONE, 1, kScanTimeout))
            die("no completion notice");
        if (took)
            (*took)[f.name].push_back(ms_between(t0, nth_cmd_time(s.peer, RTMP_CMD_SCAN_DONE, 1)));
        s.peer.clear();
        if ((i + 1) % every == 0 || i + 1 == scans)
            series.push_back({{"scans", i + 1},
                              {"mem", mem_json(procstat::mem(h.pid()))},
                              {"heap", heap_json(h)}});
    }
    return series;
}

/* The service's code as it runs, with malloc as it is configured by default:
 * the resident figures, and beside them malloc's own. */
void service_code(Side &s, int scans, json &out) {
    // Request to completion of each of these back-to-back scans, by frame:
    // the same work as in rtmp_client, with no sleep before it.
    std::map<std::string, std::vector<double>> took;
    json start;
    out["harness_series"] =
        scan_series(s, {"--harness"}, scans, std::max(1, scans / 10), &took, &start);
    out["harness_start"] = start["mem"];
    out["harness_start_heap"] = start["heap"];
    json pass = json::object();
    for (auto &kv : took) {
        std::sort(kv.second.begin(), kv.second.end());
        pass[kv.first] = kv.second[kv.second.size() / 2];
    }
    out["harness_pass_ms"] = pass;
}

/* The same scans in a child whose malloc keeps no per-thread cache, sampled
 * at whole renewal cycles: what it counts in use is what the process holds,
 * so from one cycle to the next it can only grow by a leak. */
void exact_heap(Side &s, int scans, json &out) {
    int n = scans < kCycle ? scans : (scans + kCycle - 1) / kCycle * kCycle;
    json start;
    out["exact_heap_series"] =
        scan_series(s, {"--harness", "--exact-heap"}, n, kCycle, nullptr, &start);
    out["exact_heap_start"] = start;
    out["exact_heap_cycle"] = kCycle;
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
    exact_heap(s, scans, out);
    zbar_alone(s, out);
    return out;
}

} // namespace measure
