// The frame source and the scan-and-relay job through the real rtmp_client,
// the real RPC stand-in and the simulated real-time side, on frames drawn by
// real encoders: every line the service writes and every byte the peer gets.
// (One text per frame, plain or made to hurt, is the table of tests/hostile.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ambaipc_host.h"
#include "fixtures.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace rig;
using fixtures::Decoded;
using fixtures::Plane;
using rtsim::Record;

namespace {

// The two lines of one relayed symbol, with the texts as they are logged.
Lines symbol_lines(const std::string &type, const std::string &logged, const std::string &sent) {
    return {"decoded " + type + " symbol \"" + logged + "\"", "rtm_data.msg:" + sent};
}

// A result record carries the text and its NUL in msg and nothing else: no
// header word, no earlier symbol's text, no stack content.
void expect_result_record(const Record &r, const std::string &text) {
    ASSERT_LE(text.size(), 1023u);
    std::array<uint8_t, RTMP_MSG_SIZE> want{};
    std::copy(text.begin(), text.end(), want.begin() + 12);
    EXPECT_TRUE(r.bytes == want) << "record for \"" << text.substr(0, 40) << "...\" ("
                                 << text.size() << " bytes) carries other bytes";
}

// One service in a private rendezvous directory, with the simulated
// real-time side and its emulated physical memory.
class Frame : public ::testing::Test, protected ServiceRig {
  protected:
    // Sends a scan request, waits for the n-th completion notice and returns
    // the records of that pass: everything after the previous notice (the
    // readiness notice for the first pass) and before this one.
    std::vector<Record> scan(int32_t param, size_t nth) {
        std::vector<Record> pass;
        EXPECT_EQ(rtsim::send_command(RTMP_CMD_SCAN, param), 0);
        if (!peer->wait_cmd(RTMP_CMD_SCAN_DONE, nth, kWait)) {
            ADD_FAILURE() << "no completion notice " << nth << "\n" << dump();
            return pass;
        }
        // The notices mark the passes: the readiness notice, then one
        // completion notice per pass.
        auto recs = peer->records();
        std::vector<size_t> marks;
        for (size_t i = 0; i < recs.size(); i++)
            if (recs[i].cmd() == RTMP_CMD_READY || recs[i].cmd() == RTMP_CMD_SCAN_DONE)
                marks.push_back(i);
        if (marks.size() > nth)
            pass.assign(recs.begin() + marks[nth - 1] + 1, recs.begin() + marks[nth]);
        else
            ADD_FAILURE() << "notices missing\n" << dump();
        return pass;
    }

    // The service's whole standard output, once its last expected line is in.
    Lines lines_until(const Lines &want) const {
        if (!want.empty()) {
            size_t nth = static_cast<size_t>(std::count(want.begin(), want.end(), want.back()));
            svc->wait_line(want.back(), kWait, nth);
        }
        return svc->lines();
    }

    bool got_ready() const {
        for (const Record &r : peer->records())
            if (r.cmd() == RTMP_CMD_READY)
                return true;
        return false;
    }
};

// ---------------------------------------------------------------------------
// Several symbols: one record each, in the library's order, each after its
// two lines, all before the completion notice.

TEST_F(Frame, SeveralSymbolsAreRelayedInTheLibrarysOrder) {
    Plane plane = fixtures::noise_plane(21);
    auto placed = fixtures::draw_mixed(plane);
    ASSERT_EQ(placed.size(), 8u);
    const auto direct = fixtures::decode(plane);
    ASSERT_EQ(direct.size(), placed.size());
    // The library lists the 300-byte text before shorter ones, so the
    // records also show that nothing of a longer text stays behind.
    ASSERT_GT(direct[0].data.size(), direct[1].data.size());

    ASSERT_TRUE(start(plane));
    auto pass = scan(1080, 1);
    ASSERT_EQ(pass.size(), direct.size()) << dump();
    Lines want = kInitOk + Lines{kRecv, scan_line(direct.size())};
    for (size_t i = 0; i < direct.size(); i++) {
        expect_result_record(pass[i], direct[i].data);
        want = want + symbol_lines(direct[i].type, direct[i].data, direct[i].data);
    }
    EXPECT_EQ(lines_until(want), want);
}

// Each scan takes the frame as it is at that moment, and what one scan sent
// leaves no trace in the next.
TEST_F(Frame, TwoScansInARowEachRelayTheirOwnFrame) {
    const std::string first = fixtures::ascii_text(700, 31);
    ASSERT_TRUE(start(qr_frame(first)));
    auto pass1 = scan(1080, 1);
    ASSERT_EQ(pass1.size(), 1u) << dump();
    expect_result_record(pass1[0], first);

    Plane second = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(second, 1200, 500, "SECOND", 6));
    ASSERT_TRUE(fixtures::draw_linear(second, 100, 100, fixtures::Linear::EAN8, "9638507"));
    const auto direct = fixtures::decode(second);
    ASSERT_EQ(direct.size(), 2u);
    mem->write_plane(second.data());

    auto pass2 = scan(1080, 2);
    ASSERT_EQ(pass2.size(), direct.size()) << dump();
    Lines want = kInitOk + Lines{kRecv, scan_line(1)} + symbol_lines("QR-Code", first, first) +
                 Lines{kRecv, scan_line(2)};
    for (size_t i = 0; i < direct.size(); i++) {
        expect_result_record(pass2[i], direct[i].data);
        want = want + symbol_lines(direct[i].type, direct[i].data, direct[i].data);
    }
    EXPECT_EQ(lines_until(want), want);
}

// ---------------------------------------------------------------------------
// Passes that relay nothing still end with the completion notice.

struct QuietCase {
    const char *name;
    bool code_in_frame;
    int32_t param;
    Lines after_recv; // what follows the command line
};
void PrintTo(const QuietCase &c, std::ostream *os) {
    *os << c.name;
}

class Quiet : public Frame, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(Quiet, PassSendsNoResultButTheNotice) {
    const QuietCase &c = GetParam();
    Plane plane = fixtures::noise_plane(41);
    if (c.code_in_frame) {
        ASSERT_TRUE(fixtures::draw_qr(plane, 700, 300, "HELLO", 6));
    }
    ASSERT_EQ(fixtures::decode(plane).size(), c.code_in_frame ? 1u : 0u);

    ASSERT_TRUE(start(plane));
    EXPECT_TRUE(scan(c.param, 1).empty()) << dump();
    Lines want = kInitOk + Lines{kRecv} + c.after_recv;
    EXPECT_EQ(lines_until(want), want);
}

INSTANTIATE_TEST_SUITE_P(Frames, Quiet,
                         ::testing::Values(
                             // A refused height is neither scanned nor logged, though the frame
                             // holds a code.
                             QuietCase{"Height720Refused", true, 720, {}},
                             QuietCase{"HeightNegativeRefused", true, -1080, {}},
                             QuietCase{"TexturedFrameWithoutCode", false, 1080, {scan_line(0)}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Where the window lies: the address as logged, and the scan of a code
// placed in physical memory at exactly that (unsigned) address.

struct AddrCase {
    const char *name;
    uint32_t addr;
    const char *decimal;
    const char *hex;
};
void PrintTo(const AddrCase &c, std::ostream *os) {
    *os << c.name;
}

class Address : public Frame, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(Address, IsLoggedSignedAndMappedUnsigned) {
    const AddrCase &c = GetParam();
    rtsim::PeerConfig cfg;
    cfg.yuv_addr = c.addr;
    ASSERT_TRUE(start(qr_frame("HELLO"), cfg));
    auto pass = scan(1080, 1);
    ASSERT_EQ(pass.size(), 1u) << dump();
    expect_result_record(pass[0], "HELLO");
    Lines want = Lines{kStart} + addr_lines(c.decimal, c.hex) + Lines{kRecv, scan_line(1)} +
                 symbol_lines("QR-Code", "HELLO", "HELLO");
    EXPECT_EQ(lines_until(want), want);
}

INSTANTIATE_TEST_SUITE_P(
    Window, Address,
    ::testing::Values(AddrCase{"Zero", 0, "0", "00000000"},
                      AddrCase{"Low", 0x00401000, "4198400", "00401000"},
                      AddrCase{"SignBit", 0x80000000, "-2147483648", "80000000"},
                      AddrCase{"TopWindow", 0xFFC00000, "-4194304", "FFC00000"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The frame source cannot start: its lines, status 1, no readiness, and one
// line on stderr that says what failed and why.

enum class Fault {
    NoPeer,          // nothing registered under the peer's program
    QueryFails,      // the peer answers the query with a failure status
    ReplyCmd0,       // the answer does not carry cmd 1
    ReplyCmd2,       //
    MemMissing,      // no emulated physical memory at all
    MemDirectory,    // physmem cannot be opened read-write, even by root
    MemNoPermission, // physmem of mode 0 (only stops a caller that is not root)
    MemSymlink,      // physmem a symbolic link to a good file beside it
    MemFifo,         // physmem a FIFO, which opens read-write but maps nothing
    MemGroupWritable,
    MemOwnedByNobody, // (needs root to give it away)
    MemOneMiB,        // far too short: the window would lie past its end
    MemOneByteShort,  // the window's last byte past the end
    AddrNotPageAligned,
};

struct FailCase {
    const char *name;
    Fault fault;
    Lines lines;
    std::string why; // part of the service's one stderr line
};
void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class StartFails : public Frame, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StartFails, WithItsLinesStatusOneAndItsReason) {
    const FailCase &c = GetParam();
    const bool root = geteuid() == 0;
    if (c.fault == Fault::MemNoPermission && root)
        GTEST_SKIP() << "permission bits do not stop root; MemDirectory covers the failed open";
    if (c.fault == Fault::MemOwnedByNobody && !root)
        GTEST_SKIP() << "needs root to give physmem away";

    rtsim::PeerConfig cfg;
    cfg.do_register = c.fault != Fault::NoPeer;
    if (c.fault == Fault::ReplyCmd0)
        cfg.reply_cmd = 0;
    if (c.fault == Fault::ReplyCmd2)
        cfg.reply_cmd = 2;
    if (c.fault == Fault::AddrNotPageAligned)
        cfg.yuv_addr = kAddr + 0x800;
    const bool with_mem = c.fault != Fault::MemMissing && c.fault != Fault::MemDirectory &&
                          c.fault != Fault::MemFifo && c.fault != Fault::MemOneMiB;
    Plane plane = qr_frame("HELLO");
    ASSERT_TRUE(
        prepare(cfg, with_mem ? std::optional<uint32_t>(cfg.yuv_addr) : std::nullopt, &plane));

    const std::string physmem = dir.path() + "/physmem";
    switch (c.fault) {
    case Fault::QueryFails:
        ASSERT_EQ(peer->fault(AMBAIPC_HOST_FAULT_FAIL), 0);
        break;
    case Fault::MemDirectory:
        ASSERT_EQ(mkdir(physmem.c_str(), 0700), 0);
        break;
    case Fault::MemNoPermission:
        ASSERT_EQ(chmod(physmem.c_str(), 0), 0);
        break;
    case Fault::MemSymlink:
        ASSERT_EQ(rename(physmem.c_str(), (physmem + ".real").c_str()), 0);
        ASSERT_EQ(symlink("physmem.real", physmem.c_str()), 0);
        break;
    case Fault::MemFifo:
        ASSERT_EQ(mkfifo(physmem.c_str(), 0600), 0);
        break;
    case Fault::MemGroupWritable:
        ASSERT_EQ(chmod(physmem.c_str(), 0620), 0);
        break;
    case Fault::MemOwnedByNobody:
        ASSERT_EQ(chown(physmem.c_str(), 65534, 65534), 0);
        break;
    case Fault::MemOneMiB: {
        int fd = open(physmem.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        break;
    }
    case Fault::MemOneByteShort:
        ASSERT_EQ(truncate(physmem.c_str(), off_t(kAddr) + RTMP_YUV_MAP_SIZE - 1), 0);
        break;
    default:
        break;
    }

    ASSERT_TRUE(launch());
    EXPECT_EQ(svc->wait_exit(kWait), 1) << dump();
    EXPECT_EQ(lines_until(c.lines), c.lines);
    EXPECT_FALSE(got_ready());
    const Lines own = wait_err(*svc, c.why);
    ASSERT_EQ(own.size(), 1u) << "one line of its own, naming \"" << c.why << "\"\n" << dump();
    EXPECT_NE(own[0].find(c.why), std::string::npos) << dump();
}

const Lines kFailNoLines = {kStart, kInitError};
const Lines kFailAfterAddr =
    Lines{kStart} + addr_lines("268435456", "10000000") + Lines{kInitError};
const std::string kShortBy = "bytes, short of the window's end at 272629760 (0x10000000 + 4194304)";

INSTANTIATE_TEST_SUITE_P(
    FrameSource, StartFails,
    ::testing::Values(
        FailCase{"NoPeer",
                 Fault::NoPeer,
                 {kStart, kNoClient, kInitError},
                 "frame-address query: no RPC client for the real-time side's program 0x1000000F"},
        FailCase{"QueryFails", Fault::QueryFails, kFailNoLines,
                 "frame-address query failed: ambaipc_clnt_call returned 3"},
        FailCase{"ReplyCmd0", Fault::ReplyCmd0, kFailNoLines,
                 "frame-address query refused: the reply carries cmd 0, not 1"},
        FailCase{"ReplyCmd2", Fault::ReplyCmd2, kFailNoLines,
                 "frame-address query refused: the reply carries cmd 2, not 1"},
        FailCase{"MemMissing", Fault::MemMissing, kFailAfterAddr,
                 "/physmem: No such file or directory"},
        FailCase{"MemDirectory", Fault::MemDirectory, kFailAfterAddr, "/physmem: Is a directory"},
        FailCase{"MemNoPermission", Fault::MemNoPermission, kFailAfterAddr,
                 "/physmem: Permission denied"},
        FailCase{"MemSymlink", Fault::MemSymlink, kFailAfterAddr,
                 "/physmem: Too many levels of symbolic links"},
        FailCase{"MemFifo", Fault::MemFifo, kFailAfterAddr, "/physmem: it is not a regular file"},
        FailCase{"MemGroupWritable", Fault::MemGroupWritable, kFailAfterAddr,
                 "/physmem: group or others may write it (mode 0620)"},
        FailCase{"MemOwnedByNobody", Fault::MemOwnedByNobody, kFailAfterAddr,
                 "/physmem: owned by uid 65534, not by uid 0"},
        FailCase{"MemOneMiB", Fault::MemOneMiB, kFailAfterAddr, ": 1048576 " + kShortBy},
        FailCase{"MemOneByteShort", Fault::MemOneByteShort, kFailAfterAddr,
                 ": 272629759 " + kShortBy},
        FailCase{"AddrNotPageAligned", Fault::AddrNotPageAligned,
                 Lines{kStart} + addr_lines("268437504", "10000800") + Lines{kInitError},
                 "cannot map the frame window at 0x10000800: not page aligned"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
