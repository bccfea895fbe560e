/*
 * rtmp_soak: runs the service's scan for a long time and watches its memory
 * and descriptors.
 *
 *   rtmp_soak [--scans N] [--every K] [--csv FILE] [--no-renew]
 *       Calls rtmp_scan_frame N times in this process, against the real RPC
 *       stand-in and a simulated real-time side living in the same process,
 *       over four rotating frames with five codes each (four QR codes and
 *       one Code 128, one of the QR texts longer than a result message
 *       holds). Every scan's result messages are checked against a direct
 *       decode of its frame. Samples this process's RSS, heap in use and
 *       open descriptors every K scans. --no-renew sets the service's
 *       renewal period (rtmp_scanner_renew_scans) so high that the scanner
 *       is never renewed, to show the growth the renewal prevents.
 *
 *   rtmp_soak --service [--passes N] [--every K] [--csv FILE] [--client PATH]
 *       Starts the real rtmp_client, as shipped, under the simulator and
 *       sends one scan request per pass, waiting for its completion notice.
 *       Every pass must bring the frame's texts in the library's order and
 *       then exactly one command 5. Samples the service's RSS and
 *       descriptors from /proc.
 *
 * The table goes to standard output, the samples to the CSV file when one is
 * named. Exit status 0 when every scan was relayed whole and, unless
 * --no-renew, RSS grew by at most 256 KiB from the baseline sample (the
 * 1000th scan, or the 100th pass) to the end and the number of descriptors
 * never changed from the first scan or pass on (the RPC stand-in keeps one
 * connection per program from the first call); 1 otherwise.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <zbar.h>

#include "fixtures.h"
#include "procstat.h"
#include "rtmp_frame.h"
#include "rtsim.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr long kLimitKib = 256;
constexpr uint32_t kAddr = RTMP_SIM_YUV_ADDR;

struct Options {
    bool service = false;
    long count = 0; /* scans or passes */
    long every = 0;
    std::string csv;
    std::string client;
    bool no_renew = false;
};

struct Sample {
    long at = 0;        /* scans or passes done */
    long rss_kib = 0;   /* resident set */
    long anon_kib = 0;  /* of it, anonymous memory (the heap among it) */
    long heap_kib = -1; /* in-process only: malloc'd and not freed */
    int fds = 0;
    double seconds = 0;
};

/* One frame and what the peer must receive for it, in order. */
struct Frame {
    fixtures::Plane plane;
    std::vector<std::string> texts;
};

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "rtmp_soak: %s\n", why.c_str());
    std::exit(1);
}

Options parse(int argc, char **argv) {
    Options o;
    CLI::App app{"Soak runs of the service's scan: memory and descriptors over many scans"};
    app.add_flag("--service", o.service, "run the real rtmp_client under the simulator");
    app.add_option("--scans,--passes", o.count, "scans (in-process) or passes (--service)")
        ->check(CLI::PositiveNumber);
    app.add_option("--every", o.every, "sample every K scans or passes")
        ->check(CLI::PositiveNumber);
    app.add_option("--csv", o.csv, "write the samples to this CSV file");
    app.add_option("--client", o.client, "the rtmp_client to run (--service)");
    app.add_flag("--no-renew", o.no_renew, "never renew the scanner (in-process only)")
        ->excludes("--service");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::exit(app.exit(e));
    }
    if (o.count == 0)
        o.count = o.service ? 1000 : 20000;
    if (o.every == 0)
        o.every = o.service ? 50 : 500;
    return o;
}

/* The descriptors open in the process. The server side of the stand-in
 * closes a finished connection when its thread next looks, a moment after
 * the caller has its reply, so a count above `settled` (the previous
 * sample's) is read again a few times before it is believed: a leak stays,
 * a closing connection goes. */
int settled_fds(const std::string &proc, bool self, int settled) {
    // Our own listing of /proc/self/fd holds one descriptor for itself.
    int n = support::count_fds(proc) - (self ? 1 : 0);
    for (int i = 0; i < 20 && settled >= 0 && n > settled; i++) {
        std::this_thread::sleep_for(5ms);
        n = support::count_fds(proc) - (self ? 1 : 0);
    }
    return n;
}

Sample sample(const std::string &proc, long at, rtsim::Clock::time_point t0, bool self,
              int settled = -1) {
    Sample s;
    s.at = at;
    s.fds = settled_fds(proc, self, settled);
    s.rss_kib = procstat::status_kib(proc, "VmRSS");
    s.anon_kib = procstat::status_kib(proc, "RssAnon");
    if (self)
        s.heap_kib = long(mallinfo2().uordblks / 1024);
    s.seconds = std::chrono::duration<double>(rtsim::Clock::now() - t0).count();
    return s;
}

/* Every `every` scans and at the end; and after the first few, where the
 * one-time allocations of the first scans show. */
bool sample_now(long i, const Options &o) {
    return i % o.every == 0 || i == o.count || i == 1 || i == 2 || i == 10 || i == 100;
}

/* Four frames of five codes. Text lengths differ from frame to frame so the
 * decoder's buffers see different sizes; frame 3's first text is cut. */
std::vector<Frame> make_frames() {
    std::vector<Frame> frames;
    for (uint32_t f = 0; f < 4; f++) {
        Frame fr;
        fr.plane = fixtures::blank_plane();
        const size_t lens[4] = {f == 3 ? 1500u : 300u + 40 * f, 120u + 10 * f, 40u + f, 12u + f};
        const int xs[4] = {40, 900, 1400, 900};
        const int ys[4] = {40, 40, 40, 520};
        for (int k = 0; k < 4; k++) {
            std::string t = fixtures::ascii_text(lens[k], 100 * f + uint32_t(k) + 1);
            if (!fixtures::draw_qr(fr.plane, xs[k], ys[k], t, k == 0 ? 3 : 4))
                die("cannot draw QR code " + std::to_string(k) + " of frame " + std::to_string(f));
        }
        if (!fixtures::draw_linear(fr.plane, 1300, 850, fixtures::Linear::Code128,
                                   "SOAK-" + std::to_string(f)))
            die("cannot draw the Code 128 of frame " + std::to_string(f));
        for (const fixtures::Decoded &d : fixtures::decode(fr.plane))
            fr.texts.push_back(d.data.substr(0, 1023)); // ASCII: the cut is at 1023
        if (fr.texts.size() != 5)
            die("frame " + std::to_string(f) + " decodes to " + std::to_string(fr.texts.size()) +
                " symbols, not 5");
        frames.push_back(std::move(fr));
    }
    return frames;
}

/* The records of one pass, minus the trailing notice when `done_last`. */
bool texts_match(const std::vector<rtsim::Record> &recs, const Frame &fr, bool done_last,
                 std::string &why) {
    const size_t want = fr.texts.size() + (done_last ? 1 : 0);
    if (recs.size() != want) {
        why = std::to_string(recs.size()) + " records, expected " + std::to_string(want);
        return false;
    }
    for (size_t i = 0; i < fr.texts.size(); i++)
        if (recs[i].text() != fr.texts[i]) {
            why = "record " + std::to_string(i) + " carries another text";
            return false;
        }
    if (done_last && recs.back().cmd() != RTMP_CMD_SCAN_DONE) {
        why = "the pass does not end with command 5";
        return false;
    }
    return true;
}

void print_header(FILE *out, bool service) {
    std::fprintf(out, "%10s %10s %10s %10s %5s %9s\n", service ? "passes" : "scans", "rss_kib",
                 "anon_kib", "heap_kib", "fds", "seconds");
}

void print_row(FILE *out, FILE *csv, const Sample &s) {
    char heap[24] = "-";
    if (s.heap_kib >= 0)
        std::snprintf(heap, sizeof heap, "%ld", s.heap_kib);
    std::fprintf(out, "%10ld %10ld %10ld %10s %5d %9.1f\n", s.at, s.rss_kib, s.anon_kib, heap,
                 s.fds, s.seconds);
    std::fflush(out);
    if (csv) {
        std::fprintf(csv, "%ld,%ld,%ld,%ld,%d,%.3f\n", s.at, s.rss_kib, s.anon_kib, s.heap_kib,
                     s.fds, s.seconds);
        std::fflush(csv);
    }
}

/* The verdict over the samples; prints the summary. */
int verdict(FILE *out, const std::vector<Sample> &samples, long baseline_at, long errors,
            const char *unit, const char *one, bool renewed) {
    // A run shorter than ten times the baseline judges from a tenth of it.
    baseline_at = std::min(baseline_at, samples.back().at / 10);
    const Sample *base = nullptr;
    for (const Sample &s : samples)
        if (s.at >= baseline_at) {
            base = &s;
            break;
        }
    const Sample &last = samples.back();
    if (base == nullptr)
        base = &samples.front();
    // Descriptors are judged from the first scan or pass on: the RPC stand-in
    // keeps one connection per program from the first call to it, for the
    // rest of the run; anything that changes after that is a leak.
    const Sample *first = &samples.front();
    for (const Sample &s : samples)
        if (s.at >= 1) {
            first = &s;
            break;
        }
    bool fds_same = true;
    for (const Sample &s : samples)
        fds_same = fds_same && (s.at < first->at || s.fds == first->fds);
    const long growth = last.rss_kib - base->rss_kib;

    std::fprintf(out, "\nscanner renewal: %s\n",
                 renewed ? "on (as the service runs)" : "OFF (comparison run)");
    std::fprintf(out, "RSS after %ld %s: %ld KiB; after %ld: %ld KiB; growth %+ld KiB", base->at,
                 unit, base->rss_kib, last.at, last.rss_kib, growth);
    if (renewed)
        std::fprintf(out, " (limit %ld KiB)\n", kLimitKib);
    else
        std::fprintf(out, " (%.0f bytes per %s)\n",
                     double(growth) * 1024.0 / double(last.at - base->at), one);
    if (last.heap_kib >= 0)
        std::fprintf(out, "heap in use: %+ld KiB over the same span\n",
                     last.heap_kib - base->heap_kib);
    std::fprintf(out, "descriptors: %s (%d before the first %s, %d after it, %d at the last)\n",
                 fds_same ? "unchanged" : "CHANGED", samples.front().fds, one, first->fds,
                 last.fds);
    std::fprintf(out, "%s relayed wrongly: %ld\n", unit, errors);

    bool ok = errors == 0 && (!renewed || (growth <= kLimitKib && fds_same));
    std::fprintf(out, "result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// The simulated real-time side of both soaks: a private rendezvous
// directory, the peer answering at kAddr, and the window holding the first
// frame. Torn down in reverse order, the directory last.
struct SoakRig {
    rtsim::RendezvousDir dir;
    std::vector<Frame> frames;
    std::unique_ptr<rtsim::Peer> peer;
    std::unique_ptr<rtsim::PhysMem> mem;

    SoakRig() {
        if (!dir.ok())
            die("no rendezvous directory");
        frames = make_frames();
        rtsim::PeerConfig cfg;
        cfg.yuv_addr = kAddr;
        peer = std::make_unique<rtsim::Peer>(cfg);
        if (!peer->registered())
            die("the simulated peer did not register");
        mem = std::make_unique<rtsim::PhysMem>(dir.path(), kAddr);
        if (!mem->ok())
            die(mem->error());
        mem->write_plane(frames[0].plane.data());
    }
};

int soak_scans(const Options &o, FILE *out, FILE *csv) {
    SoakRig rig;
    const std::vector<Frame> &frames = rig.frames;
    rtsim::Peer &peer = *rig.peer;
    rtsim::PhysMem &mem = *rig.mem;

    // The scan's log lines would drown the table; they go nowhere.
    std::fflush(stdout);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0)
        die("cannot silence standard output");
    ::close(devnull);

    if (o.no_renew)
        rtmp_scanner_renew_scans = UINT_MAX; // 2^32 - 1 scans: never, within any soak
    if (rtmp_var_init() != 0)
        die("rtmp_var_init failed");
    peer.clear();

    std::fprintf(out,
                 "soak: %ld scans of %zu rotating frames (4 QR codes + 1 Code 128 each), "
                 "in-process\n\n",
                 o.count, frames.size());
    print_header(out, false);
    std::vector<Sample> samples;
    // Let the server side close the start-up's connections before the
    // first count of descriptors.
    std::this_thread::sleep_for(50ms);
    const auto t0 = rtsim::Clock::now();
    samples.push_back(sample("/proc/self", 0, t0, true));
    print_row(out, csv, samples.back());

    long errors = 0;
    for (long i = 1; i <= o.count; i++) {
        const Frame &fr = frames[size_t(i) % frames.size()];
        mem.write_plane(fr.plane.data());
        rtmp_scan_frame(RTMP_YUV_HEIGHT);
        // Every send is synchronous, so the scan's records are all in.
        std::string why;
        if (!texts_match(peer.records(), fr, false, why)) {
            if (errors++ < 10)
                std::fprintf(stderr, "rtmp_soak: scan %ld: %s\n", i, why.c_str());
        }
        peer.clear();
        if (sample_now(i, o)) {
            samples.push_back(sample("/proc/self", i, t0, true, samples.back().fds));
            print_row(out, csv, samples.back());
        }
    }
    return verdict(out, samples, 1000, errors, "scans", "scan", !o.no_renew);
}

int soak_service(const Options &o, FILE *out, FILE *csv) {
    SoakRig rig;
    const std::vector<Frame> &frames = rig.frames;
    rtsim::Peer &peer = *rig.peer;
    rtsim::PhysMem &mem = *rig.mem;

    const std::string client =
        o.client.empty() ? rtsim::Service::self_dir() + "/rtmp_client" : o.client;
    rtsim::Service svc(client);
    if (!svc.started())
        die(svc.error());
    if (!peer.wait_cmd(RTMP_CMD_READY, 1, 10s))
        die("the service did not announce readiness");
    const std::string proc = "/proc/" + std::to_string(svc.pid());
    peer.clear();

    std::fprintf(out, "soak: %ld passes of %s under the simulator, %zu rotating frames\n\n",
                 o.count, client.c_str(), frames.size());
    print_header(out, true);
    std::vector<Sample> samples;
    // Let the server side close the start-up's connections before the
    // first count of descriptors.
    std::this_thread::sleep_for(50ms);
    const auto t0 = rtsim::Clock::now();
    samples.push_back(sample(proc, 0, t0, false));
    print_row(out, csv, samples.back());

    long errors = 0;
    for (long p = 1; p <= o.count; p++) {
        const Frame &fr = frames[size_t(p) % frames.size()];
        mem.write_plane(fr.plane.data());
        std::vector<uint8_t> reply;
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT, &reply) != 0)
            die("pass " + std::to_string(p) + ": the scan request failed");
        if (reply != std::vector<uint8_t>(RTMP_MSG_SIZE, 0))
            errors++;
        if (!peer.wait_cmd(RTMP_CMD_SCAN_DONE, 1, 30s))
            die("pass " + std::to_string(p) + ": no completion notice");
        // A pass's records all come before its notice, so none of the next
        // pass can be among them: that pass begins only with our next request.
        std::string why;
        if (!texts_match(peer.records(), fr, true, why)) {
            if (errors++ < 10)
                std::fprintf(stderr, "rtmp_soak: pass %ld: %s\n", p, why.c_str());
        }
        peer.clear();
        if (!svc.running())
            die("the service ended at pass " + std::to_string(p));
        if (sample_now(p, o)) {
            samples.push_back(sample(proc, p, t0, false, samples.back().fds));
            print_row(out, csv, samples.back());
        }
    }
    // Two more looks of the loop: nothing else may arrive.
    std::this_thread::sleep_for(1200ms);
    if (peer.count() != 0) {
        std::fprintf(stderr, "rtmp_soak: %zu records after the last pass\n", peer.count());
        errors++;
    }
    long recv = 0, scans = 0;
    for (const std::string &l : svc.lines()) {
        recv += l == "Rtmp client recieve cmd = 4.";
        scans += l == "zbar_scan_image n = 5, img_h = 1080.";
    }
    std::fprintf(out, "\nservice log: %ld request lines, %ld scan lines of 5 symbols\n", recv,
                 scans);
    if (recv != o.count || scans != o.count)
        errors++;
    return verdict(out, samples, 100, errors, "passes", "pass", true);
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);

    // The table goes to what standard output is now; the service's own lines
    // (in-process) are sent away from it below.
    FILE *out = fdopen(::dup(STDOUT_FILENO), "w");
    if (!out)
        die("cannot duplicate standard output");
    FILE *csv = nullptr;
    if (!o.csv.empty()) {
        csv = std::fopen(o.csv.c_str(), "we");
        if (!csv)
            die("cannot write " + o.csv + ": " + std::strerror(errno));
        std::fprintf(csv, "%s,rss_kib,anon_kib,heap_kib,fds,seconds\n",
                     o.service ? "passes" : "scans");
    }
    unsigned major = 0, minor = 0, patch = 0;
    zbar::zbar_version(&major, &minor, &patch);
    std::fprintf(out, "zbar %u.%u.%u; ", major, minor, patch);

    int rc = o.service ? soak_service(o, out, csv) : soak_scans(o, out, csv);
    if (csv)
        std::fclose(csv);
    std::fclose(out);
    return rc;
}
