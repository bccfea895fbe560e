/*
 * rtsim run (also rtsim with no command): starts the service in a private
 * rendezvous directory, sends scan requests one after another and prints
 * every record that comes back.
 */
#include "cli.h"

#include <cstdio>

namespace rtsim {
namespace cli {

namespace {

struct RunOptions {
    ServiceOptions svc;
    int n = 1;
    int32_t param = RTMP_YUV_HEIGHT;
};

int run(const RunOptions &o) {
    Session s;
    if (!s.open(Session::Where::Private) || !s.serve(o.svc.addr, o.svc.reply_cmd))
        return kExitError;
    s.peer().on_record([&o](const Record &r) { print_record(r, o.svc); });

    std::unique_ptr<Service> svc;
    int rc = s.start_service(o.svc, svc);
    if (rc >= 0)
        return rc;
    for (int i = 0; i < o.n; ++i) {
        size_t done = 0;
        for (const Record &r : s.peer().records())
            done += r.cmd() == RTMP_CMD_SCAN_DONE;
        if (send_command(RTMP_CMD_SCAN, o.param) != 0) {
            std::fprintf(stderr, "rtsim: scan request %d not accepted by rtmp_client\n", i + 1);
            return kExitError;
        }
        Waited w = s.wait_record(RTMP_CMD_SCAN_DONE, done + 1, kScanTimeout, svc.get());
        if (w != Waited::Ok)
            return wait_failed(w, "completion notice", kScanTimeout, svc.get());
    }
    stop_service(*svc);
    return kExitOk;
}

} // namespace

Command add_run(CLI::App &app) {
    auto o = std::make_shared<RunOptions>();
    CLI::App *c = app.add_subcommand("run", "start the service, send scan requests, print every "
                                            "notice and result, stop it (the default)");
    c->footer("Starts rtmp_client in a private rendezvous directory, waits for its readiness\n"
              "notice, sends N scan requests (command 4, param P) one after another, each\n"
              "after the completion notice of the one before, prints every notice and\n"
              "result as it arrives and stops the service.");
    c->add_option("-n", o->n, "scan requests to send (default 1)")->check(CLI::NonNegativeNumber);
    c->add_option("--param", o->param, "param of the requests (default 1080)");
    add_addr(c, o->svc);
    add_reply_cmd(c, o->svc);
    add_bin(c, o->svc);
    add_verbose(c, o->svc);
    return {c, [o] { return run(*o); }};
}

} // namespace cli
} // namespace rtsim
