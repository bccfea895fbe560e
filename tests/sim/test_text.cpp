// Barcode texts shown on a terminal and in JSON: any byte may arrive. The
// JSON form is always valid UTF-8: a byte that is not becomes U+FFFD.
#include <gtest/gtest.h>

#include "rtsim.h"

namespace {

struct TextCase {
    const char *name; /* the test's name: what kind of text it is */
    std::string in, shown, json;
};

/* gtest prints a parameter it knows nothing of as a byte dump. */
void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

class TextEscape : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEscape, TerminalAndJsonForms) {
    const TextCase &c = GetParam();
    EXPECT_EQ(rtsim::escape_text(c.in), c.shown);
    EXPECT_EQ(rtsim::json_quote(c.in), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextEscape,
    ::testing::Values(
        TextCase{"Plain", "HELLO", "HELLO", "\"HELLO\""}, TextCase{"Empty", "", "", "\"\""},
        TextCase{"LineBreaksAndTab", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c", "\"a\\nb\\r\\tc\""},
        TextCase{"TerminalEscapeAndDel", "\x1b[2J\x7f", "\\x1b[2J\\x7f", "\"\\u001b[2J\x7f\""},
        TextCase{"EmbeddedNul", std::string("a\0b", 3), "a\\x00b", "\"a\\u0000b\""},
        TextCase{"QuotesAndBackslash", "say \"hi\" \\o/", "say \"hi\" \\o/",
                 "\"say \\\"hi\\\" \\\\o/\""},
        // Well-formed UTF-8 stays, the C1 controls (here CSI) do not.
        TextCase{"Utf8", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                 "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        TextCase{"C1Control",
                 "\xc2\x9b"
                 "31m",
                 "\\xc2\\x9b"
                 "31m",
                 "\"\xc2\x9b"
                 "31m\""},
        // Stray, truncated, overlong and surrogate sequences.
        TextCase{"StrayByte", "\xff", "\\xff", "\"\xef\xbf\xbd\""},
        TextCase{"TruncatedSequence", "\xe2\x82", "\\xe2\\x82", "\"\xef\xbf\xbd\""},
        TextCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        TextCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80",
                 "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

} // namespace
