// The rtsim command end to end: it starts the real rtmp_client built beside
// it, puts pictures in front of it and prints what comes back.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include "fixtures.h"
#include "rtsim.h"

using namespace std::chrono_literals;

namespace {

class RtsimCli : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    std::string file(const std::string &name) const { return dir.path() + "/" + name; }

    // Runs rtsim with these arguments to its end; its exit status.
    int run(const std::vector<std::string> &args) {
        proc = std::make_unique<rtsim::Service>(rtsim::Service::self_dir() + "/rtsim", args);
        if (!proc->started())
            return -1000;
        return proc->wait_exit(60s);
    }

    std::string dump() const {
        std::string s;
        for (const auto &l : proc->lines())
            s += "  " + l + "\n";
        for (const auto &l : proc->err_lines())
            s += "  (stderr) " + l + "\n";
        return s;
    }

    // A grey PNG of a whole frame with a QR code holding `text`.
    std::string qr_png(const std::string &name, const std::string &text) {
        fixtures::Plane p = fixtures::blank_plane();
        EXPECT_TRUE(fixtures::draw_qr(p, 800, 300, text));
        const std::string path = file(name);
        EXPECT_TRUE(stbi_write_png(path.c_str(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, 1, p.data(),
                                   RTMP_YUV_WIDTH));
        return path;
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
}

// Per image: its symbols, or nothing; the status says whether all gave one.
TEST_F(RtsimCli, ScanPrintsEachTextAndStatusTellsMissingSymbols) {
    const std::string hello = qr_png("hello.png", "HELLO");
    const std::string ctl = qr_png("ctl.png", "A\nB\x1b");
    ASSERT_EQ(run({"scan", hello, ctl}), 0) << dump();
    EXPECT_EQ(proc->lines(), (std::vector<std::string>{hello + ": HELLO", ctl + ": A\\x0aB\\x1b"}))
        << dump();

    fixtures::Plane blank = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::save_pgm(blank, file("blank.pgm")));
    ASSERT_EQ(run({"scan", hello, file("blank.pgm")}), 4) << dump();
    EXPECT_EQ(proc->lines(), std::vector<std::string>{hello + ": HELLO"}) << dump();
}

TEST_F(RtsimCli, JsonHasOneObjectPerResult) {
    const std::string q = qr_png("q\"1.png", "say \"hi\"");
    ASSERT_EQ(run({"scan", "--json", q}), 0) << dump();
    auto lines = proc->lines();
    ASSERT_EQ(lines.size(), 1u) << dump();
    const std::string head =
        "{\"image\":" + rtsim::json_quote(q) + ",\"text\":\"say \\\"hi\\\"\",\"bytes\":8,\"ms\":";
    EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    EXPECT_EQ(lines[0].back(), '}');
}

TEST_F(RtsimCli, MissingImageIsAnErrorWithItsName) {
    const std::string missing = file("nope.png");
    ASSERT_EQ(run({"scan", missing}), 1) << dump();
    EXPECT_TRUE(proc->lines().empty()) << dump();
    auto err = proc->err_lines();
    ASSERT_EQ(err.size(), 1u) << dump();
    EXPECT_EQ(err[0], "rtsim: " + missing + ": cannot open: No such file or directory");
}

// A service kept running between scans, the way --attach is documented.
TEST_F(RtsimCli, StartThenScanAttachedUsesTheRunningService) {
    ASSERT_EQ(run({"start"}), 0) << dump();
    const std::string hello = qr_png("hello.png", "HELLO");
    int st = run({"scan", "--attach", hello});
    const std::string out = dump();
    // Stop the detached service whatever happened.
    FILE *f = std::fopen(file("rtmp_client.pid").c_str(), "r");
    ASSERT_NE(f, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
    std::fclose(f);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(proc->lines(), std::vector<std::string>{hello + ": HELLO"});
}

} // namespace
