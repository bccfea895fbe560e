// The supervisor's log queue and its destinations (see supervise_log.h).
#include "supervise_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logcut.h"

namespace {

using namespace std::chrono_literals;

// A line is staged whole before it joins the queue, so that it is kept or
// dropped whole; the service's longest line (a 2,953-byte QR text with every
// byte escaped) stays well below this. A longer line joins the queue in parts.
constexpr size_t kStageMax = 16384;
// Each piece is queued as one record: its stream, its length (2 bytes), its
// bytes.
constexpr size_t kRecordHead = 3;
// Kept free for the supervisor's own lines (the dropped-lines line among
// them), so that they fit when the service's lines no longer do.
constexpr size_t kOwnReserve = 1024;
constexpr auto kRetry = 1s;

enum Kind { DEST_SYSLOG, DEST_JOURNAL, DEST_FILE };

struct Stage {
    std::string records;   // the staged line's pieces, as queue records
    bool dropping = false; // the rest of a line that did not fit
    LogCut cut;
};

struct Log {
    Kind kind = DEST_FILE;
    std::string path; // the file or the syslog socket
    std::string tag;
    pid_t pid = 0;
    int fd[2] = {-1, -1};            // where LOG_OUT and the rest go (one fd but for journal)
    bool sock[2] = {false, false};   // a socket: sent with MSG_DONTWAIT
    bool gate[2] = {false, false};   // blocking: written only when poll says it takes it
    bool own_fd[2] = {false, false}; // opened here (closed on failure)
    bool down = true;
    SteadyClock::time_point retry_at;
    int blocked_fd = -1;

    std::vector<char> ring; // the queue
    size_t head = 0, used = 0;

    char out[LOGCUT_MAX + 128]; // the record being written, formatted
    size_t out_len = 0, out_off = 0;
    int out_stream = 0;

    Stage stage[3];
    LogCut notice_cut; // the dropped-lines line, cut on its own
    std::string notice;
    unsigned long dropped = 0;
    time_t drop_first = 0, drop_last = 0;
};

Log g;

size_t ring_free() {
    return g.ring.size() - g.used;
}

void ring_push(const char *p, size_t n) {
    size_t cap = g.ring.size();
    size_t tail = (g.head + g.used) % cap;
    size_t first = n < cap - tail ? n : cap - tail;
    memcpy(&g.ring[tail], p, first);
    memcpy(&g.ring[0], p + first, n - first);
    g.used += n;
}

void ring_pop(char *p, size_t n) {
    size_t cap = g.ring.size();
    size_t first = n < cap - g.head ? n : cap - g.head;
    memcpy(p, &g.ring[g.head], first);
    memcpy(p + first, &g.ring[0], n - first);
    g.head = (g.head + n) % cap;
    g.used -= n;
}

void note_drop() {
    time_t now = time(nullptr);
    if (g.dropped++ == 0)
        g.drop_first = now;
    g.drop_last = now;
}

void append_record(std::string &to, LogStream stream, const char *piece, size_t len) {
    char head[kRecordHead] = {static_cast<char>(stream), static_cast<char>(len & 0xff),
                              static_cast<char>(len >> 8)};
    to.append(head, kRecordHead);
    to.append(piece, len);
}

int notice_piece(void *, const char *piece, size_t len, bool, bool) {
    append_record(g.notice, LOG_OWN, piece, len);
    return 0;
}

// Queues the line saying how many lines were dropped and when, where the gap
// is: before anything that follows it. It fits in the room kept for the
// supervisor's own lines.
void queue_notice() {
    char first[32], last[32], line[200];
    struct tm tm;
    localtime_r(&g.drop_first, &tm);
    strftime(first, sizeof first, "%Y-%m-%d %H:%M:%S", &tm);
    localtime_r(&g.drop_last, &tm);
    strftime(last, sizeof last, "%H:%M:%S", &tm);
    int n = snprintf(line, sizeof line,
                     "rtmp_supervise: the log took no more lines for a while: %lu line%s of "
                     "rtmp_client dropped from %s to %s\n",
                     g.dropped, g.dropped == 1 ? "" : "s", first, last);
    g.notice.clear();
    logcut_feed(&g.notice_cut, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    if (g.notice.size() > ring_free())
        return; // again once the log has taken more
    ring_push(g.notice.data(), g.notice.size());
    g.dropped = 0;
}

// Moves the staged pieces (a line, or a part of an overlong one) into the
// queue when they fit, else drops them. Once lines were dropped, the
// service's lines are dropped too until the destination has taken a record
// and the dropped-lines line stands where the gap is; the supervisor's own
// lines come after that line.
void commit(LogStream stream) {
    Stage &s = g.stage[stream];
    size_t reserve = stream == LOG_OWN ? 0 : kOwnReserve;
    if (stream == LOG_OWN && g.dropped > 0)
        queue_notice();
    bool after_gap = g.dropped > 0;
    if (!after_gap && s.records.size() + reserve <= ring_free())
        ring_push(s.records.data(), s.records.size());
    else if (!s.records.empty())
        s.dropping = true;
    s.records.clear();
}

int stage_piece(void *ctx, const char *piece, size_t len, bool first, bool last) {
    LogStream stream = static_cast<LogStream>(reinterpret_cast<uintptr_t>(ctx));
    Stage &s = g.stage[stream];
    if (first)
        s.dropping = false;
    if (!s.dropping) {
        if (s.records.size() + kRecordHead + len > kStageMax)
            commit(stream); // a line longer than any of the service's: in parts
        if (!s.dropping) {
            append_record(s.records, stream, piece, len);
            if (last)
                commit(stream);
        }
    }
    if (last && s.dropping)
        note_drop();
    return 0;
}

// Opens the file: created 0640 whatever the umask (a log reader's group may
// read it, no one else; the texts can be passwords), appended to, never
// waited on. A file that others could read has that taken away.
int open_file() {
    int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(g.path.c_str(), flags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
        fchmod(fd, 0640);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = open(g.path.c_str(), flags);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0007) != 0)
        fchmod(fd, st.st_mode & 07770);
    return fd;
}

int open_syslog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (fd < 0 || g.path.size() >= sizeof sa.sun_path) {
        if (fd >= 0)
            close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa.sun_path, g.path.c_str(), g.path.size() + 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// This process's descriptor n, for the journal: a socket is written with
// MSG_DONTWAIT, a pipe or terminal through a descriptor of its own opened
// non-blocking (setting O_NONBLOCK on the inherited one would reach whoever
// shares it, a shell among them), a file as it is.
void journal_fd(int i, int n) {
    struct stat st;
    g.fd[i] = n;
    g.sock[i] = fstat(n, &st) == 0 && S_ISSOCK(st.st_mode);
    g.own_fd[i] = false;
    g.gate[i] = false;
    if (g.sock[i] || (fstat(n, &st) == 0 && S_ISREG(st.st_mode)))
        return;
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", n);
    int fd = open(proc, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        g.fd[i] = fd;
        g.own_fd[i] = true;
    } else {
        // No /proc: the inherited descriptor, written only when poll says
        // there is room for a piece (a pipe then takes up to a page at once).
        g.gate[i] = true;
    }
}

void dest_open(SteadyClock::time_point now) {
    if (g.kind == DEST_JOURNAL) {
        journal_fd(0, STDOUT_FILENO);
        journal_fd(1, STDERR_FILENO);
    } else {
        int fd = g.kind == DEST_FILE ? open_file() : open_syslog();
        if (fd < 0) {
            g.retry_at = now + kRetry;
            return;
        }
        g.fd[0] = g.fd[1] = fd;
        g.own_fd[0] = true;
        g.sock[0] = g.sock[1] = g.kind == DEST_SYSLOG;
    }
    g.down = false;
}

// The destination failed (not merely full): closed, and opened again later.
// The record being written is written again whole.
void dest_lost(SteadyClock::time_point now) {
    for (int i = 0; i < 2; i++) {
        if (g.own_fd[i] && g.fd[i] >= 0)
            close(g.fd[i]);
        g.fd[i] = -1;
        g.own_fd[i] = false;
    }
    g.down = true;
    g.blocked_fd = -1;
    g.out_off = 0;
    g.retry_at = now + kRetry;
}

// Takes the next record off the queue, formatted for the destination.
void next_record() {
    char head[kRecordHead];
    ring_pop(head, kRecordHead);
    size_t len = static_cast<unsigned char>(head[1]) | static_cast<unsigned char>(head[2]) << 8;
    g.out_stream = head[0];
    g.out_len = 0;
    g.out_off = 0;
    if (g.kind == DEST_SYSLOG) {
        // The local format of glibc's syslog(): <PRI>Mmm dd hh:mm:ss TAG[PID]: MSG
        static const int pri[3] = {8 | 6, 8 | 3, 8 | 5}; // user.info, user.err, user.notice
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
        g.out_len = static_cast<size_t>(snprintf(g.out, sizeof g.out - LOGCUT_MAX - 1,
                                                 "<%d>%s %.40s[%d]: ", pri[g.out_stream], stamp,
                                                 g.tag.c_str(), static_cast<int>(g.pid)));
        ring_pop(g.out + g.out_len, len);
        g.out_len += len - 1; // a record, not a line: no newline
    } else {
        ring_pop(g.out, len);
        g.out_len = len;
    }
}

// One attempt at the record being written: 1 written, 0 full, -1 failed.
int write_record() {
    int i = g.out_stream == LOG_OUT ? 0 : 1;
    int fd = g.fd[i];
    const char *p = g.out + g.out_off;
    size_t n = g.out_len - g.out_off;
    struct pollfd room = {fd, POLLOUT, 0};
    if (g.gate[i] && poll(&room, 1, 0) == 0) {
        g.blocked_fd = fd;
        return 0;
    }
    ssize_t w = g.sock[i] ? send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        g.blocked_fd = fd;
        return 0;
    }
    if (w < 0 || (w == 0 && n > 0))
        return -1;
    g.out_off += static_cast<size_t>(w);
    if (g.out_off < g.out_len) {
        g.blocked_fd = fd; // the rest when there is room (a stream socket, a terminal)
        return 0;
    }
    g.out_len = g.out_off = 0;
    return 1;
}

} // namespace

void log_setup(const char *dest, size_t line_max, size_t keep_bytes, const char *tag,
               const char *syslog_socket) {
    if (strcmp(dest, "syslog") == 0) {
        g.kind = DEST_SYSLOG;
        g.path = syslog_socket;
    } else if (strcmp(dest, "journal") == 0) {
        g.kind = DEST_JOURNAL;
    } else {
        g.kind = DEST_FILE;
        g.path = dest;
    }
    g.tag = tag;
    g.ring.assign(keep_bytes, 0);
    g.notice.reserve(kOwnReserve);
    logcut_init(&g.notice_cut, line_max, notice_piece, nullptr);
    for (uintptr_t s = 0; s < 3; s++) {
        g.stage[s].records.reserve(kStageMax);
        logcut_init(&g.stage[s].cut, line_max, stage_piece, reinterpret_cast<void *>(s));
    }
    dest_open(SteadyClock::now());
}

void log_set_pid(pid_t pid) {
    g.pid = pid;
}

void log_put(LogStream stream, const char *data, size_t n) {
    logcut_feed(&g.stage[stream].cut, data, n);
}

void log_end(LogStream stream) {
    logcut_finish(&g.stage[stream].cut);
}

void log_own(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len =
        static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    logcut_feed(&g.stage[LOG_OWN].cut, line, len);
}

void log_flush(SteadyClock::time_point now) {
    if (g.down) {
        if (now < g.retry_at)
            return;
        dest_open(now);
        if (g.down)
            return;
    }
    g.blocked_fd = -1;
    for (;;) {
        if (g.out_len == 0) {
            if (g.used == 0 && g.dropped > 0)
                queue_notice(); // all before the gap is written
            if (g.used == 0)
                return;
            next_record();
        }
        int r = write_record();
        if (r == 0)
            return;
        if (r > 0 && g.dropped > 0)
            queue_notice(); // the destination takes lines again
        if (r < 0) {
            dest_lost(now);
            return;
        }
    }
}

int log_wait_fd(void) {
    return g.down ? -1 : g.blocked_fd;
}

SteadyClock::time_point log_due(void) {
    if (g.down && (g.used > 0 || g.out_len > 0 || g.dropped > 0))
        return g.retry_at;
    return SteadyClock::time_point::max();
}

bool log_idle(void) {
    return g.used == 0 && g.out_len == 0 && g.dropped == 0;
}
