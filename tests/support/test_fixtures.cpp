// Each fixture generator is only as good as zbar's reading of it: every one
// is decoded here, in-process, before the frame tests rely on it.
#include <gtest/gtest.h>

#include <set>

#include "fixtures.h"

using fixtures::Decoded;
using fixtures::Linear;
using fixtures::Plane;

namespace {

struct LinearCase {
    const char *name;
    Linear sym;
    // What the generator is given, without the check digit for the EAN and UPC kinds; `want` holds
    // the text with it.
    std::string data;
    Decoded want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinearCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const LinearCase &c, std::ostream *os) {
    *os << c.name;
}

class LinearCodes : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearCodes, DecodeToTheirTextOnBlankAndNoisyFrames) {
    const LinearCase &c = GetParam();
    // Checks the predicted text against the table first, since the mixed layout test relies on
    // linear_expected. For EAN13 the weighted digit sum of 400638133393 is 20 + 3 * 23 = 89, so
    // the check digit is 1.
    EXPECT_EQ(fixtures::linear_expected(c.sym, c.data), c.want);
    for (bool noisy : {false, true}) {
        Plane p = noisy ? fixtures::noise_plane(3) : fixtures::blank_plane();
        auto box = fixtures::draw_linear(p, 300, 400, c.sym, c.data);
        ASSERT_TRUE(box.has_value());
        // Comparing the whole vector also fails on a second symbol, such as a false read in the
        // noise.
        EXPECT_EQ(fixtures::decode(p), std::vector<Decoded>{c.want}) << (noisy ? "noisy" : "blank");
    }
}

// The last argument turns each name into a test name suffix, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    All, LinearCodes,
    ::testing::Values(
        LinearCase{"EAN13", Linear::EAN13, "400638133393", {"EAN-13", "4006381333931"}},
        LinearCase{"EAN8", Linear::EAN8, "9638507", {"EAN-8", "96385074"}},
        LinearCase{"UPCA", Linear::UPCA, "03600029145", {"UPC-A", "036000291452"}},
        LinearCase{"UPCE", Linear::UPCE, "0123456", {"UPC-E", "01234565"}},
        LinearCase{
            "Code128", Linear::Code128, "Code 128 / fixture", {"CODE-128", "Code 128 / fixture"}},
        LinearCase{"Code39", Linear::Code39, "CODE-39 FIX", {"CODE-39", "CODE-39 FIX"}},
        LinearCase{"I25", Linear::I25, "1234567890", {"I2/5", "1234567890"}}),
    [](const auto &info) { return std::string(info.param.name); });

// One broken rule per line: EAN13 given 13 digits where the table passes 12, an odd digit count
// for I25, which encodes digits in pairs, a UPCE number system other than 0 or 1, and a start too
// near the right edge.
TEST(LinearCodes, RefuseDataOfTheWrongShape) {
    Plane p = fixtures::blank_plane();
    EXPECT_FALSE(fixtures::draw_linear(p, 0, 0, Linear::EAN13, "4006381333931"));
    EXPECT_FALSE(fixtures::draw_linear(p, 0, 0, Linear::I25, "12345"));
    EXPECT_FALSE(fixtures::draw_linear(p, 0, 0, Linear::UPCE, "2123456"));
    EXPECT_FALSE(fixtures::draw_linear(p, 1900, 0, Linear::Code128, "too wide here"));
}

struct QrCase {
    const char *name;
    std::string data;
    int module;
    // 0 leaves the size to the data: both the 5-byte and the 2000-byte case use it. 40 pins the
    // largest version.
    int version;
    int eci = fixtures::kEciNone;
};

void PrintTo(const QrCase &c, std::ostream *os) {
    *os << c.name;
}

class QrCodes : public ::testing::TestWithParam<QrCase> {};

// 8-bit data goes through byte for byte: arbitrary bytes, NULs, and the
// largest payload of a version 40 code.
TEST_P(QrCodes, DecodeToTheirBytes) {
    const QrCase &c = GetParam();
    Plane p = fixtures::blank_plane();
    auto box =
        fixtures::draw_qr(p, 100, 100, c.data, c.module, c.version, fixtures::QrLevel::L, c.eci);
    ASSERT_TRUE(box.has_value());
    // The drawn width must agree with qr_extent for the same arguments, so a layout can be planned
    // before drawing.
    EXPECT_EQ(box->w,
              fixtures::qr_extent(c.data, c.module, c.version, fixtures::QrLevel::L, c.eci));
    auto got = fixtures::decode(p);
    // Fatal, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "QR-Code");
    EXPECT_EQ(got[0].data, c.data);
}

// EmbeddedNul passes its length, 5, because a plain literal would end at the NUL after two bytes.
// Controls splits its literal after \x7f, or the following e would be taken as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    All, QrCodes,
    ::testing::Values(QrCase{"Hello", "HELLO", 6, 0},
                      QrCase{"EmbeddedNul", std::string("AB\0CD", 5), 4, 0},
                      QrCase{"Controls",
                             "a\nb\rc\x1b[31md\x7f"
                             "e\t",
                             4, 0},
                      QrCase{"Utf8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", 4, 0},
                      QrCase{"Utf8Eci",
                             "x~y\\"
                             "\xe2\x82\xac",
                             4, 0, fixtures::kEciUtf8},
                      QrCase{"Text2000", fixtures::ascii_text(2000), 4, 0},
                      QrCase{"Version40Full", fixtures::ascii_text(2953, 2), 4, 40}),
    [](const auto &info) { return std::string(info.param.name); });

// Why the ECI option exists: without it zbar reads these UTF-8 bytes as
// Shift-JIS.
TEST(QrCodes, WithoutEciShiftJisLookalikesAreTranscoded) {
    const std::string utf8 = "x~y\\"
                             "\xe2\x82\xac";
    Plane p = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, utf8));
    auto got = fixtures::decode(p);
    ASSERT_EQ(got.size(), 1u);
    // Only the difference is checked, not the transcoded text. The same bytes with kEciUtf8 come
    // back intact in the Utf8Eci case.
    EXPECT_NE(got[0].data, utf8);
}

// 2954 is one byte over what version 40 holds at level L, and 200 bytes show that a pinned version
// is not raised to fit. HELLO needs at least 21 modules of 6 pixels, 126 in all, so from column
// 1800 it would run to 1926.
TEST(QrCodes, RefuseWhatDoesNotFit) {
    Plane p = fixtures::blank_plane();
    EXPECT_FALSE(fixtures::draw_qr(p, 0, 0, fixtures::ascii_text(2954), 4, 40));
    EXPECT_FALSE(fixtures::draw_qr(p, 0, 0, fixtures::ascii_text(200), 4, 1));
    EXPECT_FALSE(fixtures::draw_qr(p, 1800, 0, "HELLO", 6));
}

// An empty decode here means that a symbol found in another test came from the drawing, not from
// the background.
TEST(Backgrounds, HoldNoCodeAndAreDeterministic) {
    EXPECT_TRUE(fixtures::decode(fixtures::blank_plane()).empty());
    for (uint32_t seed : {1u, 2u, 3u}) {
        Plane p = fixtures::noise_plane(seed);
        EXPECT_TRUE(fixtures::decode(p).empty()) << "seed " << seed;
        EXPECT_EQ(p, fixtures::noise_plane(seed));
    }
    EXPECT_NE(fixtures::noise_plane(1), fixtures::noise_plane(2));
    EXPECT_EQ(fixtures::ascii_text(50, 4), fixtures::ascii_text(50, 4));
}

// Every code of the mixed layout is read, on white and on noise.
TEST(Backgrounds, MixedLayoutDecodesEveryCode) {
    for (bool noisy : {false, true}) {
        Plane p = noisy ? fixtures::noise_plane(5) : fixtures::blank_plane();
        auto placed = fixtures::draw_mixed(p);
        ASSERT_EQ(placed.size(), 8u);
        // A multiset ignores the order in which zbar reports symbols but still counts duplicates,
        // so a code read twice or missed fails. Only the texts are compared, not the types.
        std::multiset<std::string> want, got;
        for (const auto &c : placed)
            want.insert(c.qr ? c.data : fixtures::linear_expected(c.sym, c.data).data);
        for (const auto &d : fixtures::decode(p))
            got.insert(d.data);
        EXPECT_EQ(got, want) << (noisy ? "noisy" : "blank");
    }
}

} // namespace
