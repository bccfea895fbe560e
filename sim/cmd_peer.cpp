/*
 * rtsim peer: serves as the real-time side in the shared rendezvous
 * directory, printing every record, for a service started by hand.
 */
#include "cli.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace rtsim {
namespace cli {

namespace {

struct PeerOptions {
    ServiceOptions svc;
    bool until_ready = false;
};

int peer(const PeerOptions &o) {
    Session s;
    if (!s.open(Session::Where::Shared) || !s.serve(o.svc.addr, o.svc.reply_cmd))
        return kExitError;
    s.peer().on_record([&o](const Record &r) { print_record(r, o.svc); });
    std::fprintf(stderr, "rtsim: serving the real-time side in %s (yuv_addr 0x%08" PRIx32 ")\n",
                 s.dir().c_str(), o.svc.addr);
    const Peer &p = s.peer();
    Waited w = wait_until(
        [&](milliseconds slice) {
            if (o.until_ready)
                return p.wait_cmd(RTMP_CMD_READY, 1, slice);
            std::this_thread::sleep_for(slice);
            return false;
        },
        kForever);
    /* Interrupted is how a peer is meant to end. */
    return w == Waited::Closed ? kExitPipe : kExitOk;
}

} // namespace

Command add_peer(CLI::App &app) {
    auto o = std::make_shared<PeerOptions>();
    CLI::App *c = app.add_subcommand("peer", "serve as the real-time side, printing every record");
    c->footer("Serves as the real-time side in $AMBAIPC_DIR, printing every record that\n"
              "arrives, until interrupted. For a service started by hand, e.g. under a\n"
              "debugger: start 'rtsim peer --until-ready' first, then rtmp_client; once\n"
              "the peer has left, 'scan --attach --addr HEX' drives the service.");
    add_addr(c, o->svc);
    add_reply_cmd(c, o->svc);
    c->add_flag("--until-ready", o->until_ready, "end at the service's readiness notice");
    return {c, [o] { return peer(*o); }};
}

} // namespace cli
} // namespace rtsim
