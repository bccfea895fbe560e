/*
 * rtsim: the real-time side of the camera, simulated on a development host.
 *
 * It drives rtmp_client the way the camera's real-time OS does: it answers
 * the service's frame-address query, keeps the luma plane in the emulated
 * physical memory, sends scan requests and prints the notices and results
 * that come back. `rtsim scan` prints them as zbarimg does, so that scripts
 * written for zbarimg take rtsim unchanged. `rtsim --help` has the commands;
 * each lives in its own cmd_*.cpp over the set-up in cli.h.
 */
#include "cli.h"
#include "decode_child.h"

#include <cstdio>
#include <cstring>

using namespace rtsim::cli;

int main(int argc, char **argv) {
    /* rtsim's own decode helper (a batch's pictures are decoded there), not
     * a command: it takes no part in the command line. */
    if (argc == 4 && std::strcmp(argv[1], rtsim::kDecodeHelperArg) == 0)
        return rtsim::decode_helper_main(argv[2], argv[3]);

    /* Lines reach a pipe as they are printed, also from the library's thread. */
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    CLI::App app{"Plays the camera's real-time side against rtmp_client on this host.", "rtsim"};
    app.set_version_flag("--version", std::string("rtsim 1.1"));
    app.require_subcommand(0, 1);
    app.footer("With no command, rtsim runs 'run'. 'rtsim COMMAND --help' tells more.\n"
               "\n"
               "Example, a service kept running between scans:\n"
               "  export AMBAIPC_DIR=$(mktemp -d)\n"
               "  rtsim start\n"
               "  rtsim scan --attach qr.png label.jpg\n"
               "  kill $(cat $AMBAIPC_DIR/rtmp_client.pid)");
    const Command run = add_run(app);
    const Command commands[] = {run, add_scan(app), add_start(app), add_peer(app), add_send(app)};
    /* Without a command the arguments are run's: they are left over from
     * the top level and handed to it (the default command). The commands
     * themselves take no arguments they do not know. */
    for (const Command &c : commands)
        c.app->allow_extras(false);
    const Command watch = add_watch(app); /* takes every argument as given */
    app.allow_extras();

    try {
        app.parse(argc, argv);
        std::vector<std::string> rest = app.remaining_for_passthrough();
        if (app.get_subcommands().empty()) {
            if (!rest.empty() && rest.back()[0] != '-') {
                std::fprintf(stderr, "rtsim: unknown command '%s' (see rtsim --help)\n",
                             rtsim::escape_text(rest.back()).c_str());
                return kExitUsage;
            }
            run.app->parse(rest);
        } else if (!rest.empty()) {
            throw CLI::ExtrasError(std::vector<std::string>(rest.rbegin(), rest.rend()));
        }
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "rtsim: %s (see rtsim --help)\n",
                     rtsim::escape_text(e.what()).c_str());
        return kExitUsage;
    }
    if (watch.app->parsed())
        return watch.run();
    start_signal_thread();
    for (const Command &c : commands)
        if (c.app->parsed())
            return c.run();
    return run.run();
}
