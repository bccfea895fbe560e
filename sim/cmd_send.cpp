/*
 * rtsim send: one command record to the service in the shared rendezvous
 * directory, e.g. while 'rtsim peer' shows what comes back.
 */
#include "cli.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

namespace rtsim {
namespace cli {

namespace {

// Option values wait here between parsing and running: CLI11 fills them in, send() reads them. cmd
// stays text so that send() can do the range check and quote a bad value back.
struct SendOptions {
    std::string cmd;
    int32_t param = RTMP_YUV_HEIGHT;
};

int send(const SendOptions &o) {
    long long cmd = 0;
    // These bounds let the later cast to int32_t keep the value: 2147483648 ends here with the
    // usage status instead of wrapping.
    if (!parse_number(o.cmd, INT32_MIN, INT32_MAX, 0, cmd)) {
        std::fprintf(stderr, "rtsim: CMD must be a 32-bit number, not '%s'\n",
                     escape_text(o.cmd).c_str());
        return kExitUsage;
    }
    Session s;
    if (!s.open(Session::Where::Shared))
        return kExitError;
    std::vector<uint8_t> reply;
    if (send_command(int32_t(cmd), o.param, &reply) != 0) {
        std::fprintf(stderr, "rtsim: no rtmp_client answers in %s\n", s.dir().c_str());
        return kExitError;
    }
    // Only zero or not matters: reply bytes 0 0 1 0 count 1, "not all zero". An empty reply counts
    // 0 and so also prints "all zero".
    size_t nonzero = 0;
    for (uint8_t b : reply)
        nonzero += b != 0;
    char line[128];
    std::snprintf(line, sizeof line, "sent cmd %lld param %" PRId32 ", reply %s", cmd, o.param,
                  nonzero ? "not all zero" : "all zero");
    out_line(line);
    return kExitOk;
}

} // namespace

Command add_send(CLI::App &app) {
    // Parsing writes to *o after this function has returned, so the callback's copy of the pointer
    // keeps it alive.
    auto o = std::make_shared<SendOptions>();
    CLI::App *c = app.add_subcommand("send", "send one command record to the service");
    c->footer("Sends one command record to the service in $AMBAIPC_DIR (e.g. 4 with\n"
              "--param 1080 while 'rtsim peer' shows what comes back).");
    c->add_option("--param", o->param, "param of the record (default 1080)");
    c->add_option("CMD", o->cmd, "the command, a 32-bit number")->required();
    return {c, [o] { return send(*o); }};
}

} // namespace cli
} // namespace rtsim
