// rtsim-watch: the camera's service on a clip, a raw sensor dump or a live
// device. A program of its own, so that FFmpeg's libraries are loaded only
// when a moving picture is watched, never by every rtsim scan; `rtsim watch`
// runs it.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "watch.h"

namespace {

// The fourth conversion is there to fail: "1920x1080" fills exactly three, while "1920x1080p"
// fills a fourth and is refused. w and h are written only on success, so a refused text leaves the
// caller's values as they were.
bool parse_size(const std::string &s, int &w, int &h) {
    unsigned a = 0, b = 0;
    char x = 0, rest = 0;
    if (std::sscanf(s.c_str(), "%u%c%u%c", &a, &x, &b, &rest) != 3 || (x != 'x' && x != 'X'))
        return false;
    // %u also takes a minus sign and wraps the number round, so "-1x1080" gets this far and is
    // stopped by the upper bound.
    if (a == 0 || b == 0 || a > 16384 || b > 16384)
        return false;
    w = int(a);
    h = int(b);
    return true;
}

/* Services for an every-frame run: each spends most of a pass asleep (the
 * service looks once per poll period), so more services than CPUs still
 * pay, up to a bound that keeps the machine usable. */
unsigned default_jobs() {
    // The standard lets this return 0 when the CPU count cannot be told; taken as 1, it keeps the
    // result in 1..8.
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;
    return std::min(n, 8u);
}

} // namespace

// Parsing fills the options in two stages. CLI11 stores and range-checks the plain ones, while
// raw, size, border, addr and shard arrive as text and are converted afterwards, where an empty
// string means the option was not given. The source kind, the shard and the job count are settled
// next, in that order, before the worker arguments are built and watch() supplies the exit status.
int main(int argc, char **argv) {
    rtsim::WatchOptions o;
    std::string raw, size, border, addr, shard;
    CLI::App app{"Plays a clip, a raw sensor dump or a V4L2 device to rtmp_client at the "
                 "real-time side's rhythm and prints what each pass read.",
                 "rtsim watch"};
    app.set_version_flag("--version", std::string("rtsim-watch 1.1"));
    app.add_option("SOURCE", o.source,
                   "a video file FFmpeg reads (MP4, MKV, AVI, Y4M, ...), a raw dump "
                   "(--raw-format) or a device such as /dev/video0")
        ->required();
    CLI::Option_group *src = app.add_option_group("Source");
    src->add_option("--raw-format", raw, "the source is a raw dump of nv12, i420 or y800 frames")
        ->check(CLI::IsMember({"nv12", "i420", "y800"}));
    src->add_option("--size", size, "a raw dump's frame size, WxH (e.g. 1920x1080)");
    src->add_option("--fps", o.src.fps,
                    "frames per second (raw dumps: default 30; others: instead of the stream's)")
        ->check(CLI::Range(0.01, 1000.0));
    src->add_option("--border", border,
                    "how a frame that is not 1920x1080 is fitted, as rtsim scan fits a picture");
    CLI::Option_group *timing = app.add_option_group("Timing");
    timing
        ->add_option("--rate", o.rate,
                     "scan requests per second on the clip's clock (default: one after each "
                     "completion notice, as the real-time side does)")
        ->check(CLI::Range(0.01, 100.0));
    CLI::Option *every = timing->add_flag(
        "--every-frame", o.every_frame,
        "scan every frame once, time ignored (not for devices), spread over -j services");
    // The range begins at 1, so a jobs value of 0 after parsing can only mean that -j was not
    // given.
    timing->add_option("-j,--jobs", o.jobs, "services for --every-frame (default: CPUs, at most 8)")
        ->check(CLI::Range(1, 64))
        ->needs(every);
    CLI::Option_group *out = app.add_option_group("Output");
    CLI::Option *all = out->add_flag("--all", o.all, "every result: 'SECONDS FRAME TYPE:TEXT'");
    out->add_flag("--json", o.json, "one JSON object per pass: {\"t\", \"frame\", \"results\"}")
        ->excludes(all);
    out->add_flag("-q,--quiet", o.quiet, "no summary on standard error");
    out->add_option("--plot", o.plot, "write a timeline of the reads as PNG");
    app.add_option("--bin", o.bin, "the service binary (default: rtmp_client beside rtsim)");
    app.add_option("--addr", addr, "frame address answered to the service, hex (default 10000000)");
    app.add_flag("-v,--verbose", o.verbose, "show the service's own lines on standard error");
    // An empty group name keeps the option out of the help text while it still parses.
    app.add_option("--shard", shard, "(internal) K/N: a worker of an every-frame run")->group("");
    app.footer("Default output is zbarcam's: a TYPE:TEXT line when a symbol is first read, or read "
               "again after it was out of view for a while. At the end standard error gets a "
               "summary: each distinct symbol, when it was first read, and in how many passes.\n"
               "Exit status: 0 something was read, 4 nothing was, 1 an error (a damaged or "
               "truncated clip: after the results so far), 2 a usage error, 128 + the signal when "
               "interrupted.");
    try {
        // --help and --version leave parse() as exceptions too; app.exit prints their text and
        // gives status 0.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    auto usage = [](const std::string &why) {
        std::fprintf(stderr, "rtsim watch: %s\n", why.c_str());
        return 2;
    };
    if (!raw.empty()) {
        // The result can be ignored because IsMember has already refused every other name.
        rtsim::parse_raw_format(raw, o.src.raw);
        if (size.empty() || !parse_size(size, o.src.raw_width, o.src.raw_height))
            return usage("--raw-format needs --size WxH");
    } else if (!size.empty()) {
        return usage("--size is for raw dumps (--raw-format)");
    }
    if (!border.empty() && !rtsim::parse_fit(border, o.fit))
        return usage("--border: not a fitting: " + border);
    if (!addr.empty()) {
        char *end = nullptr;
        // Base 16 takes the address with or without 0x. No digits leaves end at the start, and
        // trailing characters leave it short of the terminator; both are refused.
        unsigned long v = std::strtoul(addr.c_str(), &end, 16);
        if (end == addr.c_str() || *end != '\0' || v > 0xffffffffUL)
            return usage("--addr: not a 32-bit hex address: " + addr);
        o.addr = uint32_t(v);
    }
    // With --raw-format even a path under /dev/ counts as a dump, so --every-frame is accepted for
    // it.
    const bool device = o.source.compare(0, 5, "/dev/") == 0 && o.src.raw == rtsim::RawFormat::None;
    if (device && o.every_frame)
        return usage("--every-frame is for recorded sources; a device plays live");
    if (!shard.empty()) {
        int k = -1, n = 0;
        char rest = 0;
        // "2/4" fills two conversions and passes; "4/4" fails because shards count from 0, and
        // "2/4x" fills a third.
        if (std::sscanf(shard.c_str(), "%d/%d%c", &k, &n, &rest) != 2 || n < 1 || k < 0 || k >= n)
            return usage("--shard: K/N with 0 <= K < N");
        o.shard = k;
        o.shards = n;
        o.every_frame = true;
        // Set before the default is chosen below, so a worker keeps one job whatever the CPU
        // count.
        o.jobs = 1;
    }
    if (o.every_frame && o.jobs == 0)
        o.jobs = default_jobs();

    /* A worker runs the same source with the same settings. */
    std::vector<std::string> worker_args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-j" || a == "--jobs" || a == "--plot") {
            // Skips the option's separate value too; left in, the 4 of "-j 4" would reach the
            // worker as a stray positional argument.
            ++i;
            continue;
        }
        // These are the joined spellings, such as "-j4", and the flags without a value. "--json"
        // needs its own test, since its first two characters are "--".
        if (a.compare(0, 2, "-j") == 0 || a.compare(0, 7, "--jobs=") == 0 ||
            a.compare(0, 7, "--plot=") == 0 || a == "--all" || a == "--json" || a == "-q" ||
            a == "--quiet" || a == "-v" || a == "--verbose")
            continue;
        worker_args.push_back(a);
    }
    // Any -q of the user's was dropped above, so it is added here once: "clip.mp4 --every-frame -j
    // 4 --all" becomes "clip.mp4 --every-frame -q".
    worker_args.push_back("-q");
    return rtsim::watch(o, worker_args);
}
