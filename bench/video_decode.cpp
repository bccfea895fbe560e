// How fast rtsim-watch's frame source turns a clip into luma planes, on the
// CPU it is given: the decode alone, no service, no clock. A watch keeps up
// with a clip when this is at or above the clip's own frame rate.
#include <chrono>
#include <cstdio>
#include <string>

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "video.h"

int main(int argc, char **argv) {
    std::string clip;
    CLI::App app{"Decodes a clip as rtsim-watch does and prints frames per second as JSON.",
                 "rtmp_bench_video"};
    app.add_option("CLIP", clip, "the clip")->required();
    CLI11_PARSE(app, argc, argv);

    std::string err;
    rtsim::SourceOptions o;
    auto src = rtsim::open_source(clip, o, err);
    if (!src) {
        std::fprintf(stderr, "rtmp_bench_video: %s\n", err.c_str());
        return 1;
    }
    rtsim::GreyFrame f;
    uint64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int n;
    while ((n = src->next(f)) == 1)
        ++frames;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n < 0 || !src->error().empty()) {
        std::fprintf(stderr, "rtmp_bench_video: %s\n", src->error().c_str());
        return 1;
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    nlohmann::json j = {{"clip", clip},
                        {"frames", frames},
                        {"width", f.width},
                        {"height", f.height},
                        {"seconds", s},
                        {"fps", s > 0 ? double(frames) / s : 0},
                        {"clip_fps", src->fps()},
                        {"max_rss_kib", ru.ru_maxrss}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
}
