// Barcode texts shown on a terminal and in JSON: any byte may arrive. The
// JSON form is always valid UTF-8: a byte that is not becomes U+FFFD.
#include <gtest/gtest.h>

#include "rtsim.h"

namespace {

struct TextCase {
    std::string in, shown, json;
};

class TextEscape : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEscape, TerminalAndJsonForms) {
    const TextCase &c = GetParam();
    EXPECT_EQ(rtsim::escape_text(c.in), c.shown);
    EXPECT_EQ(rtsim::json_quote(c.in), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextEscape,
    ::testing::Values(TextCase{"HELLO", "HELLO", "\"HELLO\""}, TextCase{"", "", "\"\""},
                      TextCase{"a\nb\r\tc", "a\\x0ab\\x0d\\x09c", "\"a\\nb\\r\\tc\""},
                      TextCase{"\x1b[2J\x7f", "\\x1b[2J\\x7f", "\"\\u001b[2J\x7f\""},
                      TextCase{std::string("a\0b", 3), "a\\x00b", "\"a\\u0000b\""},
                      TextCase{"say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
                      // Well-formed UTF-8 stays, the C1 controls (here CSI) do not.
                      TextCase{"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                               "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
                      TextCase{"\xc2\x9b"
                               "31m",
                               "\\xc2\\x9b"
                               "31m",
                               "\"\xc2\x9b"
                               "31m\""},
                      // Stray, truncated, overlong and surrogate sequences.
                      TextCase{"\xff", "\\xff", "\"\xef\xbf\xbd\""},
                      TextCase{"\xe2\x82", "\\xe2\\x82", "\"\xef\xbf\xbd\""},
                      TextCase{"\xc0\xaf", "\\xc0\\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
                      TextCase{"\xed\xa0\x80", "\\xed\\xa0\\x80",
                               "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}));

} // namespace
