/*
 * rtmp_supervise [--check] [--respawn] [--pidfile FILE] DEST
 *
 * Starts rtmp_client as its child and owns its start, its log and its end,
 * for the init script and the systemd unit alike:
 *
 * - Both of the service's streams are always read at once and go to DEST
 *   ("syslog", "journal" or a file) cut into marked pieces, through a queue
 *   of a fixed size (supervise_log.h): a log that stalls or goes away never
 *   makes the service wait in a write while the real-time side waits for
 *   its results.
 * - SIGTERM, SIGINT and SIGHUP are passed on to the service; after a stop
 *   (SIGTERM, SIGINT) that it outlives by RTMP_STOP_WAIT seconds it is
 *   killed. When it ends, one line says how ("rtmp_client ended with status
 *   N" / "rtmp_client killed by signal S"), and this program exits with the
 *   service's status (128 + S for a signal), so that Restart=on-failure and
 *   the init script see what happened.
 * - A scan pass that hangs (a "Rtmp client recieve cmd" line and no
 *   "zbar_scan_image" line after it within RTMP_HANG_LIMIT seconds; zbar's
 *   decoder can loop for ever on some frames) is ended with one line saying
 *   so, and the exit status is that of the killed service. With --respawn
 *   (for an init that would not start it again) the service is started
 *   again instead, after 5 seconds.
 * - Under systemd with WatchdogSec=, the watchdog is fed while no pass is
 *   overdue.
 *
 * Settings come from the environment (supervise_settings.h) and are checked
 * before anything starts: a bad one ends this program with status 2 and one
 * line on standard error naming it and its range. --check does only that.
 * --pidfile receives this program's pid (the one to signal).
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "supervise_log.h"
#include "supervise_settings.h"
#include "supervise_watch.h"

#ifndef RTMP_DAEMON_PATH
#define RTMP_DAEMON_PATH "/usr/sbin/rtmp_client"
#endif

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

constexpr auto kRespawnDelay = 5s;
// A process the service started could hold its pipes open after it ended.
constexpr auto kEofGrace = 2s;
// At the end, the log gets this long to take the last lines.
constexpr auto kFinalFlush = 3s;

struct Options {
    bool check = false;
    bool respawn = false;
    const char *pidfile = nullptr;
    const char *dest = nullptr;
};

struct Child {
    pid_t pid = -1;
    int fd[2] = {-1, -1}; // its stdout and stderr, read ends
    bool reaped = false;
    int status = 0;
    Clock::time_point reaped_at;
};

SuperviseSettings g_set;
std::string g_name; // the service's name in the log: its binary's
int g_sigfd = -1;
bool g_stopping = false; // a stop was asked for: no respawn
Clock::time_point g_kill_at = Clock::time_point::max();

int usage(const char *why) {
    fprintf(stderr,
            "rtmp_supervise: %s\nusage: rtmp_supervise [--check] [--respawn] "
            "[--pidfile FILE] DEST   (DEST: syslog, journal or a file)\n",
            why);
    return 2;
}

int parse_args(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--check") == 0)
            o->check = true;
        else if (strcmp(a, "--respawn") == 0)
            o->respawn = true;
        else if (strcmp(a, "--pidfile") == 0 && i + 1 < argc)
            o->pidfile = argv[++i];
        else if (a[0] == '-' && a[1] != '\0')
            return -1;
        else if (o->dest == nullptr && a[0] != '\0')
            o->dest = a;
        else
            return -1;
    }
    return o->dest != nullptr ? 0 : -1;
}

// Signals arrive through a descriptor, so that the loop sees them in order
// with everything else; the service gets them back at their defaults.
int block_signals(sigset_t *set) {
    sigemptyset(set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(set, s);
    if (sigprocmask(SIG_BLOCK, set, nullptr) < 0)
        return -1;
    signal(SIGPIPE, SIG_IGN); // a log that went away: EPIPE, retried
    g_sigfd = signalfd(-1, set, SFD_NONBLOCK | SFD_CLOEXEC);
    return g_sigfd;
}

int spawn_child(Child *c) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return -1;
    if (pipe2(err, O_CLOEXEC) < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(g_set.daemon), nullptr};
    int rc = posix_spawn(&c->pid, g_set.daemon, &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        errno = rc;
        return -1;
    }
    c->fd[0] = out[0];
    c->fd[1] = err[0];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    c->reaped = false;
    return 0;
}

void close_stream(Child *c, int i) {
    log_end(i == 0 ? LOG_OUT : LOG_ERR);
    close(c->fd[i]);
    c->fd[i] = -1;
}

// Reads what the service wrote on one stream; closes it at its end.
void read_stream(Child *c, int i) {
    char buf[4096];
    for (int round = 0; round < 16; round++) { // then the other stream's turn
        ssize_t n = read(c->fd[i], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            close_stream(c, i);
            return;
        }
        if (i == 0)
            watch_output(buf, static_cast<size_t>(n), Clock::now());
        log_put(i == 0 ? LOG_OUT : LOG_ERR, buf, static_cast<size_t>(n));
    }
}

// True when a stop (SIGTERM, SIGINT) came among them.
bool on_signals(Child *c, Clock::time_point now) {
    bool stop = false;
    struct signalfd_siginfo si;
    while (read(g_sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
            if (!c->reaped && c->pid > 0 && waitpid(c->pid, &c->status, WNOHANG) == c->pid) {
                c->reaped = true;
                c->reaped_at = now;
            }
            continue;
        }
        if (sig != SIGHUP) {
            stop = g_stopping = true;
            if (g_kill_at == Clock::time_point::max())
                g_kill_at = now + std::chrono::seconds(g_set.stop_wait);
        }
        if (c->pid > 0 && !c->reaped)
            kill(c->pid, sig);
    }
    return stop;
}

int ms_until(Clock::time_point due, Clock::time_point now) {
    if (due == Clock::time_point::max())
        return -1;
    if (due <= now)
        return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
}

// One round of the loop: waits for the service's output, a signal, room in
// the log or the next thing due, and deals with it.
void serve_round(Child *c) {
    Clock::time_point now = Clock::now();
    Clock::time_point due = std::min({log_due(), watch_due(), g_kill_at});
    if (c->reaped && (c->fd[0] >= 0 || c->fd[1] >= 0))
        due = std::min(due, c->reaped_at + kEofGrace);
    struct pollfd p[4] = {{g_sigfd, POLLIN, 0},
                          {c->fd[0], POLLIN, 0},
                          {c->fd[1], POLLIN, 0},
                          {log_wait_fd(), POLLOUT, 0}};
    int n = poll(p, 4, ms_until(due, now));
    now = Clock::now();
    if (n > 0 && p[0].revents != 0)
        on_signals(c, now);
    for (int i = 0; i < 2; i++)
        if (n > 0 && c->fd[i] >= 0 && p[i + 1].revents != 0)
            read_stream(c, i);
    if (!c->reaped && watch_check(c->pid, now) == WATCH_HUNG)
        kill(c->pid, SIGKILL);
    if (!c->reaped && now >= g_kill_at) {
        kill(c->pid, SIGKILL);
        g_kill_at = Clock::time_point::max();
    }
    for (int i = 0; i < 2; i++)
        if (c->reaped && now >= c->reaped_at + kEofGrace && c->fd[i] >= 0)
            close_stream(c, i);
    watch_notify(now);
    log_flush(now);
}

// Runs the service once; its exit status, as a shell would give it.
int run_once(Child *c) {
    // Checked first as well: where vfork is emulated by a plain fork
    // (user-mode emulators), posix_spawn cannot report a failed exec.
    if (access(g_set.daemon, X_OK) < 0 || spawn_child(c) < 0) {
        log_own("rtmp_supervise: cannot start %s: %s", g_set.daemon, strerror(errno));
        return 1;
    }
    log_set_pid(c->pid);
    watch_start(c->pid);
    g_kill_at = Clock::time_point::max();
    while (!c->reaped || c->fd[0] >= 0 || c->fd[1] >= 0)
        serve_round(c);
    watch_stop();
    if (WIFSIGNALED(c->status)) {
        int sig = WTERMSIG(c->status);
        log_own("%s killed by signal %d (%s)", g_name.c_str(), sig, strsignal(sig));
        return 128 + sig;
    }
    log_own("%s ended with status %d", g_name.c_str(), WEXITSTATUS(c->status));
    return WEXITSTATUS(c->status);
}

// Serves signals and the log until `until`, a stop, or (`until_idle`) the
// log has taken everything.
void wait_serving(Clock::time_point until, bool until_idle) {
    Child none;
    none.reaped = true;
    for (;;) {
        Clock::time_point now = Clock::now();
        watch_notify(now);
        log_flush(now);
        if (now >= until || (until_idle && log_idle()))
            return;
        struct pollfd p[2] = {{g_sigfd, POLLIN, 0}, {log_wait_fd(), POLLOUT, 0}};
        int n = poll(p, 2, ms_until(std::min({until, log_due(), watch_due()}), now));
        if (n > 0 && p[0].revents != 0 && on_signals(&none, Clock::now()))
            return; // a stop: no respawn, or no more waiting for the log
    }
}

int write_pidfile(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    char s[32];
    int n = snprintf(s, sizeof s, "%d\n", static_cast<int>(getpid()));
    ssize_t w = write(fd, s, static_cast<size_t>(n));
    close(fd);
    return w == n ? 0 : -1;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (parse_args(argc, argv, &o) < 0)
        return usage("needs one destination and knows only the options below");
    char err[256];
    if (supervise_settings_read(&g_set, RTMP_DAEMON_PATH, err, sizeof err) < 0) {
        fprintf(stderr, "rtmp_supervise: %s\n", err);
        return 2;
    }
    if (o.check)
        return 0;
    const char *slash = strrchr(g_set.daemon, '/');
    g_name = slash != nullptr ? slash + 1 : g_set.daemon;
    sigset_t set;
    if (block_signals(&set) < 0) {
        fprintf(stderr, "rtmp_supervise: cannot take signals: %s\n", strerror(errno));
        return 1;
    }
    if (o.pidfile != nullptr && write_pidfile(o.pidfile) < 0) {
        fprintf(stderr, "rtmp_supervise: cannot write %s: %s\n", o.pidfile, strerror(errno));
        return 1;
    }
    log_setup(o.dest, g_set.line_max, static_cast<size_t>(g_set.keep_kib) * 1024, g_name.c_str(),
              g_set.syslog_socket);
    watch_setup(g_set.hang_limit, g_name.c_str());

    int status;
    for (;;) {
        Child c;
        status = run_once(&c);
        if (!o.respawn || g_stopping || !watch_hung())
            break;
        log_own("rtmp_supervise: starting %s again in %d s", g_name.c_str(),
                static_cast<int>(kRespawnDelay.count()));
        wait_serving(Clock::now() + kRespawnDelay, false);
        if (g_stopping)
            break;
    }
    wait_serving(Clock::now() + kFinalFlush, true);
    return status;
}
