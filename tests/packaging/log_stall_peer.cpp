// log_stall_peer: the real-time side and a log reader that stalls, around
// the real rtmp_client run by its supervisor, for the tests of the log path
// and for the soak (scripts/soak --log-stall).
//
// It serves as the peer in $AMBAIPC_DIR with a frame holding one QR code of a
// long text (so that the log fills fast), reads the supervisor's log from a
// FIFO it creates (the supervisor's DEST), asks for a scan every --every-ms,
// and stops reading the log for a while: until --stall-passes passes have
// been served without it (--stall-after-passes after the start), or
// --stall-s seconds in the middle of every --period-s seconds (the soak). --never-resume
// stops reading for good. Meanwhile every pass must bring the frame's text
// and then command 5. When the scans are done it prints "scans done" and,
// unless it started the supervisor itself (--start), waits for the log's
// end (the supervisor stopped by someone else); then it checks the log:
//
// - joined at their "+ " marks, the lines are the service's exact lines or
//   the supervisor's, and no continuation stands without its line;
// - every stall that dropped lines is followed by one dropped-lines line,
//   with the service's lines before and after it;
// - the lines logged and the lines the supervisor counted as dropped add up
//   to what the service wrote.
//
// With --pidfile (the supervisor's), the supervisor's anonymous memory is
// sampled: it must stay within --anon-slack-kib of its value after the
// first pass. Exit status 0 when every check holds, 1 otherwise.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "fixtures.h"
#include "rtsim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string fifo;
    std::string pidfile;
    std::string start; // the supervisor to start with the FIFO as DEST
    int passes = 40;
    double duration_s = 0; // soak: scan for this long instead
    int every_ms = 100;
    int stall_after = 4;
    int stall_passes = 12;
    bool never_resume = false;
    double stall_s = 0, period_s = 0; // soak
    int text_bytes = 1500;
    long anon_slack_kib = 128;
    std::string log_out; // a copy of the log as read
};

int fail(const std::string &why) {
    std::fprintf(stderr, "log_stall_peer: %s\n", why.c_str());
    return 1;
}

// The log reader: everything read from the FIFO, unless stalled.
struct Reader {
    int fd = -1;
    std::atomic<bool> stalled{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> ended{false}; // the writer closed its end
    std::mutex mu;
    std::string data;
    std::thread th;

    int open_fifo(const std::string &path) {
        if (mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST)
            return -1;
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        // The smallest pipe, so that a stall fills it within a pass or two.
        fcntl(fd, F_SETPIPE_SZ, 4096);
        th = std::thread([this] { run(); });
        return 0;
    }
    void run() {
        char buf[65536];
        while (!quit) {
            if (stalled) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> l(mu);
                data.append(buf, size_t(n));
            } else if (n == 0) {
                ended = true; // a writer came and went; another may come
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    std::string snapshot() {
        std::lock_guard<std::mutex> l(mu);
        return data;
    }
    void stop() {
        quit = true;
        if (th.joinable())
            th.join();
        if (fd >= 0)
            close(fd);
    }
};

long anon_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

pid_t read_pid(const std::string &path) {
    std::ifstream f(path);
    long pid = 0;
    f >> pid;
    return pid_t(pid);
}

// The pass records since the last notice: the frame's text, then command 5.
struct PassCheck {
    std::string text;
    size_t seen = 0; // records checked so far
    long passes = 0, bad = 0;
    void check(const std::vector<rtsim::Record> &recs) {
        for (; seen < recs.size(); seen++) {
            const rtsim::Record &r = recs[seen];
            if (r.cmd() != RTMP_CMD_SCAN_DONE)
                continue;
            passes++;
            bool ok = seen >= 1 && recs[seen - 1].text() == text && recs[seen - 1].cmd() == 0 &&
                      (seen < 2 || recs[seen - 2].cmd() == RTMP_CMD_SCAN_DONE ||
                       recs[seen - 2].cmd() == RTMP_CMD_READY);
            if (!ok && bad++ < 5)
                std::fprintf(stderr, "log_stall_peer: pass %ld does not bring its text alone\n",
                             passes);
        }
    }
};

// Sends scan requests every o.every_ms, stalling the reader as asked, until
// the passes or the duration are done. Returns the stalls that were made, or
// -1 when the service stopped serving.
int scan_loop(const Options &o, rtsim::Peer &peer, Reader &rd, PassCheck &pc, pid_t sup,
              long &anon_base, long &anon_max) {
    const auto t0 = Clock::now();
    long stall_from = -1, passes_then = -1;
    int stalls = 0;
    auto progress_at = t0;
    for (auto next = t0;; next += std::chrono::milliseconds(o.every_ms)) {
        std::this_thread::sleep_until(next);
        pc.check(peer.records());
        if (pc.passes != passes_then) {
            passes_then = pc.passes;
            progress_at = Clock::now();
        } else if (Clock::now() - progress_at > rtsim::scaled(60s)) {
            std::fprintf(stderr, "log_stall_peer: no pass for 60 s after pass %ld%s\n", pc.passes,
                         rd.stalled ? ", the log stalled" : "");
            return -1;
        }
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (o.duration_s > 0 ? t >= o.duration_s : pc.passes >= o.passes)
            break;
        if (sup > 0 && pc.passes >= 1) {
            long a = anon_kib(sup);
            if (anon_base < 0)
                anon_base = a;
            anon_max = std::max(anon_max, a);
        }
        bool stall;
        if (o.period_s > 0)
            stall = std::fmod(t, o.period_s) >= o.period_s / 2 &&
                    std::fmod(t, o.period_s) < o.period_s / 2 + o.stall_s;
        else if (stall_from < 0)
            stall = pc.passes >= o.stall_after;
        else
            stall = o.never_resume || pc.passes < stall_from + o.stall_passes;
        if (stall && !rd.stalled) {
            stall_from = pc.passes;
            stalls++;
            std::printf("stall %d from pass %ld\n", stalls, pc.passes);
        } else if (!stall && rd.stalled) {
            std::printf("reading again at pass %ld\n", pc.passes);
        }
        std::fflush(stdout);
        rd.stalled = stall;
        if (rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) != 0)
            std::fprintf(stderr, "log_stall_peer: a scan request failed\n");
    }
    return stalls;
}

} // namespace

int check_log(const std::string &log, const std::string &text, long passes, int stalls,
              bool stalled_at_end);

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"the real-time side and a stalling log reader around rtmp_supervise"};
    app.add_option("--fifo", o.fifo, "the log FIFO to create and read")->required();
    app.add_option("--pidfile", o.pidfile, "the supervisor's pid file: sample its memory");
    app.add_option("--start", o.start, "start this supervisor with the FIFO as its log");
    app.add_option("--passes", o.passes, "passes to serve (default 40)");
    app.add_option("--duration", o.duration_s, "or scan for this many seconds");
    app.add_option("--every-ms", o.every_ms, "a scan request every so many ms (default 100)");
    app.add_option("--stall-after-passes", o.stall_after, "stall the log after so many passes");
    app.add_option("--stall-passes", o.stall_passes, "for so many passes (default 12)");
    app.add_flag("--never-resume", o.never_resume, "never read the log again");
    app.add_option("--stall-s", o.stall_s, "soak: stall this many seconds ...");
    app.add_option("--period-s", o.period_s, "... at the end of every period of this many");
    app.add_option("--text-bytes", o.text_bytes, "length of the QR code's text (default 1500)");
    app.add_option("--anon-slack-kib", o.anon_slack_kib, "allowed growth of the supervisor");
    app.add_option("--log-out", o.log_out, "keep a copy of the log as read in this file");
    CLI11_PARSE(app, argc, argv);
    signal(SIGPIPE, SIG_IGN);

    const char *dir = getenv("AMBAIPC_DIR");
    if (dir == nullptr)
        return fail("AMBAIPC_DIR is not set");
    std::string text;
    for (int i = 0; text.size() < size_t(o.text_bytes); i++)
        text += "log-stall-" + std::to_string(i) + " ";
    text.resize(size_t(o.text_bytes));
    fixtures::Plane plane = fixtures::blank_plane();
    if (!fixtures::draw_qr(plane, 40, 40, text))
        return fail("the text does not fit a QR code");

    rtsim::Peer peer;
    rtsim::PhysMem mem(dir, 0x10000000);
    if (!peer.registered() || !mem.ok())
        return fail("cannot serve as the peer: " + mem.error());
    mem.write_plane(plane.data());
    Reader rd;
    if (rd.open_fifo(o.fifo) < 0)
        return fail("cannot read " + o.fifo + ": " + std::strerror(errno));
    std::unique_ptr<rtsim::Service> sup;
    if (!o.start.empty())
        sup = std::make_unique<rtsim::Service>(o.start, std::vector<std::string>{o.fifo});
    std::printf("serving\n");
    std::fflush(stdout);
    if (!peer.wait_cmd(RTMP_CMD_READY, 1, rtsim::scaled(60s)))
        return fail("the service did not announce readiness");

    PassCheck pc;
    pc.text = text.substr(0, 1023);
    pid_t sup_pid = sup ? sup->pid() : o.pidfile.empty() ? 0 : read_pid(o.pidfile);
    long anon_base = -1, anon_max = -1;
    int stalls = scan_loop(o, peer, rd, pc, sup_pid, anon_base, anon_max);
    if (stalls < 0) {
        if (sup) {
            sup->kill_now(SIGTERM); // the supervisor ends the service
            sup->wait_exit(rtsim::scaled(30s));
        }
        rd.stop();
        return 1;
    }
    // Every request sent is served within a look of the loop, so once no
    // pass has come for a while none is pending; then one more request must
    // bring one more pass.
    auto done_count = [](const std::vector<rtsim::Record> &r) {
        long n = 0;
        for (const rtsim::Record &x : r)
            n += x.cmd() == RTMP_CMD_SCAN_DONE;
        return n;
    };
    for (long before = -1; before != done_count(peer.records());) {
        before = done_count(peer.records());
        std::this_thread::sleep_for(rtsim::scaled(2000ms));
    }
    long want = done_count(peer.records()) + 1;
    rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT);
    peer.wait_for([&](const std::vector<rtsim::Record> &r) { return done_count(r) >= want; },
                  rtsim::scaled(60s));
    std::this_thread::sleep_for(1200ms);
    pc.check(peer.records());
    std::printf("scans done: %ld passes, %ld wrong, %d stalls\n", pc.passes, pc.bad, stalls);
    std::fflush(stdout);

    int status = pc.bad == 0 && pc.passes >= want ? 0 : 1;
    if (pc.passes < want)
        fail("the last request was not served");
    if (sup_pid > 0) {
        std::printf("supervisor anonymous memory: %ld KiB after the first pass, at most %ld KiB\n",
                    anon_base, anon_max);
        if (anon_base < 0 || anon_max - anon_base > o.anon_slack_kib)
            status = fail("the supervisor's memory grew past its bound");
    }
    // Read again before the stop: a supervisor stopped while its log stalls
    // gives the log a few seconds and then ends, losing what it could not
    // write.
    rd.stalled = o.never_resume;
    if (sup) {
        sup->kill_now(SIGTERM);
        sup->wait_exit(rtsim::scaled(30s));
    }
    if (o.never_resume) {
        rd.stop();
        return status;
    }
    // Until the supervisor has gone and the log is complete.
    for (auto until = Clock::now() + rtsim::scaled(120s); !rd.ended && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    rd.stop();
    if (!o.log_out.empty())
        std::ofstream(o.log_out, std::ios::binary) << rd.data;
    if (check_log(rd.data, pc.text.size() == text.size() ? text : text, pc.passes, stalls, false))
        status = 1;
    return status;
}

// The log as the supervisor wrote it, checked as the head of this file says.
int check_log(const std::string &log, const std::string &text, long passes, int stalls,
              bool /*stalled_at_end*/) {
    const std::vector<std::string> start = {"Rtmp Client Start ......", "yuv_addr:268435456",
                                            "rtmp_var_init status = 0, result = 10000000."};
    const std::vector<std::string> pass = {
        "Rtmp client recieve cmd = 4.", "zbar_scan_image n = 1, img_h = 1080.",
        "decoded QR-Code symbol \"" + text + "\"", "rtm_data.msg:" + text.substr(0, 1023)};
    const std::regex dropped_re("rtmp_supervise: the log took no more lines for a while: "
                                "([0-9]+) lines? of rtmp_client dropped from .* to .*");
    struct Line {
        std::string s;
        bool own;
    };
    std::vector<Line> lines;
    int orphans = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        std::string piece = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? log.size() : nl + 1;
        if (piece.rfind("+ ", 0) == 0) {
            if (lines.empty() || lines.back().own)
                orphans++;
            else
                lines.back().s += piece.substr(2);
            continue;
        }
        bool own = piece.rfind("rtmp_supervise: ", 0) == 0 || piece.rfind("rtmp_client ", 0) == 0;
        lines.push_back({piece, own});
    }
    long got = 0, other = 0, dropped = 0, notices = 0;
    long pass_lines_before = 0, pass_lines_after = 0; // around the notices
    for (const Line &l : lines) {
        std::smatch m;
        if (l.own && std::regex_match(l.s, m, dropped_re)) {
            dropped += std::stol(m[1]);
            notices++;
            pass_lines_after = 0;
        } else if (std::find(pass.begin(), pass.end(), l.s) != pass.end()) {
            got++;
            (notices == 0 ? pass_lines_before : pass_lines_after)++;
        } else if (std::find(start.begin(), start.end(), l.s) != start.end()) {
            got++;
        } else if (!l.own) {
            if (other++ < 5)
                std::fprintf(stderr, "log_stall_peer: a line that is not the service's: %.80s\n",
                             l.s.c_str());
        }
    }
    const long want = long(start.size() + pass.size() * size_t(passes));
    std::printf("log: %zu lines, %ld of the service's (it wrote %ld), %ld dropped in %ld "
                "dropped-lines lines, %d stalls, %d orphan pieces\n",
                lines.size(), got, want, dropped, notices, stalls, orphans);
    const std::string end = "rtmp_client killed by signal 15 (Terminated)";
    int bad = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "log_stall_peer: %s\n", what);
            bad++;
        }
    };
    expect(orphans == 0, "a continuation piece without its line");
    expect(other == 0, "lines in the log that the service did not write");
    expect(got <= want && got + dropped == want, "logged and dropped lines do not add up");
    expect(notices <= stalls && (dropped == 0 || notices >= 1), "dropped lines, no line saying so");
    expect(notices == 0 || (pass_lines_before > 0 && pass_lines_after > 0),
           "no scan lines before or after the dropped-lines line");
    expect(!lines.empty() && lines.back().s == end, "the log does not end with the end line");
    return bad;
}
