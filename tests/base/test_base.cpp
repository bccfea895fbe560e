// The text primitives of rtmp_base.h on their edges: where the UTF-8 cut
// falls, which sequences are well-formed, what the escape writes and that
// write-all survives short writes.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtmp_base.h"

namespace {

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

struct CutCase {
    const char *name;
    std::string text; // the kept part and what follows it
    size_t max;       // bytes kept at most
    size_t want;
};

class Utf8Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Utf8Cut, FallsBeforeASplitSequenceOnly) {
    const CutCase &c = GetParam();
    EXPECT_EQ(rtmp_utf8_cut(bytes(c.text), c.max, c.text.size()), c.want);
}

const CutCase kCuts[] = {
    {"ascii", "abcdef", 4, 4},
    {"two_byte_whole_before_cut", "ab\xc3\xa9z", 4, 4},
    {"two_byte_split", "abc\xc3\xa9", 4, 3},
    {"three_byte_split_after_lead", "ab\xe2\x82\xac", 3, 2},
    {"three_byte_split_after_one", "ab\xe2\x82\xac", 4, 2},
    {"four_byte_split_after_three", "a\xf0\x9f\x98\x80", 4, 1},
    {"four_byte_whole", "a\xf0\x9f\x98\x80z", 5, 5},
    {"lead_then_non_continuation_stays", "ab\xe2\x82z", 4, 4},
    {"only_continuations_stay", "\x80\x80\x80\x80\x80", 4, 4},
    {"stray_continuations_before_lead", "\x80\x80\xe2\x82\xac", 4, 2},
    {"lead_at_start", "\xe2\x82\xac", 1, 0},
    {"byte_that_leads_nothing", "ab\xff\x80", 3, 3},
    // The byte behind is not known: taken to continue the sequence.
    {"unknown_next_split", "ab\xe2", 3, 2},
    {"unknown_next_whole", "ab\xc3\xa9", 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Cut, testing::ValuesIn(kCuts),
                         [](const auto &info) { return std::string(info.param.name); });

struct SeqCase {
    const char *name;
    std::string bytes;
    size_t want;      // 0: not well-formed
    uint32_t want_cp; // when well-formed
};

class Utf8Seq : public testing::TestWithParam<SeqCase> {};

TEST_P(Utf8Seq, TakesWellFormedSequencesOnly) {
    const SeqCase &c = GetParam();
    uint32_t cp = 0xdeadbeef;
    ASSERT_EQ(rtmp_utf8_seq(bytes(c.bytes), c.bytes.size(), &cp), c.want);
    if (c.want != 0) {
        EXPECT_EQ(cp, c.want_cp);
    }
}

const SeqCase kSeqs[] = {
    {"empty", "", 0, 0},
    {"ascii", "A", 1, 0x41},
    {"nul", std::string(1, '\0'), 1, 0},
    {"two_bytes", "\xc3\xa9", 2, 0xe9},
    {"three_bytes", "\xe2\x82\xac", 3, 0x20ac},
    {"four_bytes", "\xf0\x9f\x98\x80", 4, 0x1f600},
    {"highest", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
    {"past_highest", "\xf4\x90\x80\x80", 0, 0},
    {"overlong_two", "\xc0\xaf", 0, 0},
    {"overlong_three", "\xe0\x80\xaf", 0, 0},
    {"surrogate", "\xed\xa0\x80", 0, 0},
    {"short", "\xe2\x82", 0, 0},
    {"bad_continuation", "\xe2\x28\xa1", 0, 0},
    {"lone_continuation", "\x80", 0, 0},
    {"leads_nothing", "\xff", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Seq, testing::ValuesIn(kSeqs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Escape, WritesControlBytesAsLowerCaseHexOthersAsTheyAre) {
    const std::string in = std::string("a\nb\x7f\x1b[", 6) + std::string(1, '\0') + "\xc3\xa9~";
    std::vector<char> out(RTMP_HEX_ESCAPE_LEN * in.size());
    size_t n = rtmp_escape_controls(in.data(), in.size(), out.data());
    EXPECT_EQ(std::string(out.data(), n), "a\\x0ab\\x7f\\x1b[\\x00\xc3\xa9~");
    char one[RTMP_HEX_ESCAPE_LEN];
    ASSERT_EQ(rtmp_hex_escape(0xab, one), size_t(RTMP_HEX_ESCAPE_LEN));
    EXPECT_EQ(std::string(one, sizeof one), "\\xab");
}

TEST(OwnerCheck, RefusesAnotherOwnerAndGroupOrOthersWritingWithOneWording) {
    char why[96] = "";
    EXPECT_EQ(rtmp_owner_check(1000, 0100600, 1000, why, sizeof why), 0);
    EXPECT_EQ(rtmp_owner_check(1000, 040755, 1000, why, sizeof why), 0);
    ASSERT_EQ(rtmp_owner_check(1000, 0100600, 0, why, sizeof why), -1);
    EXPECT_STREQ(why, "owned by uid 1000, not by uid 0");
    ASSERT_EQ(rtmp_owner_check(7, 040777, 7, why, sizeof why), -1);
    EXPECT_STREQ(why, "group or others may write it (mode 0777)");
    ASSERT_EQ(rtmp_owner_check(7, 0101620, 7, why, sizeof why), -1);
    EXPECT_STREQ(why, "group or others may write it (mode 1620)");
}

TEST(WriteAll, WritesEveryByteThroughAFullPipeAndFailsOnAClosedOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // More than a pipe holds at once, so the writer sees short writes while
    // the reader below drains it.
    const std::string data(256 * 1024, 'x');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        _exit(rtmp_write_all(fds[1], data.data(), data.size()) == 0 ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            got.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got.size(), data.size());

    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(rtmp_write_all(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

} // namespace
