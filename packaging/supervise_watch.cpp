// The watch over scan passes and the systemd watchdog (see supervise_watch.h).
#include "supervise_watch.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

using namespace std::chrono;
using Clock = SteadyClock;

constexpr char kRequest[] = "Rtmp client recieve cmd";
constexpr char kScanned[] = "zbar_scan_image";
constexpr size_t kHeadMax = sizeof kRequest - 1; // the longer of the two

struct Watch {
    unsigned limit = 0;
    std::string name;
    pid_t pid = -1;
    bool armed = false;
    Clock::time_point armed_at;     // the window being watched began
    Clock::time_point requested_at; // the pass's request line
    unsigned long switches_at_arm = 0;
    bool hung = false;

    bool collecting = true; // at the start of a line, its first bytes
    char head[kHeadMax];
    size_t head_len = 0;

    int notify_fd = -1;
    struct sockaddr_un notify_addr = {};
    socklen_t notify_len = 0;
    Clock::duration ping_every = Clock::duration::zero();
    Clock::time_point next_ping;
};

Watch w;

// Voluntary context switches of the service's main thread so far (each of
// the command loop's sleeps is one); 0 when they cannot be read.
unsigned long main_thread_switches(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid),
             static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *p = strstr(buf, "\nvoluntary_ctxt_switches:");
    return p != nullptr ? strtoul(p + sizeof "\nvoluntary_ctxt_switches:" - 1, nullptr, 10) : 0;
}

void classify(Clock::time_point now) {
    if (w.head_len >= sizeof kRequest - 1 && memcmp(w.head, kRequest, sizeof kRequest - 1) == 0) {
        w.armed = w.limit > 0;
        w.armed_at = w.requested_at = now;
        w.switches_at_arm = main_thread_switches(w.pid);
    } else if (w.head_len >= sizeof kScanned - 1 &&
               memcmp(w.head, kScanned, sizeof kScanned - 1) == 0) {
        w.armed = false;
    }
}

void notify_setup() {
    const char *sock = getenv("NOTIFY_SOCKET");
    const char *usec = getenv("WATCHDOG_USEC");
    const char *pid = getenv("WATCHDOG_PID");
    unsigned long long us = usec != nullptr ? strtoull(usec, nullptr, 10) : 0;
    bool ours = pid == nullptr || strtol(pid, nullptr, 10) == static_cast<long>(getpid());
    size_t len = sock != nullptr ? strlen(sock) : 0;
    if (us > 0 && ours && len > 1 && len < sizeof w.notify_addr.sun_path &&
        (sock[0] == '/' || sock[0] == '@')) {
        w.notify_addr.sun_family = AF_UNIX;
        memcpy(w.notify_addr.sun_path, sock, len);
        if (sock[0] == '@')
            w.notify_addr.sun_path[0] = '\0'; // an abstract socket
        w.notify_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
        w.notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        w.ping_every = duration_cast<Clock::duration>(microseconds(us / 2));
        w.next_ping = Clock::now();
    }
    // The service is not the one to notify.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

bool overdue(Clock::time_point now) {
    return w.armed && now - w.armed_at >= seconds(w.limit);
}

} // namespace

void watch_setup(unsigned limit, const char *name) {
    w.limit = limit;
    w.name = name;
    notify_setup();
}

void watch_start(pid_t pid) {
    w.pid = pid;
    w.armed = false;
    w.hung = false;
    w.collecting = true;
    w.head_len = 0;
}

void watch_stop(void) {
    w.armed = false;
    w.pid = -1;
}

void watch_output(const char *data, size_t n, Clock::time_point now) {
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (w.collecting) {
            if (c != '\n')
                w.head[w.head_len++] = c;
            if (c == '\n' || w.head_len == kHeadMax) {
                classify(now);
                w.collecting = false;
                w.head_len = 0;
            }
        }
        if (c == '\n')
            w.collecting = true;
    }
}

WatchResult watch_check(pid_t pid, Clock::time_point now) {
    if (!overdue(now))
        return WATCH_OK;
    double for_s = duration_cast<milliseconds>(now - w.requested_at).count() / 1000.0;
    // A refused request: the loop is back in its sleeps, two a second. The
    // watch goes on with a new window, for a pass that waited a little and
    // then hung.
    unsigned long switches = main_thread_switches(pid);
    auto whole_s = static_cast<unsigned long>(duration_cast<seconds>(now - w.armed_at).count());
    if (switches > w.switches_at_arm && switches - w.switches_at_arm > whole_s) {
        w.armed_at = now;
        w.switches_at_arm = switches;
        return WATCH_OK;
    }
    w.armed = false;
    w.hung = true;
    log_own("rtmp_supervise: %s hung in a scan pass: no \"%s\" line %.1f s after \"%s\" "
            "(limit %u s); ending it",
            w.name.c_str(), kScanned, for_s, kRequest, w.limit);
    return WATCH_HUNG;
}

bool watch_hung(void) {
    return w.hung;
}

void watch_notify(Clock::time_point now) {
    if (w.notify_fd < 0 || now < w.next_ping)
        return;
    w.next_ping = now + w.ping_every;
    if (overdue(now))
        return; // let systemd's watchdog act if the pass is not ended
    static const char msg[] = "WATCHDOG=1";
    sendto(w.notify_fd, msg, sizeof msg - 1, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<struct sockaddr *>(&w.notify_addr), w.notify_len);
}

Clock::time_point watch_due(void) {
    Clock::time_point due = Clock::time_point::max();
    if (w.armed)
        due = w.armed_at + seconds(w.limit);
    if (w.notify_fd >= 0 && w.next_ping < due)
        due = w.next_ping;
    return due;
}
