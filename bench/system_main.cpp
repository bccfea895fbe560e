/*
 * rtmp_bench_system: the figures that need the service in a process of its
 * own, measured from the real-time side (this process, which plays it with
 * the simulator's Peer and emulated physical memory). One file per
 * measurement (measurements.h); what they share is in harness.h.
 *
 * Writes one JSON document (--out) for bench/report/report.py.
 */
#include <cstdio>
#include <fstream>
#include <set>

#include <CLI/CLI.hpp>

#include "measurements.h"

using harness::json;

namespace {

// Runs up to four measurements of the service and gathers them in one JSON document, or serves as
// one of the helper processes that the hidden options select. main parses the command line into an
// Options, applies the smoke preset, then tries the helper modes in turn; when none matches, run
// sets up the simulated real-time side and takes the measurements. They run one after another on
// that one side, so each starts from the state the previous one left. A harness::Failure that
// reaches main becomes one line on standard error and exit status 1.
struct Options {
    std::string out = "-";
    double idle_seconds = 60;
    double phase_seconds = 2.5;
    int uniform = 25, b2b = 6, scans = 1000, rounds = 4;
    int cpu = -1; /* completion figures: -1 leaves the service where the scheduler puts it */
    std::vector<std::string> only;
    bool smoke = false;
    // The child modes this program starts itself in.
    bool harness = false;
    bool exact_heap = false;
    int zbar_only = 0;
    std::vector<double> stub; /* poll_ms work_ms results */
    std::string stub_stamps;
    int line_clock = 0;
    std::vector<std::string> planes;
};

int run(const Options &o) {
    harness::Side s;
    if (!s.dir.ok() || !s.peer.registered() || !s.mem.ok())
        harness::die("simulated real-time side not ready: " + s.mem.error());
    s.frames = benchframes::make_frames();

    std::set<std::string> only(o.only.begin(), o.only.end());
    // An empty --only list selects every measurement.
    auto want = [&](const char *stage) { return only.empty() || only.count(stage) != 0; };
    // Each key starts as null and is replaced when its measurement runs, so with --only idle the
    // document still has all four keys, three of them null.
    json doc = {
        {"completion", nullptr}, {"reply", nullptr}, {"memory", nullptr}, {"idle", nullptr}};
    // Handed to completion first and to memory later; with --only memory it gets there just as
    // constructed here.
    measure::ClientMem client;
    if (want("completion")) {
        // Progress goes to standard error because standard output may carry the JSON document.
        std::fprintf(stderr, "completion: %d+%d requests per frame...\n", o.uniform, o.b2b);
        measure::CompletionRun run;
        run.uniform = o.uniform;
        run.b2b = o.b2b;
        run.cpu = o.cpu;
        // The command line that starts this same executable in its line-clock mode; main there
        // calls line_clock_main(16, 100).
        run.line_clock = {harness::self_exe(), "--line-clock", "16"};
        doc["completion"] = measure::completion(s, run, client);
    }
    if (want("reply")) {
        std::fprintf(stderr, "reply latency: %d rounds of %.1f s idle and busy...\n", o.rounds,
                     o.phase_seconds);
        doc["reply"] = measure::reply(s, o.phase_seconds, o.rounds);
    }
    if (want("memory")) {
        std::fprintf(stderr, "memory: %d scans...\n", o.scans);
        doc["memory"] = measure::memory(s, o.scans, client);
    }
    if (want("idle")) {
        std::fprintf(stderr, "idle CPU: %.0f s...\n", o.idle_seconds);
        doc["idle"] = measure::idle(s, o.idle_seconds);
    }

    const std::string text = doc.dump(1) + "\n";
    if (o.out == "-") {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    std::ofstream f(o.out);
    f << text;
    if (!f)
        harness::die("cannot write " + o.out);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"rtmp_bench_system: the service's process-level figures, as JSON"};
    app.add_option("--out", o.out, "the JSON document ('-': standard output)");
    app.add_option("--idle-seconds", o.idle_seconds, "how long the idle figure watches");
    app.add_option("--samples", o.uniform, "random-phase requests per frame");
    app.add_option("--b2b", o.b2b, "requests per frame right after the previous notice");
    app.add_option("--scans", o.scans, "back-to-back scans of the memory figures");
    app.add_option("--phase-seconds", o.phase_seconds, "length of each idle or busy phase");
    app.add_option("--rounds", o.rounds, "idle and busy rounds of the reply figures");
    app.add_option("--cpu", o.cpu, "hold rtmp_client on this CPU for the completion figures");
    // One argument can name several: completion,idle gives two entries. A misspelt name is refused
    // at parsing; otherwise it would match no measurement and yield a document of nulls.
    app.add_option("--only", o.only, "only these measurements")
        ->delimiter(',')
        ->check(CLI::IsMember({"completion", "reply", "memory", "idle"}));
    app.add_flag("--smoke", o.smoke, "one short pass of each (the test suite's)");
    // An empty group name keeps an option out of the help text while it still parses.
    app.add_flag("--harness", o.harness)->group(""); /* child modes: not for the user */
    app.add_flag("--exact-heap", o.exact_heap)->group("");
    CLI::Option *zbar_only = app.add_option("--zbar-only", o.zbar_only)->group("");
    app.add_option("planes", o.planes)->group("")->needs(zbar_only);
    CLI::Option *stub = app.add_option("--stub-service", o.stub)->expected(3)->group("");
    app.add_option("--stub-stamps", o.stub_stamps)->group("")->needs(stub);
    app.add_option("--line-clock", o.line_clock)->group("");
    CLI11_PARSE(app, argc, argv);
    // Applied after parsing, so the preset wins over explicit values: --smoke --scans 500 still
    // makes 8 scans.
    if (o.smoke) {
        o.idle_seconds = 1;
        o.phase_seconds = 0.2;
        o.uniform = 1;
        o.b2b = 1;
        o.scans = 8;
        o.rounds = 1;
    }
    try {
        if (o.harness) {
            if (o.exact_heap)
                harness::exact_heap_exec(argv);
            return harness::harness_main();
        }
        // The vector is empty unless the option was given, and expected(3) holds it to three
        // numbers. The last is cut to a whole number, so 2.9 becomes 2.
        if (o.stub.size() == 3)
            return measure::stub_service_main(o.stub[0], o.stub[1], int(o.stub[2]), o.stub_stamps);
        if (o.line_clock > 0)
            return measure::line_clock_main(o.line_clock, 100);
        if (o.zbar_only > 0)
            return harness::zbar_only_main(o.zbar_only, o.planes);
        return run(o);
    } catch (const harness::Failure &e) {
        std::fprintf(stderr, "rtmp_bench_system: %s\n", e.what());
        return 1;
    }
}
