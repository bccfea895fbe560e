/*
 * rtsim start: starts rtmp_client in the shared rendezvous directory and
 * leaves it running for later 'rtsim scan --attach' runs.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ambaipc_host.h"

namespace rtsim {
namespace cli {

namespace {

/* Whether a service already serves in dir: a connection to its socket is
 * accepted. Made here rather than with a client of the library, which
 * reports every failed connection on stderr. */
bool service_answers(const std::string &dir) {
    // The macro is a printf format, joined to the slash at compile time and filled with the
    // program id and version.
    char name[32];
    std::snprintf(name, sizeof name, "/" AMBAIPC_HOST_SOCKET_NAME, unsigned(RTMP_SVC_PROG_ID),
                  unsigned(RTMP_PROG_VERS));
    const std::string path = dir + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters is the
    // longest path tried. A longer one counts as nobody answering.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left behind by a dead service refuses the connection, so the file's presence
    // alone does not count as a service.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Replaces the file's content. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link, and mode 0600 applies only to a file created here. A short write counts as
// failure.
bool write_small_file(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close() stands first so that it runs even when the write failed.
    return ::close(fd) == 0 && ok;
}

// The probe comes first, so a directory already in use is left before anything is spawned. serve()
// precedes the spawn because the new process asks its start-up query at once and needs the answer
// to get ready.
int start(const ServiceOptions &o) {
    Session s;
    if (!s.open(Session::Where::Shared))
        return kExitError;
    const std::string &dir = s.dir();
    if (service_answers(dir)) {
        std::fprintf(stderr, "rtsim: an rtmp_client already serves in %s\n", dir.c_str());
        return kExitError;
    }
    if (!s.serve(o.addr, o.reply_cmd))
        return kExitError;

    const std::string log = dir + "/" + kLogFile;
    std::string err;
    pid_t pid = spawn_detached(service_path(o), {}, log, err);
    if (pid < 0) {
        std::fprintf(stderr, "rtsim: %s\n", err.c_str());
        return kExitError;
    }
    /* Not a Service of ours: its end is seen with waitpid. What it printed
     * is in the log, whatever happens to our standard output. */
    int status = 0;
    const Peer &peer = s.peer();
    Waited w =
        wait_until([&](milliseconds slice) { return peer.wait_cmd(RTMP_CMD_READY, 1, slice); },
                   kReadyTimeout, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                   /*watch_stdout=*/false);
    // The WNOHANG waitpid above has already reaped the child in this case, so its pid must not be
    // signalled or waited for again.
    if (w == Waited::ServiceEnded) {
        std::fprintf(stderr, "rtsim: rtmp_client ended before its readiness notice; see %s\n",
                     log.c_str());
        return kExitError;
    }
    // The child has not been reaped here, so it is killed and then waited for, leaving neither a
    // stray service nor a zombie.
    if (w != Waited::Ok) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        std::fprintf(stderr, "rtsim: %s\n",
                     g_signal ? "interrupted" : "no readiness notice in time");
        // An interruption follows the shell convention: SIGINT, signal 2, gives exit status 130.
        return g_signal ? 128 + g_signal : kExitError;
    }
    char addr[16];
    // Eight hex digits without a prefix: 0x1000 is written as 00001000.
    std::snprintf(addr, sizeof addr, "%08" PRIx32 "\n", o.addr);
    // Both files are written only after the readiness notice, so an earlier failure leaves
    // existing ones untouched. The address file is not attempted when the pid file fails.
    if (!write_small_file(dir + "/" + kPidFile, std::to_string(pid) + "\n") ||
        !write_small_file(dir + "/" + kAddrFile, addr)) {
        std::fprintf(stderr, "rtsim: cannot write %s/%s or %s: %s\n", dir.c_str(), kPidFile,
                     kAddrFile, std::strerror(errno));
        ::kill(pid, SIGTERM);
        return kExitError;
    }
    // Sized for two paths, since the log's path repeats the directory, plus the fixed words and
    // the pid.
    char line[PATH_MAX * 2 + 80];
    std::snprintf(line, sizeof line, "rtmp_client (pid %d) is running in %s, output in %s",
                  int(pid), dir.c_str(), log.c_str());
    out_line(line);
    return kExitOk;
}

} // namespace

Command add_start(CLI::App &app) {
    // Shared with the returned callback, which runs start() after this function's own pointer is
    // gone.
    auto o = std::make_shared<ServiceOptions>();
    CLI::App *c = app.add_subcommand("start", "start rtmp_client in $AMBAIPC_DIR for later "
                                              "'scan --attach' runs");
    c->footer("Answers the service's start-up query, waits for its readiness notice and\n"
              "leaves it running in the background, its output appended to\n"
              "$AMBAIPC_DIR/rtmp_client.log, its pid in rtmp_client.pid and the frame\n"
              "address it was given in rtmp_client.addr. Stop it with\n"
              "kill $(cat $AMBAIPC_DIR/rtmp_client.pid).");
    add_addr(c, *o);
    add_bin(c, *o);
    return {c, [o] { return start(*o); }};
}

} // namespace cli
} // namespace rtsim
