// A scan's results as read from the service's log lines and from a -j
// worker's line: both parsed, neither trusted.
#include <gtest/gtest.h>

#include "results.h"

namespace {

using rtsim::ImageResult;
using rtsim::Symbol;

std::vector<Symbol> symbols(size_t n) {
    return std::vector<Symbol>(n);
}

// The pass that ended last is the one matched; a text logged longer than it
// was sent is cut; a pass whose lines have not all come yet is no match.
TEST(MatchPass, TakesTheLastCompletePassWithItsTypesAndCuts) {
    const std::vector<std::string> log = {
        "Rtmp client recieve cmd = 4.",
        "zbar_scan_image n = 1, img_h = 1080.",
        "decoded QR-Code symbol \"OLD\"",
        "rtm_data.msg:OLD",
        "Rtmp client recieve cmd = 4.",
        "zbar_scan_image n = 2, img_h = 1080.",
        "decoded EAN-13 symbol \"4006381333931\"",
        "rtm_data.msg:4006381333931",
        "decoded QR-Code symbol \"a \\x22quoted\\x22 symbol \\\"text\\\" longer\"",
        "rtm_data.msg:a \\x22quoted\\x22 symbol \\\"text\\\"",
    };
    auto two = symbols(2);
    EXPECT_EQ(rtsim::match_pass(log, 0, two), log.size());
    EXPECT_EQ(two[0].type, "EAN-13");
    EXPECT_FALSE(two[0].truncated);
    EXPECT_EQ(two[1].type, "QR-Code");
    EXPECT_TRUE(two[1].truncated);

    auto one = symbols(1);
    EXPECT_EQ(rtsim::match_pass(log, 0, one), 4u);
    EXPECT_EQ(one[0].type, "QR-Code");
    EXPECT_EQ(rtsim::match_pass(log, 4, one), 0u) << "no pass of one symbol after line 4";

    const std::vector<std::string> partial(log.begin(), log.end() - 1);
    auto again = symbols(2);
    EXPECT_EQ(rtsim::match_pass(partial, 4, again), 0u);
    auto none = symbols(0);
    EXPECT_EQ(rtsim::match_pass({"zbar_scan_image n = 0, img_h = 1080."}, 0, none), 1u);
}

TEST(WorkerLine, CarriesEveryByteAndRefusesWhatIsNotOne) {
    ImageResult r;
    r.ms = 12.5;
    r.fitting = "paper";
    r.symbols.resize(2);
    r.symbols[0].type = "QR-Code";
    r.symbols[0].text = std::string("\0\xff\n\"x", 5);
    r.symbols[0].truncated = true;
    r.symbols[1].type = "EAN-13";
    r.symbols[1].text = "4006381333931";
    // What --xml adds goes through as well.
    r.symbols[1].attrs_known = true;
    r.symbols[1].quality = 199;
    r.symbols[1].orientation = "UP";
    r.symbols[1].configs = "EMIT_CHECK";
    const std::string line = rtsim::worker_line(r, 2);
    size_t index = 0;
    ImageResult back;
    ASSERT_TRUE(rtsim::parse_worker_line(line, 3, index, back)) << line;
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(back.ms, 12.5);
    EXPECT_EQ(back.fitting, "paper");
    ASSERT_EQ(back.symbols.size(), 2u);
    EXPECT_EQ(back.symbols[0].text, r.symbols[0].text);
    EXPECT_TRUE(back.symbols[0].truncated);
    EXPECT_EQ(back.symbols[1].type, "EAN-13");
    EXPECT_FALSE(back.symbols[0].attrs_known);
    EXPECT_TRUE(back.symbols[1].attrs_known);
    EXPECT_EQ(back.symbols[1].quality, 199);
    EXPECT_EQ(back.symbols[1].orientation, "UP");
    EXPECT_EQ(back.symbols[1].modifiers, "");
    EXPECT_EQ(back.symbols[1].configs, "EMIT_CHECK");

    ImageResult err;
    err.error = "x.png: truncated";
    ASSERT_TRUE(rtsim::parse_worker_line(rtsim::worker_line(err, 0), 1, index, back = {}));
    EXPECT_EQ(back.error, err.error);

    for (const std::string &bad : {
             std::string(""), std::string("not json"), std::string("[1,2]"),
             std::string(R"({"i":3,"results":[]})"), // index past the worker's pictures
             std::string(R"({"i":-1,"results":[]})"), std::string(R"({"i":0})"),
             std::string(R"({"i":0,"results":[{"type":"zz","hex":"00"}]})"), // not hex
             std::string(R"({"i":0,"results":[{"type":"41","hex":"0"}]})"),  // odd length
             std::string(R"({"i":0,"results":[7]})"),
             std::string(R"({"i":0,"error":5,"results":[]})"),
             std::string(R"({"i":0,"fitting":7,"results":[]})"),
             std::string(R"({"i":0,"fitting":"7","results":[]})"), // odd length
             std::string(R"({"i":0,"results":[{"type":"41","hex":"41","attrs":[1,"5550"]}]})"),
             std::string(R"({"i":0,"results":[{"type":"41","hex":"41","attrs":[1,"x","",""]}]})"),
         })
        EXPECT_FALSE(rtsim::parse_worker_line(bad, 3, index, back = {})) << bad;
}

} // namespace
