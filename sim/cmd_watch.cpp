/*
 * rtsim watch: runs rtsim-watch, the program beside rtsim that plays clips,
 * raw sensor dumps and V4L2 devices to the service. A program of its own so
 * that FFmpeg's libraries (about 200 shared objects) load only for a watch,
 * never for every rtsim scan; this command hands it every argument as given.
 */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace rtsim {
namespace cli {

Command add_watch(CLI::App &app) {
    CLI::App *c = app.add_subcommand(
        "watch", "play a clip, a raw sensor dump or a V4L2 device to the service at the "
                 "real-time side's rhythm (rtsim watch --help tells more)");
    /* Everything, --help included, is rtsim-watch's. */
    c->set_help_flag();
    c->prefix_command();
    c->allow_extras();
    Command cmd;
    cmd.app = c;
    cmd.run = [c]() {
        const std::string prog = Service::self_dir() + "/rtsim-watch";
        std::vector<std::string> rest = c->remaining();
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (std::string &a : rest)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::fflush(stdout);
        ::execv(prog.c_str(), argv.data());
        std::fprintf(stderr, "rtsim: cannot run %s: %s%s\n", prog.c_str(), std::strerror(errno),
                     errno == ENOENT ? " (built where FFmpeg's development packages are installed)"
                                     : "");
        return kExitError;
    };
    return cmd;
}

} // namespace cli
} // namespace rtsim
