// The request-to-result measurement of the benchmarks, held against a
// service of known timing: the stub (bench/completion_stub.cpp) sleeps
// exactly one poll period after each notice, works exactly W per request and
// writes down its own times, so every figure the measurement reports can be
// checked against what the service really did. The bounds are the stub's own
// times, not how fast this machine is: causality is exact, and the rest
// allow a fifth of the poll period for the RPC and pipe paths under load,
// far below what a slip in the measurement's schedule costs (a request
// asked for right after a notice but sent most of a period later).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measurements.h"
#include "rtmp_msg.h"

namespace {

using harness::json;

constexpr double kPoll = 300.0; /* the stub's poll period, ms */
constexpr double kWork = 20.0;  /* its work per request, ms */
constexpr double kTol = kPoll / 5;

struct Stamp {
    int64_t arrival, look, notice;
};

void spin_ms(double ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
    while (std::chrono::steady_clock::now() < end) {
    }
}

double ms(int64_t a, int64_t b) {
    return double(b - a) / 1e6;
}

TEST(CompletionMeasurement, AgreesWithAServiceOfKnownTiming) {
    harness::Side s;
    ASSERT_TRUE(s.dir.ok() && s.peer.registered() && s.mem.ok());
    // Two frames whose in-process passes take a tenth of a period and one
    // and a half periods: the long one cannot be timed in the loop's sleep
    // and must neither delay the next request nor run at a look.
    const std::map<std::string, double> pass_ms = {{"short", 10.0}, {"long", 1.5 * kPoll}};
    for (const auto &p : pass_ms) {
        benchframes::Frame f;
        f.name = p.first;
        f.plane.assign(RTMP_YUV_SIZE, 0x80);
        s.frames.push_back(f);
    }
    const std::string stamps = s.dir.path() + "/stamps";
    measure::CompletionRun run;
    run.poll_ms = kPoll;
    run.uniform = 3;
    run.b2b = 3;
    run.binary = RTMP_BENCH_SYSTEM;
    run.args = {"--stub-service",      std::to_string(kPoll),
                std::to_string(kWork), "1",
                "--stub-stamps",       stamps};
    run.line_clock = {RTMP_BENCH_SYSTEM, "--line-clock", "8"};
    run.pass = [&](const benchframes::Frame &f) { spin_ms(pass_ms.at(f.name)); };
    measure::ClientMem client;
    json out = measure::completion(s, run, client);

    std::vector<Stamp> st;
    std::ifstream in(stamps);
    long long a, l, n;
    while (in >> a >> l >> n)
        st.push_back({a, l, n});
    const json &samples = out["samples"];
    ASSERT_EQ(samples.size(), s.frames.size() * 6);
    ASSERT_EQ(st.size(), samples.size() + out["unrecorded_requests"].get<size_t>());

    for (const json &x : samples) {
        SCOPED_TRACE(x.dump());
        const int64_t sent = x["sent_ns"], notice = x["notice_ns"];
        const Stamp *m = nullptr;
        const Stamp *prev = nullptr;
        for (size_t i = 0; i < st.size(); i++)
            if (st[i].arrival >= sent && st[i].arrival <= notice) {
                m = &st[i];
                prev = i > 0 ? &st[i - 1] : nullptr;
            }
        ASSERT_NE(m, nullptr) << "no request of the stub lies between sent and notice";
        ASSERT_NE(prev, nullptr);
        // Exact: one clock, and each step caused by the one before.
        EXPECT_LE(sent, m->arrival);
        EXPECT_LE(m->arrival, m->look);
        EXPECT_LE(m->look, m->notice);
        EXPECT_LE(m->notice, notice);
        EXPECT_LE(x["pass_end_ns"].get<int64_t>(), m->look) << "the pass ran at the look";
        EXPECT_FALSE(x["pass_at_look"].get<bool>());
        // The phase is the one asked for, and timed from the notice the
        // stub's sleep began at.
        EXPECT_NEAR(x["phase_ms"].get<double>(), x["asked_ms"].get<double>(), kTol);
        EXPECT_LE(prev->notice, x["prev_notice_ns"].get<int64_t>());
        EXPECT_NEAR(x["phase_ms"].get<double>(), ms(prev->notice, m->arrival), kTol);
        // The wait until the look, and the model's wait P - phase, against
        // the stub's own look.
        EXPECT_NEAR(x["wait_ms"].get<double>(), ms(sent, m->look), kTol);
        EXPECT_NEAR(kPoll - x["phase_ms"].get<double>(), ms(m->arrival, m->look), kTol);
        EXPECT_GE(ms(m->look, m->notice), kWork);
        EXPECT_NEAR(x["work_ms"].get<double>(), ms(m->look, m->notice), kTol);
        // One result, between the request and its notice.
        EXPECT_EQ(x["results"].get<int>(), 1);
        ASSERT_TRUE(x["first_ms"].is_number());
        EXPECT_GE(x["first_ms"].get<double>(), x["wait_ms"].get<double>() - kTol);
        EXPECT_LE(x["first_ms"].get<double>(), x["total_ms"].get<double>());
        // The long pass never fits into the sleep; the short one does, but
        // may be put off under load, which is no error.
        if (x["frame"] == "long") {
            EXPECT_TRUE(x["pass_alone"].get<bool>());
        }
    }
}

} // namespace
