// Barcode texts made to hurt, through the real rtmp_client: bytes that are
// not UTF-8, C1 controls, control bytes from a linear code, a NUL that a
// linear decoder makes up, and the largest QR codes filled with multi-byte
// characters or control bytes. (The frame tests hold the plain cases: C0
// controls and escape sequences in a QR code, printf directives, 1023, 1024
// and 2953 bytes, cuts inside UTF-8 sequences, an embedded NUL.)
//
// Whatever the decoder makes of a code is taken from a direct decode of the
// same frame, and the service must then keep to its rules for any text: the
// record carries the text up to its first NUL, cut to at most 1023 bytes at a
// character boundary, and nothing else; both log lines show the text with
// every byte below 0x20 and 0x7f escaped, so no line is broken or added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "fixtures.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace rig;

namespace {

enum class Code { Qr, QrUtf8, Code128 }; // QrUtf8: with the ECI that declares UTF-8

struct HostileCase {
    const char *name;
    Code code;
    std::string data; // the bytes encoded
    int version;      // QR version, 0: smallest that fits
    size_t symbols;   // what the decoder reports
};
void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

std::string repeat(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

// The logged form of a text, as the service's log rule has it.
std::string escaped(const std::string &t) {
    std::string r;
    for (unsigned char c : t) {
        if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            r += buf;
        } else {
            r += char(c);
        }
    }
    return r;
}

// What msg must carry for a (valid UTF-8) text: all of it when it fits, else
// the longest prefix of at most 1023 bytes that ends before a character.
std::string sent_part(const std::string &t) {
    if (t.size() <= 1023)
        return t;
    size_t n = 1023;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80)
        n--;
    return t.substr(0, n);
}

const std::string kA1022 = fixtures::ascii_text(1022, 51);
const std::string kControlRun = "\n\x1b[31m%n\r\x07\x7f\x1b]0;x\x07\t";

const HostileCase kCases[] = {
    // Bytes that are not UTF-8: zbar guesses another encoding for 8-bit data
    // without an ECI and hands over its transcoding, always valid UTF-8 ...
    {"InvalidUtf8Transcoded", Code::Qr, "A\xff\xfe\x80\xbf\xc0\xaf\xed\xa0\x80Z", 0, 1},
    // ... also when the transcoded character lands on the cut.
    {"InvalidUtf8TranscodedAtTheCut", Code::Qr, kA1022 + "\xff" + "zz", 0, 1},
    // Declared UTF-8 but not UTF-8: zbar drops the code, the pass is empty.
    {"InvalidUtf8DeclaredUtf8", Code::QrUtf8, "A\xff\xfe\x80Z", 0, 0},
    // C1 controls (CSI, NEL) as UTF-8 are characters like any other above 0x7f.
    {"C1ControlsAsUtf8", Code::QrUtf8,
     "A\xc2\x9b"
     "2J\xc2\x85Z",
     0, 1},
    {"Code128ControlBytes", Code::Code128, "A\x1b[2J\r\nrtm_data.msg:X\x07Z", 0, 1},
    // Code 128's extended bytes come back from zbar with the top bit dropped:
    // 0x80 turns into a NUL in the middle of the text.
    {"Code128ExtendedBytesTurnIntoNul", Code::Code128,
     "AB\xff\x80"
     "CD",
     0, 1},
    {"LargestQrOfTwoByteCharacters", Code::QrUtf8, repeat("\xc3\xa9", 1476), 40, 1},
    {"LargestQrOfControlBytes", Code::Qr, repeat(kControlRun, 2953 / kControlRun.size()), 40, 1},
};

class Hostile : public ::testing::TestWithParam<HostileCase>, protected ServiceRig {};

TEST_P(Hostile, TextKeepsTheRecordAndTheLogWhole) {
    const HostileCase &c = GetParam();
    fixtures::Plane plane = fixtures::blank_plane();
    const bool drawn =
        c.code == Code::Code128
            ? fixtures::draw_linear(plane, 200, 200, fixtures::Linear::Code128, c.data).has_value()
            : fixtures::draw_qr(plane, 100, 50, c.data, fixtures::kQrModule, c.version,
                                fixtures::QrLevel::L,
                                c.code == Code::QrUtf8 ? fixtures::kEciUtf8 : fixtures::kEciNone)
                  .has_value();
    ASSERT_TRUE(drawn);
    // What reaches the service is what the decoder makes of the frame.
    const auto direct = fixtures::decode(plane);
    ASSERT_EQ(direct.size(), c.symbols);

    rtsim::PeerConfig cfg;
    cfg.yuv_addr = kAddr;
    ASSERT_TRUE(start(plane, cfg));
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, 1, kWait)) << dump();

    auto recs = peer->records();
    ASSERT_EQ(recs.size(), 3 + c.symbols) << dump(); // query, ready, results, 5
    Lines want = kInitOk + Lines{kRecv, scan_line(c.symbols)};
    if (c.symbols == 1) {
        const std::string text = direct[0].data.substr(0, direct[0].data.find('\0'));
        const std::string sent = sent_part(text);
        std::array<uint8_t, RTMP_MSG_SIZE> record{};
        std::copy(sent.begin(), sent.end(), record.begin() + 12);
        EXPECT_TRUE(recs[2].bytes == record)
            << "the record must hold the " << sent.size() << " bytes sent, then zeros";
        want.push_back("decoded " + direct[0].type + " symbol \"" + escaped(text) + "\"");
        want.push_back("rtm_data.msg:" + escaped(sent));
    }
    svc->wait_line(want.back(), kWait);
    const Lines lines = svc->lines();
    EXPECT_EQ(lines, want);
    for (const std::string &l : lines)
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](unsigned char b) {
            return b < 0x20 || b == 0x7f;
        })) << "a control byte reached the log";
}

INSTANTIATE_TEST_SUITE_P(Texts, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
