/*
 * What the rtsim commands share: exit statuses, the signal and standard
 * output watch, the one wait loop, the set-up of a rendezvous directory with
 * the emulated memory and the peer in it (a Session), starting and stopping
 * the service, and the options more than one command takes.
 *
 * Each command lives in a file of its own (cmd_*.cpp) and hands main a
 * Command: its CLI11 subcommand and what runs it once parsed.
 */
#ifndef RTSIM_CLI_H
#define RTSIM_CLI_H

#include "rtsim.h"

#include <signal.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace rtsim {
namespace cli {

using std::chrono::milliseconds;

/* Exit statuses, as zbarimg has them. */
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoSymbol = 4;
/* A closed standard output ends rtsim quietly with the status a shell shows
 * for a process ended by SIGPIPE. */
constexpr int kExitPipe = 128 + SIGPIPE;

constexpr milliseconds kReadyTimeout(10000);
constexpr milliseconds kScanTimeout(30000);
constexpr milliseconds kStopTimeout(2000);
/* No deadline: the wait ends only on its event, a signal or a closed
 * standard output. */
constexpr milliseconds kForever(-1);

/* The files `rtsim start` leaves beside the service it started. */
extern const char *const kAddrFile;
extern const char *const kLogFile;
extern const char *const kPidFile;

/* A command: its subcommand, and what runs it once the command line has
 * been parsed (its exit status). */
struct Command {
    CLI::App *app = nullptr;
    std::function<int()> run;
};

/* What bounds the number of services of a batch (jobs.cpp): the CPUs rtsim
 * may use, the services kept ones would need to keep them busy through the
 * poll period (`kept`, for the record), the fresh ones that do (`by_cpu`),
 * the services the available memory holds (`by_memory`: -j above it is
 * refused) and the default's share of it (`by_budget`). `jobs` is the
 * default: the smallest of these and the pictures. */
struct JobBounds {
    int cpus = 1;
    double poll_ms = 0, scan_ms = 0;
    long kept = 1, by_cpu = 1, by_memory = 1, by_budget = 1;
    long available_kib = -1, per_service_kib = 0;
    int jobs = 1;
};
JobBounds job_bounds(size_t images);

Command add_run(CLI::App &app);
Command add_scan(CLI::App &app);
Command add_start(CLI::App &app);
Command add_peer(CLI::App &app);
Command add_send(CLI::App &app);
Command add_watch(CLI::App &app);

/* ---- signals and standard output ---------------------------------------- */

/* Set by the signal thread on SIGINT, SIGTERM or SIGHUP (the signal, and how
 * many have come); every wait looks at it, so an interrupted run still stops
 * its service and removes its directory. */
extern std::atomic<int> g_signal;
extern std::atomic<int> g_signals;

/* Blocks SIGINT, SIGTERM and SIGHUP in every thread and waits for them on a
 * thread of its own; ignores SIGPIPE (a closed pipe is seen where we write).
 * Called before any other thread exists. */
void start_signal_thread();

/* "rtsim: interrupted" on stderr, unless g_quiet_interrupt; the status of
 * the signal that came. */
int interrupted();

/* Set in a -j worker: its parent says it was interrupted, once for all. */
extern bool g_quiet_interrupt;

/* Whether SIGINT, SIGTERM or SIGHUP has come, also one the signal thread
 * has not taken yet: a signal to the process group is pending here from
 * the moment it is sent, before any child it also reached can react. */
bool signal_came();

/* Whether standard output's reader has gone (seen by a write or by polling
 * the pipe). */
bool stdout_closed();
/* Whether a write has already found it closed (no polling). */
bool stdout_seen_closed();

/* Writes one line to standard output; false when the reader has gone. */
bool out_line(const std::string &line);

/* s as a number of base `base` in [lo, hi], the whole string. */
bool parse_number(const std::string &s, long long lo, long long hi, int base, long long &out);

/* ---- the service and its peer --------------------------------------------- */

/* What the commands that serve as the real-time side or start the service
 * take from the command line. */
struct ServiceOptions {
    uint32_t addr = PeerConfig().yuv_addr;
    bool addr_given = false;
    int32_t reply_cmd = RTMP_CMD_QUERY_FRAME;
    std::string bin;
    bool verbose = false;
};

/* --addr HEX, parsed into o.addr once; --reply-cmd; --bin; -v. */
void add_addr(CLI::App *c, ServiceOptions &o);
void add_reply_cmd(CLI::App *c, ServiceOptions &o);
void add_bin(CLI::App *c, ServiceOptions &o);
void add_verbose(CLI::App *c, ServiceOptions &o);

/* The service binary: --bin, else the installed one, else rtmp_client beside
 * rtsim (Service::default_binary). */
std::string service_path(const ServiceOptions &o);

enum class Waited { Ok, Timeout, Signal, ServiceEnded, Closed };

/* The one wait loop: calls done(slice) in short slices until it holds, so
 * that a signal, a closed standard output (when watched) or the end of the
 * service (ended() holding, when given) cuts the wait short. The time-out
 * is stretched by scaled(); kForever waits without one. */
Waited wait_until(const std::function<bool(milliseconds)> &done, milliseconds timeout,
                  const std::function<bool()> &ended = nullptr, bool watch_stdout = true);

/* Reports a wait that did not end well (what: what was waited for); the
 * exit status. svc, when given, has its output dumped. */
int wait_failed(Waited w, const char *what, milliseconds timeout, Service *svc);

/* The service's captured output on stderr, each line escaped. */
void dump_service_output(Service &svc);

/* One line per record, for run and peer. */
void print_record(const Record &r, const ServiceOptions &o);

/* A rendezvous directory with the emulated memory and the real-time side's
 * program in it: the private one a run makes for itself, or the shared one
 * ($AMBAIPC_DIR, else the stand-in's default) that start, peer, send and
 * scan --attach use. Each step says on stderr why it failed. */
class Session {
  public:
    enum class Where { Private, Shared };
    bool open(Where where);
    /* The emulated memory at addr and the peer answering addr and reply_cmd
     * to the frame-address query. */
    bool serve(uint32_t addr, int32_t reply_cmd);

    const std::string &dir() const { return dir_; }
    PhysMem &mem() { return *mem_; }
    Peer &peer() { return *peer_; }

    /* Waits for the nth record with this cmd (see wait_until). */
    Waited wait_record(int32_t cmd, size_t nth, milliseconds timeout, Service *svc) const;

    /* Starts the service in this directory and waits for its readiness
     * notice; -1 when it is ready, else the exit status. */
    int start_service(const ServiceOptions &o, std::unique_ptr<Service> &svc) const;

  private:
    std::unique_ptr<RendezvousDir> priv_;
    std::string dir_;
    std::unique_ptr<PhysMem> mem_;
    std::unique_ptr<Peer> peer_;
};

/* SIGTERM ends the service at once (it keeps the default disposition);
 * SIGKILL only if it has not gone within the bound. */
void stop_service(Service &svc);

} // namespace cli
} // namespace rtsim

#endif /* RTSIM_CLI_H */
