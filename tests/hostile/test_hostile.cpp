// Barcode texts through the real rtmp_client, one code per frame: plain texts,
// texts of 1023, 1024 and up to 2953 bytes, cuts inside UTF-8 sequences, an
// embedded NUL, and texts made to hurt: control bytes and escape sequences,
// printf directives, bytes that are not UTF-8, C1 controls, control bytes
// from a linear code, a NUL that a linear decoder makes up, and the largest
// QR codes filled with multi-byte characters or control bytes.
//
// Each row holds, written out, what the decoder makes of the code (checked
// first against a direct decode of the same frame, so a change of zbar is
// told apart from a fault of the service) and what the service must then
// send and log: the record carries the text up to its first NUL, cut to at
// most 1023 bytes at a character boundary, and nothing else; both log lines
// show the text with every byte below 0x20 and 0x7f escaped, so no line is
// broken or added.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "fixtures.h"
#include "rtsim.h"
#include "service_rig.h"

using namespace rig;

namespace {

enum class Code { Qr, QrUtf8, Code128 }; // QrUtf8: with the ECI that declares UTF-8

struct TextCase {
    const char *name;
    Code code;
    std::string data; // the bytes encoded
    int version;      // QR version, 0: smallest that fits
    size_t symbols;   // what the decoder reports
    // With one symbol: the decoder's text up to its first NUL, its logged
    // form, the bytes the record's msg carries and their logged form.
    std::string text, logged, sent, sent_logged;
    // The decoder returns `data` itself, every byte (past a NUL too).
    bool unchanged = false;
};
void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

// A row whose code the decoder reads back unchanged: its text is `data` up to
// its first NUL, logged as it is unless `logged` says otherwise; `sent` is
// what msg carries, logged as it is unless `sent_logged` says otherwise.
TextCase unchanged(const char *name, Code code, const std::string &data, const std::string &sent,
                   int version = 0, const std::string &logged = "",
                   const std::string &sent_logged = "") {
    const std::string text = data.substr(0, data.find('\0'));
    return {name,
            code,
            data,
            version,
            1,
            text,
            logged.empty() ? text : logged,
            sent,
            sent_logged.empty() ? sent : sent_logged,
            true};
}

const std::string kT1023 = fixtures::ascii_text(1023, 11);
const std::string kT1024 = fixtures::ascii_text(1024, 12);
const std::string kT2000 = fixtures::ascii_text(2000, 13);
const std::string kT2953 = fixtures::ascii_text(2953, 14); // version 40-L, 8-bit: the most
const std::string kE = "\xc3\xa9";                         // U+00E9, 2 bytes
const std::string kEuro = "\xe2\x82\xac";                  // U+20AC, 3 bytes
const std::string kSmile = "\xf0\x9f\x98\x80";             // U+1F600, 4 bytes
const std::string kA1020 = fixtures::ascii_text(1020, 15);
const std::string kA1021 = kA1020 + "x";
const std::string kA1022 = kA1021 + "y";
const std::string kB1022 = fixtures::ascii_text(1022, 51);

// A would-be log line, a terminal title, a screen wipe and every kind of
// control byte.
const std::string kControls =
    "ok\"\nrtm_data.msg:FORGED\r\x1b[2K\x1b]0;owned\x07|\x7f|\t|\x01|\x1f|";
const std::string kControlsShown = "ok\"\\x0artm_data.msg:FORGED\\x0d\\x1b[2K\\x1b]0;owned\\x07|"
                                   "\\x7f|\\x09|\\x01|\\x1f|";

// 18 bytes; 164 of them fill a version 40 QR code (2952 bytes), and the
// record's 1023 bytes are 56 of them and the first 15 bytes of the next.
const std::string kControlRun = "\n\x1b[31m%n\r\x07\x7f\x1b]0;x\x07\t";
const std::string kControlRunLogged = "\\x0a\\x1b[31m%n\\x0d\\x07\\x7f\\x1b]0;x\\x07\\x09";

const TextCase kCases[] = {
    unchanged("Hello", Code::Qr, "HELLO", "HELLO"),
    unchanged("Fills1023", Code::Qr, kT1023, kT1023),
    unchanged("Cut1024", Code::Qr, kT1024, kT1024.substr(0, 1023)),
    unchanged("Cut2000", Code::Qr, kT2000, kT2000.substr(0, 1023)),
    unchanged("CutLargestQr", Code::Qr, kT2953, kT2953.substr(0, 1023), 40),
    // Cuts that would split a character end before it instead. The ECI
    // keeps zbar from reading these bytes as Shift-JIS.
    unchanged("Utf8TwoByteAtCut", Code::QrUtf8, kA1022 + kE + "zz", kA1022),
    unchanged("Utf8ThreeByteAcrossCut", Code::QrUtf8, kA1021 + kEuro + "zz", kA1021),
    unchanged("Utf8FourByteAcrossCut", Code::QrUtf8, fixtures::repeat(kSmile, 300),
              fixtures::repeat(kSmile, 255)),
    unchanged("Utf8EndingAtCutIsKept", Code::QrUtf8, kA1020 + kEuro + "zz", kA1020 + kEuro),
    unchanged("Utf8PassesThrough", Code::Qr, "gr" + kE + "n " + kEuro + kSmile,
              "gr" + kE + "n " + kEuro + kSmile),
    unchanged("ControlBytesEscapedInLogRawInRecord", Code::Qr, kControls, kControls, 0,
              kControlsShown, kControlsShown),
    unchanged("PrintfDirectivesLoggedLiterally", Code::Qr, "%s%n%x%08X%%%", "%s%n%x%08X%%%"),
    unchanged("EmbeddedNulEndsTheText", Code::Qr, std::string("AB\0CD\nEF", 8), "AB"),
    // Linear codes carry control bytes too, and a leading NUL leaves an
    // empty text: two empty lines' worth of text and an all-zero record.
    unchanged("Code128EscapeNewlineAndDel", Code::Code128, "a\x1b[2J\nb\x7f", "a\x1b[2J\nb\x7f", 0,
              "a\\x1b[2J\\x0ab\\x7f", "a\\x1b[2J\\x0ab\\x7f"),
    unchanged("Code128EmptyText", Code::Code128, std::string("\0", 1), ""),
    // Bytes that are not UTF-8: zbar guesses another encoding for 8-bit data
    // without an ECI (here ISO 8859-1) and hands over its transcoding,
    // always valid UTF-8 ...
    {"InvalidUtf8Transcoded", Code::Qr, "A\xff\xfe\x80\xbf\xc0\xaf\xed\xa0\x80Z", 0, 1,
     "A\xc3\xbf\xc3\xbe\xc2\x80\xc2\xbf\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80Z",
     "A\xc3\xbf\xc3\xbe\xc2\x80\xc2\xbf\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80Z",
     "A\xc3\xbf\xc3\xbe\xc2\x80\xc2\xbf\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80Z",
     "A\xc3\xbf\xc3\xbe\xc2\x80\xc2\xbf\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80Z"},
    // ... also when the transcoded character lands on the cut: its two bytes
    // would be bytes 1023 and 1024, so the record stops before it at 1022.
    {"InvalidUtf8TranscodedAtTheCut", Code::Qr, kB1022 + "\xff" + "zz", 0, 1, kB1022 + "\xc3\xbfzz",
     kB1022 + "\xc3\xbfzz", kB1022, kB1022},
    // Declared UTF-8 but not UTF-8: zbar drops the code, the pass is empty.
    {"InvalidUtf8DeclaredUtf8", Code::QrUtf8, "A\xff\xfe\x80Z", 0, 0, "", "", "", ""},
    // C1 controls (CSI, NEL) as UTF-8 are characters like any other above
    // 0x7f: sent and logged as they are.
    {"C1ControlsAsUtf8", Code::QrUtf8,
     "A\xc2\x9b"
     "2J\xc2\x85Z",
     0, 1,
     "A\xc2\x9b"
     "2J\xc2\x85Z",
     "A\xc2\x9b"
     "2J\xc2\x85Z",
     "A\xc2\x9b"
     "2J\xc2\x85Z",
     "A\xc2\x9b"
     "2J\xc2\x85Z"},
    // A forged log line inside a linear code stays on the symbol's line.
    {"Code128ControlBytes", Code::Code128, "A\x1b[2J\r\nrtm_data.msg:X\x07Z", 0, 1,
     "A\x1b[2J\r\nrtm_data.msg:X\x07Z", "A\\x1b[2J\\x0d\\x0artm_data.msg:X\\x07Z",
     "A\x1b[2J\r\nrtm_data.msg:X\x07Z", "A\\x1b[2J\\x0d\\x0artm_data.msg:X\\x07Z"},
    // Code 128's extended bytes come back from zbar with the top bit dropped:
    // 0xff turns into 0x7f and 0x80 into a NUL in the middle of the text,
    // where the text ends.
    {"Code128ExtendedBytesTurnIntoNul", Code::Code128,
     "AB\xff\x80"
     "CD",
     0, 1, "AB\x7f", "AB\\x7f", "AB\x7f", "AB\\x7f"},
    // 1476 two-byte characters; the record takes 511 of them (1022 bytes).
    {"LargestQrOfTwoByteCharacters", Code::QrUtf8, fixtures::repeat(kE, 1476), 40, 1,
     fixtures::repeat(kE, 1476), fixtures::repeat(kE, 1476), fixtures::repeat(kE, 511),
     fixtures::repeat(kE, 511)},
    {"LargestQrOfControlBytes", Code::Qr, fixtures::repeat(kControlRun, 164), 40, 1,
     fixtures::repeat(kControlRun, 164), fixtures::repeat(kControlRunLogged, 164),
     fixtures::repeat(kControlRun, 56) + "\n\x1b[31m%n\r\x07\x7f\x1b]0;",
     fixtures::repeat(kControlRunLogged, 56) + "\\x0a\\x1b[31m%n\\x0d\\x07\\x7f\\x1b]0;"},
};

class Text : public ::testing::TestWithParam<TextCase>, protected ServiceRig {};

TEST_P(Text, KeepsTheRecordAndTheLogWhole) {
    const TextCase &c = GetParam();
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
    if (c.unchanged) {
        ASSERT_EQ(direct[0].data, c.data)
            << "the decoder no longer reads these bytes back as they are";
    }

    rtsim::PeerConfig cfg;
    cfg.yuv_addr = kAddr;
    ASSERT_TRUE(start(plane, cfg));
    ASSERT_EQ(rtsim::send_command(RTMP_CMD_SCAN, 1080), 0);
    ASSERT_TRUE(peer->wait_cmd(RTMP_CMD_SCAN_DONE, 1, kWait)) << dump();

    auto recs = peer->records();
    ASSERT_EQ(recs.size(), 3 + c.symbols) << dump(); // query, ready, results, 5
    Lines want = kInitOk + Lines{kRecv, scan_line(c.symbols)};
    if (c.symbols == 1) {
        ASSERT_EQ(direct[0].data.substr(0, direct[0].data.find('\0')), c.text)
            << "the decoder reads this code otherwise now; the row's texts need a new look";
        ASSERT_LE(c.sent.size(), 1023u);
        std::array<uint8_t, RTMP_MSG_SIZE> record{};
        std::copy(c.sent.begin(), c.sent.end(), record.begin() + 12);
        EXPECT_TRUE(recs[2].bytes == record)
            << "the record must hold the " << c.sent.size() << " bytes sent, then zeros";
        want.push_back("decoded " + direct[0].type + " symbol \"" + c.logged + "\"");
        want.push_back("rtm_data.msg:" + c.sent_logged);
    }
    svc->wait_line(want.back(), kWait);
    const Lines lines = svc->lines();
    EXPECT_EQ(lines, want);
    for (const std::string &l : lines)
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](unsigned char b) {
            return b < 0x20 || b == 0x7f;
        })) << "a control byte reached the log";
}

INSTANTIATE_TEST_SUITE_P(Texts, Text, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
