// The rtsim command end to end: it starts the real rtmp_client built beside
// it, puts pictures in front of it and prints what comes back, in zbarimg's
// conventions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "rtsim.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class RtsimCli : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    std::string file(const std::string &name) const { return dir.path() + "/" + name; }

    // Runs rtsim with these arguments to its end; its exit status.
    int run(const std::vector<std::string> &args) {
        proc = std::make_unique<rtsim::Service>(rtsim(), args);
        if (!proc->started())
            return -1000;
        return proc->wait_exit(120s);
    }
    static std::string rtsim() { return rtsim::Service::self_dir() + "/rtsim"; }

    std::string dump() const {
        std::string s;
        for (const auto &l : proc->lines())
            s += "  " + l + "\n";
        for (const auto &l : proc->err_lines())
            s += "  (stderr) " + l + "\n";
        return s;
    }

    std::string save(const fixtures::Plane &p, const std::string &name) {
        const std::string path = file(name);
        EXPECT_TRUE(stbi_write_png(path.c_str(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, 1, p.data(),
                                   RTMP_YUV_WIDTH));
        return path;
    }

    // A grey PNG of a whole frame with a QR code holding `text`.
    std::string qr_png(const std::string &name, const std::string &text, int module = 4) {
        fixtures::Plane p = fixtures::blank_plane();
        EXPECT_TRUE(fixtures::draw_qr(p, 600, 100, text, module));
        return save(p, name);
    }

    std::string blank_pgm(const std::string &name) {
        const std::string path = file(name);
        EXPECT_TRUE(fixtures::save_pgm(fixtures::blank_plane(), path));
        return path;
    }

    std::vector<std::string> err_lines_without_summary() const {
        std::vector<std::string> v;
        for (const auto &l : proc->err_lines())
            if (l.compare(0, 8, "scanned ") != 0 && !l.empty() && l.compare(0, 8, "WARNING:") != 0)
                v.push_back(l);
        return v;
    }

    // The test's pictures, and the $AMBAIPC_DIR that start and scan --attach
    // share; run and plain scan make private directories of their own.
    rtsim::RendezvousDir dir;
    std::unique_ptr<rtsim::Service> proc;
};

TEST_F(RtsimCli, RunDrivesTheServiceThroughReadinessAndScans) {
    ASSERT_EQ(run({"run", "-n", "3"}), 0) << dump();
    EXPECT_EQ(proc->lines(),
              (std::vector<std::string>{"query QUERY_FRAME (cmd 1), answered yuv_addr 0x10000000",
                                        "notice READY (cmd 2)", "notice SCAN_DONE (cmd 5)",
                                        "notice SCAN_DONE (cmd 5)", "notice SCAN_DONE (cmd 5)"}))
        << dump();
    // The same without the word run.
    ASSERT_EQ(run({"-n", "0"}), 0) << dump();
    EXPECT_EQ(proc->lines().size(), 2u) << dump();
}

// zbarimg's lines and summary, whichever options shape them; the type is
// the one the service logged for each symbol.
TEST_F(RtsimCli, ScanPrintsTypeAndTextAsZbarimgDoes) {
    fixtures::Plane p = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "A\nB\x1b"));
    ASSERT_TRUE(fixtures::draw_linear(p, 900, 600, fixtures::Linear::EAN13, "400638133393"));
    const std::string two = save(p, "two.png");
    const std::string hello = qr_png("hello.png", "HELLO");
    const std::string blank = blank_pgm("blank.pgm");

    struct Case {
        std::vector<std::string> opts;
        std::vector<std::string> images;
        int status;
        std::vector<std::string> out;
        std::vector<std::string> err; // empty: no summary (-q)
    } cases[] = {
        {{},
         {hello, two},
         0,
         // Not a terminal: the text's bytes, its lines as lines.
         {"QR-Code:HELLO", "EAN-13:4006381333931", "QR-Code:A", "B\x1b"},
         {"scanned 3 barcode symbols from 2 images in ", ""}},
        {{"-q"}, {hello, blank}, 4, {"QR-Code:HELLO"}, {}},
        {{"--raw", "-q"}, {hello}, 0, {"HELLO"}, {}},
        {{"-H", "--quiet"}, {hello}, 0, {hello + ": QR-Code:HELLO"}, {}},
        {{"-j", "1"},
         {blank, hello},
         4,
         {"QR-Code:HELLO"},
         {"scanned 1 barcode symbols from 2 images in ", "",
          "WARNING: barcode data was not detected in some image(s)", ""}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), c.images.begin(), c.images.end());
        ASSERT_EQ(run(args), c.status) << dump();
        auto out = proc->lines();
        // The library lists the symbols of one image in its own order.
        if (c.images.size() == 2 && c.images[1] == two && out.size() == 4 && out[1] != c.out[1])
            std::rotate(out.begin() + 1, out.begin() + 3, out.end());
        EXPECT_EQ(out, c.out) << dump();
        auto err = proc->err_lines();
        ASSERT_EQ(err.size(), c.err.size()) << dump();
        for (size_t i = 0; i < err.size(); ++i)
            EXPECT_EQ(err[i].compare(0, c.err[i].size(), c.err[i]), 0) << dump();
    }
}

// zbarimg's settings that turn symbologies off leave the service decoding
// all of them (-v says so and names what is left out) and narrow what is
// printed; -1 keeps the first symbol of each picture, as zbarimg does.
TEST_F(RtsimCli, SettingsNarrowWhatIsPrintedNotWhatIsDecoded) {
    fixtures::Plane p = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "QR"));
    ASSERT_TRUE(fixtures::draw_linear(p, 900, 600, fixtures::Linear::EAN13, "400638133393"));
    const std::string two = save(p, "two.png");
    ASSERT_EQ(run({"scan", "-q", "-v", "-Sdisable", "--set=qrcode.enable", two}), 0) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:QR"}) << dump();
    std::string err;
    for (const auto &l : proc->err_lines())
        err += l + "\n";
    EXPECT_NE(err.find("rtsim: the service decodes every symbology as the camera does; the -S "
                       "settings leave QR-Code printed"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": not printed (-S): EAN-13:4006381333931"), std::string::npos) << err;

    ASSERT_EQ(run({"scan", "-q", "-Sean13.disable", "-Sqrcode.disable", two}), 4) << dump();
    EXPECT_TRUE(proc->lines().empty()) << dump();

    ASSERT_EQ(run({"scan", "-q", "--nodbus", "-1", two, two}), 0) << dump();
    ASSERT_EQ(proc->lines().size(), 2u) << dump();
    EXPECT_EQ(proc->lines()[0], proc->lines()[1]);
}

// One object per image, every image included, texts valid JSON whatever
// their bytes, and a text the service cut to fit its record says so.
TEST_F(RtsimCli, JsonHasOneObjectPerImageAndSaysWhatWasCut) {
    const std::string q = qr_png("q\"1.png", "say \"hi\" \xff");
    const std::string blank = blank_pgm("blank.pgm");
    const std::string missing = file("nope.png");
    const std::string long_text = fixtures::ascii_text(1500, 7);
    const std::string cut = qr_png("long.png", long_text, 3);
    ASSERT_EQ(run({"scan", "--json", "-q", q, blank, missing, cut}), 1) << dump();
    auto lines = proc->lines();
    ASSERT_EQ(lines.size(), 4u) << dump();
    std::vector<json> j;
    for (const auto &l : lines) {
        j.push_back(json::parse(l, nullptr, false));
        ASSERT_FALSE(j.back().is_discarded()) << l;
    }
    EXPECT_EQ(lines[0].compare(0, 10, "{\"image\":\""), 0) << "image comes first";
    EXPECT_EQ(j[0]["image"], q);
    ASSERT_EQ(j[0]["results"].size(), 1u);
    EXPECT_EQ(j[0]["results"][0]["type"], "QR-Code");
    // zbar takes the 8-bit byte as ISO 8859-1 and relays it as UTF-8.
    EXPECT_EQ(j[0]["results"][0]["text"], "say \"hi\" \xc3\xbf");
    EXPECT_EQ(j[0]["results"][0]["bytes"], 11);
    EXPECT_EQ(j[0]["results"][0]["truncated"], false);
    EXPECT_TRUE(j[0]["ms"].is_number());
    // A picture of the frame's own size goes in as it is: nothing fitted.
    EXPECT_EQ(j[0]["fitting"], "none");

    EXPECT_EQ(j[1], (json{{"image", blank},
                          {"results", json::array()},
                          {"ms", j[1]["ms"]},
                          {"fitting", "none"}}));
    EXPECT_EQ(j[2],
              (json{{"image", missing}, {"error", "cannot open: No such file or directory"}}));

    ASSERT_EQ(j[3]["results"].size(), 1u) << dump();
    const json &r = j[3]["results"][0];
    EXPECT_EQ(r["truncated"], true);
    EXPECT_LT(r["bytes"].get<size_t>(), long_text.size());
    EXPECT_EQ(long_text.compare(0, r["bytes"].get<size_t>(), r["text"].get<std::string>()), 0);

    // Plain output says so on stderr.
    ASSERT_EQ(run({"scan", "-q", cut}), 0) << dump();
    auto err = proc->err_lines();
    ASSERT_EQ(err.size(), 1u) << dump();
    EXPECT_NE(err[0].find(": the service cut a QR-Code text to "), std::string::npos) << err[0];
}

// Usage errors are 2, unreadable pictures 1 (the others still scanned),
// help and version 0; a FIFO is refused without being opened.
TEST_F(RtsimCli, ExitStatusesAndOddArguments) {
    const std::string hello = qr_png("hello.png", "HELLO");
    ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // in the first stderr line
    } cases[] = {
        {{"scan"}, 2, "IMAGE is required"},
        {{"scan", "--border=grey", hello}, 2, "--border"},
        {{"scan", "--bogus", hello}, 2, "--bogus"},
        {{"scan", "-j", "0", hello}, 2, "-j"},
        // More services than the memory can hold: refused with the figures.
        {{"scan", "-j", "100000", hello}, 2, "-j 100000 needs about 3200000 MiB"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"send"}, 2, "CMD is required"},
        {{"scan", "-q", file("fifo.png"), hello}, 1, file("fifo.png") + ": not a regular file"},
        {{"scan", "-q", file("nope.png")}, 1, "nope.png: cannot open: No such file"},
        {{"scan", "-Sx-density=2", hello}, 2, "-Sx-density=2: the camera cannot have this setting"},
        {{"scan", "--set", "frobnicate", hello}, 2, "-Sfrobnicate: not a setting zbar knows"},
        {{"scan", "--xml", "--json", hello}, 2, "excludes"},
        {{"scan", "--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.args[0] << dump();
        auto err = proc->err_lines();
        if (c.err.empty()) {
            EXPECT_TRUE(err.empty()) << dump();
            EXPECT_FALSE(proc->lines().empty());
        } else {
            ASSERT_FALSE(err.empty()) << dump();
            EXPECT_NE(err[0].find(c.err), std::string::npos) << err[0];
        }
    }
    // The readable image beside the FIFO was scanned; GNU long options take '='.
    ASSERT_EQ(run({"scan", "-q", "--border=0", "--jobs=2", file("fifo.png"), hello}), 1) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:HELLO"});
    ASSERT_EQ(run({"scan", "--help"}), 0);
    std::string help;
    for (const auto &l : proc->lines())
        help += l + "\n";
    EXPECT_NE(help.find("Exit status: 0 every image gave a symbol, 4 some gave none"),
              std::string::npos)
        << help;
}

// Several services at once print exactly what one prints, in the order of
// the arguments.
TEST_F(RtsimCli, ParallelScanKeepsTheOrderOfTheArguments) {
    std::vector<std::string> images;
    std::vector<std::string> want;
    for (int i = 0; i < 7; ++i) {
        if (i == 3) {
            images.push_back(blank_pgm("blank.pgm"));
            continue;
        }
        if (i == 5) {
            images.push_back(file("missing.png"));
            continue;
        }
        const std::string text = "IMAGE-" + std::to_string(i);
        images.push_back(qr_png("qr" + std::to_string(i) + ".png", text));
        want.push_back("QR-Code:" + text);
    }
    std::vector<std::string> args = {"scan", "-q", "-j", "3"};
    args.insert(args.end(), images.begin(), images.end());
    ASSERT_EQ(run(args), 1) << dump();
    EXPECT_EQ(proc->lines(), want) << dump();
    EXPECT_EQ(err_lines_without_summary(),
              std::vector<std::string>{"rtsim: " + file("missing.png") +
                                       ": cannot open: No such file or directory"});
    args[3] = "1";
    ASSERT_EQ(run(args), 1) << dump();
    EXPECT_EQ(proc->lines(), want) << dump();
}

// A reader that goes away ends rtsim quietly, with SIGPIPE's status, long
// before the twenty pictures would be through.
TEST_F(RtsimCli, ClosedStandardOutputEndsTheScanQuietly) {
    const std::string hello = qr_png("hello.png", "HELLO");
    // Under the cross test the shell cannot run an ARM binary itself.
    const char *wrapper = std::getenv("RTSIM_EXEC_WRAPPER");
    std::string cmd = std::string(wrapper ? wrapper : "") + " '" + rtsim() + "' scan -q -j 1";
    for (int i = 0; i < 20; ++i)
        cmd += " '" + hello + "'";
    cmd += " 2>'" + file("err.txt") + "' | head -1; echo \"status ${PIPESTATUS[0]}\"";
    proc = std::make_unique<rtsim::Service>("/bin/bash", std::vector<std::string>{"-c", cmd});
    ASSERT_TRUE(proc->started());
    ASSERT_EQ(proc->wait_exit(120s), 0) << dump();
    EXPECT_EQ(proc->lines(), (std::vector<std::string>{"QR-Code:HELLO", "status 141"}));
    std::ifstream err(file("err.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}), "");
}

int read_pid(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    int pid = 0;
    if (f) {
        if (std::fscanf(f, "%d", &pid) != 1)
            pid = 0;
        std::fclose(f);
    }
    return pid;
}

std::string proc_status(int pid, const std::string &key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return line.substr(key.size() + 1);
    return "";
}

// Kills the service start left running, whatever the test did.
struct Started {
    int pid = 0;
    ~Started() {
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
};

// A service kept running between scans, the way --attach is documented: it
// starts quietly, with nothing of rtsim's signal mask, so the documented
// kill stops it; the frame address it was given is recorded, and an attach
// naming another is refused instead of scanning a stale frame.
TEST_F(RtsimCli, StartThenScanAttachedUsesTheRunningService) {
    ASSERT_EQ(run({"start", "--addr", "20000000"}), 0) << dump();
    Started svc{read_pid(file("rtmp_client.pid"))};
    ASSERT_GT(svc.pid, 0);
    EXPECT_TRUE(proc->err_lines().empty()) << dump();
    EXPECT_EQ(proc_status(svc.pid, "SigBlk"), "\t0000000000000000");
    // None of the signals rtsim blocks or ignores is ignored in the service
    // (SIGPIPE the service ignores itself, so that a lost log reader cannot
    // end it).
    const unsigned long ignored = std::stoul(proc_status(svc.pid, "SigIgn"), nullptr, 16);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        EXPECT_EQ(ignored & (1ul << (sig - 1)), 0u) << sig;
    std::ifstream addr(file("rtmp_client.addr"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(addr), {}), "20000000\n");

    const std::string hello = qr_png("hello.png", "HELLO");
    const std::string other = qr_png("other.png", "OTHER");
    ASSERT_EQ(run({"scan", "-q", "--attach", hello}), 0) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:HELLO"});
    ASSERT_EQ(run({"scan", "-q", "--attach", "--addr", "10000000", other}), 1) << dump();
    EXPECT_TRUE(proc->lines().empty()) << dump();
    ASSERT_EQ(run({"scan", "-q", "--attach", "--addr", "20000000", other}), 0) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:OTHER"});

    ASSERT_EQ(::kill(svc.pid, SIGTERM), 0);
    // Not our child: it is gone (or a zombie of its new parent) once it ended.
    for (int i = 0; i < 2000 && ::kill(svc.pid, 0) == 0 &&
                    proc_status(svc.pid, "State").find('Z') == std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(::kill(svc.pid, 0) != 0 ||
                proc_status(svc.pid, "State").find('Z') != std::string::npos);
    svc.pid = 0;
}

// An attach interrupted while the service scans its picture leaves nothing
// for the next one: that one prints its own picture's texts and no other.
TEST_F(RtsimCli, InterruptedAttachLeavesTheNextOneClean) {
    ASSERT_EQ(run({"start"}), 0) << dump();
    Started svc{read_pid(file("rtmp_client.pid"))};
    ASSERT_GT(svc.pid, 0);
    fixtures::Plane many = fixtures::blank_plane();
    fixtures::draw_mixed(many);
    const std::string busy = save(many, "many.png");
    const std::string hello = qr_png("hello.png", "HELLO");
    const std::string log = file("rtmp_client.log");
    auto scans_logged = [&log]() {
        std::ifstream f(log);
        std::string line;
        size_t n = 0;
        while (std::getline(f, line))
            n += line.compare(0, 20, "zbar_scan_image n = ") == 0;
        return n;
    };
    for (int round = 0; round < 3; ++round) {
        const size_t before = scans_logged();
        rtsim::Service first(rtsim(), {"scan", "-q", "--attach", busy});
        ASSERT_TRUE(first.started());
        // Interrupt it once the service has taken its request and scanned.
        for (int i = 0; i < 6000 && scans_logged() == before && first.running(); ++i)
            std::this_thread::sleep_for(5ms);
        first.kill_now(SIGINT);
        first.wait_exit(60s);
        ASSERT_EQ(run({"scan", "-q", "--attach", hello}), 0) << dump();
        EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:HELLO"}) << "round " << round;
    }
}

// Whether every thread of pid is stopped: SIGSTOP takes hold of each thread
// only as it next enters the kernel, after kill() has returned.
bool all_stopped(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(tasks.c_str());
    if (!d)
        return false;
    bool all = true, any = false;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        const size_t paren = stat.rfind(')');
        any = true;
        all = all && paren != std::string::npos && paren + 2 < stat.size() &&
              (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
    }
    ::closedir(d);
    return any && all;
}

// A request whose sender gave up (the service was stopped past the call's
// time-out) is still served when the service resumes, and that late pass
// reaches whoever is the real-time side by then. Each round builds the case
// step by step rather than waiting for it to happen: the late pass is held
// (the service stopped again from inside its first result's call) until the
// next rtsim is the peer and has written its picture, then let go. That
// rtsim must print its own picture's text and nothing of the late pass's,
// with the service's log to tell the passes apart and, in the last rounds,
// without it (a service started by hand).
TEST_F(RtsimCli, LatePassOfAnEarlierRequestIsNeverTakenForTheNextPicture) {
    ASSERT_EQ(run({"start"}), 0) << dump();
    Started svc{read_pid(file("rtmp_client.pid"))};
    ASSERT_GT(svc.pid, 0);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{svc.pid};
    fixtures::Plane many = fixtures::blank_plane();
    const size_t late_symbols = fixtures::draw_mixed(many).size();
    ASSERT_GE(late_symbols, 4u);
    const std::string peer_socket = file("1000000f.1");
    struct stat st;

    for (int round = 0; round < 4; ++round) {
        if (round == 2) {
            ASSERT_EQ(::unlink(file("rtmp_client.log").c_str()), 0);
        }
        const std::string text = "OWN-" + std::to_string(round);
        fixtures::Plane own_plane = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(own_plane, 600, 100, text));
        const std::string own = save(own_plane, "own" + std::to_string(round) + ".png");
        {
            rtsim::PhysMem mem(dir.path(), 0x10000000);
            ASSERT_TRUE(mem.ok()) << mem.error();
            mem.write_plane(many.data());
            std::mutex mu;
            std::condition_variable cv;
            bool held = false;
            rtsim::Peer late;
            ASSERT_TRUE(late.registered());
            late.on_record([&](const rtsim::Record &r) {
                std::lock_guard<std::mutex> lk(mu);
                if (r.cmd() == 0 && !held) {
                    ::kill(svc.pid, SIGSTOP); // mid-pass, waiting for this call's answer
                    held = true;
                    cv.notify_all();
                }
            });
            // The request times out while the service is stopped...
            ASSERT_EQ(::kill(svc.pid, SIGSTOP), 0);
            for (int i = 0; i < 60000 && !all_stopped(svc.pid); ++i)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(all_stopped(svc.pid));
            EXPECT_NE(rtsim::send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT), 0);
            // ... and is served once it resumes, until its first result.
            ASSERT_EQ(::kill(svc.pid, SIGCONT), 0);
            std::unique_lock<std::mutex> lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, rtsim::scaled(60s), [&] { return held; }));
        } // the test's peer leaves; the late pass waits, stopped, for the next one
        rtsim::Service next(rtsim(), {"scan", "-q", "--attach", own});
        ASSERT_TRUE(next.started());
        // Let the late pass go once the next rtsim serves and its picture is
        // in the frame: it sends its request right after.
        rtsim::PhysMem mem(dir.path(), 0x10000000);
        ASSERT_TRUE(mem.ok()) << mem.error();
        for (int i = 0; i < 60000 && next.running() &&
                        (::stat(peer_socket.c_str(), &st) != 0 ||
                         std::memcmp(mem.window(), own_plane.data(), own_plane.size()) != 0);
             ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(::kill(svc.pid, SIGCONT), 0);
        ASSERT_EQ(next.wait_exit(120s), 0) << "round " << round;
        // Without the log the type the service named is not known.
        const std::string type = round < 2 ? "QR-Code:" : "UNKNOWN:";
        EXPECT_EQ(next.lines(), std::vector<std::string>{type + text}) << "round " << round;
    }
}

// Big-endian words and a PNG chunk (stb does not check the CRC: zero).
std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string png_chunk(const char *type, const std::string &data) {
    return be32(uint32_t(data.size())) + type + data + be32(0);
}

// A 1x1 grey PNG whose image data inflates to 1 GiB of zeros: one literal,
// then matches of 258 bytes at distance 1 (13 bits each in deflate's fixed
// codes), so the file is 6.5 MB.
std::string png_bomb() {
    std::string z = "\x78\x01";
    uint32_t acc = 0;
    int nbits = 0;
    auto put = [&](uint32_t v, int n) { // LSB first
        acc |= v << nbits;
        nbits += n;
        while (nbits >= 8) {
            z += char(acc & 0xff);
            acc >>= 8;
            nbits -= 8;
        }
    };
    auto code = [&](uint32_t c, int n) { // Huffman codes go MSB first
        for (int i = n - 1; i >= 0; --i)
            put((c >> i) & 1, 1);
    };
    const uint64_t total = uint64_t(1) << 30;
    put(1, 1); // the last block
    put(1, 2); // fixed codes
    uint64_t out = 0;
    for (; out < 4; ++out)
        code(0x30, 8); // literal 0
    for (; out + 258 <= total; out += 258) {
        code(0xc5, 8); // length 258
        code(0, 5);    // distance 1
    }
    for (; out < total; ++out)
        code(0x30, 8);
    code(0, 7); // end of block
    if (nbits)
        put(0, 8 - nbits);
    z += be32(uint32_t((total % 65521) << 16 | 1)); // Adler-32 of zeros: b = n, a = 1
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5)) +
           png_chunk("IDAT", z) + be32(0) + "IEND" + std::string("\xae\x42\x60\x82", 4);
}

// A progressive JPEG of 64x64 grey with `scans` scans of one byte each.
std::string jpeg_scans(int scans) {
    std::string j = "\xff\xd8";
    j += std::string("\xff\xc2\x00\x0b\x08\x00\x40\x00\x40\x01\x01\x11\x00", 13);
    const std::string sos("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00\x00", 11);
    for (int i = 0; i < scans; ++i)
        j += sos;
    return j + "\xff\xd9";
}

// Hostile pictures cost rtsim no more than their share: refused with the
// reason before the decoder would do their bidding, or decoded within the
// picture's pixel share of memory; the memory every process rtsim ran
// took stays far below what they asked for (1 GiB, hundreds of MB).
TEST_F(RtsimCli, HostilePicturesAreRefusedOrCostTheirShare) {
    std::vector<uint8_t> row(16000000);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i * 37);
    ASSERT_TRUE(stbi_write_png(file("long.png").c_str(), int(row.size()), 1, 1, row.data(),
                               int(row.size())));
    row = {};
    std::ofstream(file("bomb.png"), std::ios::binary) << png_bomb();
    std::ofstream(file("scans.jpg"), std::ios::binary) << jpeg_scans(20000);
    struct Case {
        std::string name;
        int status;
        std::string err; // empty: decoded, and scanned
    } cases[] = {
        {"bomb.png", 1, "bomb.png: PNG data inflates to more than the 2 bytes its 1x1 pixels need"},
        {"scans.jpg", 1, "scans.jpg: JPEG of more than 500 scans"},
        {"long.png", 4, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run({"scan", "-q", file(c.name)}), c.status) << c.name << dump();
        const auto err = proc->err_lines();
        if (c.err.empty()) {
            EXPECT_TRUE(err.empty()) << dump();
        } else {
            ASSERT_EQ(err.size(), 1u) << dump();
            EXPECT_NE(err[0].find(c.err), std::string::npos) << err[0];
        }
    }
    // The decode time limit, named in the error (the long picture takes far
    // more than a millisecond to read, even on the fastest machine).
    EXPECT_EQ(run({"scan", "-q", "--timeout", "0.001", file("long.png")}), 1) << dump();
    ASSERT_EQ(proc->err_lines().size(), 1u) << dump();
    EXPECT_NE(proc->err_lines()[0].find("long.png: decoding took longer than 0.001 s (--timeout)"),
              std::string::npos)
        << dump();
    struct rusage ru {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 300 * 1024) << "KiB";
}

// The pids of pid's children.
std::vector<int> children_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> v;
    int c;
    while (f >> c)
        v.push_back(c);
    return v;
}

// The first child of rtsim that runs as its decoder, held (stopped) there;
// 0 when none came before rtsim ended. Before its exec the child is still
// part of rtsim's own start of it, and holding it then would hold rtsim.
int catch_decoder(rtsim::Service &proc) {
    const auto until = std::chrono::steady_clock::now() + rtsim::scaled(60s);
    while (std::chrono::steady_clock::now() < until && proc.running()) {
        const auto kids = children_of(proc.pid());
        if (kids.empty() || ::kill(kids[0], SIGSTOP) != 0) {
            std::this_thread::yield();
            continue;
        }
        std::ifstream cmd("/proc/" + std::to_string(kids[0]) + "/cmdline");
        const std::string argv((std::istreambuf_iterator<char>(cmd)),
                               std::istreambuf_iterator<char>());
        if (argv.find(std::string("\0--decode-helper\0", 17)) != std::string::npos)
            return kids[0];
        ::kill(kids[0], SIGCONT);
    }
    return 0;
}

// A signal ends rtsim whatever it decodes: the picture's decoder is held
// (stopped) in the middle of its work, and SIGTERM still ends rtsim with
// SIGTERM's status, the decoder gone with it.
TEST_F(RtsimCli, SignalEndsRtsimInTheMiddleOfADecode) {
    std::vector<uint8_t> noise(3000 * 3000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    ASSERT_TRUE(stbi_write_png(file("big.png").c_str(), 3000, 3000, 1, noise.data(), 3000));
    int decoder = 0;
    for (int attempt = 0; attempt < 20 && decoder == 0; ++attempt) {
        proc = std::make_unique<rtsim::Service>(
            rtsim(), std::vector<std::string>{"scan", "-q", file("big.png")});
        ASSERT_TRUE(proc->started());
        // The decoder is rtsim's first child: caught and held while it works.
        decoder = catch_decoder(*proc);
        if (decoder == 0)
            proc->wait_exit(120s);
    }
    ASSERT_NE(decoder, 0) << "never caught the decoder at work";
    proc->kill_now(SIGTERM);
    EXPECT_EQ(proc->wait_exit(60s), 128 + SIGTERM) << dump();
    EXPECT_EQ(proc->err_lines(), std::vector<std::string>{"rtsim: interrupted"}) << dump();
    EXPECT_NE(::kill(decoder, 0), 0) << "the decoder outlived rtsim";
}

// One decoder serves a batch (here rtsim's own, with -j 1), and every picture whose decoder ended,
// by a crash or by failing, leaves the next picture a fresh one: the killed decoder's picture is
// that picture's error, the failed picture its own, and the picture after both still scans.
TEST_F(RtsimCli, ADecoderThatEndsCostsOnlyItsPicture) {
    std::vector<uint8_t> noise(3000 * 3000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    ASSERT_TRUE(stbi_write_png(file("big.png").c_str(), 3000, 3000, 1, noise.data(), 3000));
    std::ofstream(file("bomb.png"), std::ios::binary) << png_bomb();
    const std::string hello = qr_png("hello.png", "HELLO");
    proc = std::make_unique<rtsim::Service>(
        rtsim(), std::vector<std::string>{"scan", "-q", "-j", "1", file("big.png"),
                                          file("bomb.png"), hello});
    ASSERT_TRUE(proc->started());
    const int decoder = catch_decoder(*proc);
    ASSERT_NE(decoder, 0) << "never caught the decoder" << dump();
    ::kill(decoder, SIGKILL);
    EXPECT_EQ(proc->wait_exit(120s), 1) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{"QR-Code:HELLO"}) << dump();
    const auto err = proc->err_lines();
    ASSERT_FALSE(err.empty()) << dump();
    // Held before it answered for big.png (nearly always: the picture takes
    // far longer to decode than the catch), the kill is big.png's error.
    size_t bomb = 0;
    if (err.size() == 2) {
        EXPECT_EQ(err[0], "rtsim: " + file("big.png") + ": its decoder ended by signal 9")
            << dump();
        bomb = 1;
    }
    ASSERT_EQ(err.size(), bomb + 1) << dump();
    EXPECT_NE(err[bomb].find("bomb.png: PNG data inflates"), std::string::npos) << dump();
}

} // namespace
