/*
 * The server side: registered programs, their connections and the one thread
 * that serves them all.
 *
 * The serving thread owns every descriptor it polls. Other threads (register,
 * unregister, fault) change the tables under `mu` and wake it through an
 * eventfd; the thread polls a snapshot of the tables, taken afresh on the
 * first turn after any change (and kept while nothing changes, as from one
 * call to the next), and looks every ready entry up again by slot and
 * generation, so a descriptor closed meanwhile is never used. A procedure
 * runs with `mu` released, so a procedure may itself call into the library,
 * and a caller's own locks never meet ours. Nothing is allocated per call:
 * the thread's buffers are static.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dir.h"
#include "export.h"
#include "listener.h"
#include "log.h"
#include "serve.h"
#include "wire.h"

namespace ambaipc {

namespace {

constexpr int kMaxPrograms = 64;
constexpr int kMaxConnections = 1024;
constexpr uint32_t kMaxProcedures = 4096;
constexpr int kAcceptBurst = 16; /* per turn, so that serving goes on under a connect storm */
/* Connections one peer process may hold before its longest-idle one is
 * closed for its next: a client keeps one per program it calls and one per
 * thread calling at once, far fewer. Without the cap one process holding
 * idle connections (by mistake or on purpose) fills the table or the
 * descriptors, and every other client's connection is dropped unserved. */
constexpr int kMaxPerPeer = 32;
/* Connections looked at for one eviction: one with a record waiting is not
 * idle and is passed over; past these the new connection is dropped. */
constexpr int kEvictTries = 8;

struct Program {
    bool used = false;
    uint32_t gen = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    int listen_fd = -1;
    sockaddr_un addr{};
    dev_t dev = 0;
    ino_t ino = 0;
    /* Our copy of the caller's table. Shared so that a call in progress
     * keeps it alive when the program is unregistered meanwhile. */
    std::shared_ptr<std::vector<RtmpSvcProc>> table;
    int fault_mode = AMBAIPC_HOST_FAULT_NONE;
    int fault_count = 0;
};

struct Connection {
    bool used = false;
    uint32_t gen = 0;
    int fd = -1;
    int prog_slot = -1;
    pid_t pid = 0;         /* the peer process (SO_PEERCRED at connect time) */
    uint64_t last_use = 0; /* Server::tick when it was accepted or last sent a record */
};

enum class RefKind { Wake, Listener, Connection };

/* What a pollfd entry of the snapshot stood for when it was taken. */
struct Ref {
    RefKind kind;
    int slot;
    uint32_t gen;
};

constexpr int kMaxPoll = 1 + kMaxPrograms + kMaxConnections;

struct Server {
    std::mutex mu;
    std::condition_variable idle; /* signalled when a procedure returns */
    Program progs[kMaxPrograms];
    Connection conns[kMaxConnections];
    int wake_fd = -1;
    int spare_fd = -1; /* given up to accept and drop a connection when out of descriptors */
    /* A descriptor was added to or closed in the tables since the serving
     * thread took its snapshot: the next turn must take a new one before it
     * polls, or it would poll a closed (or reused) descriptor number. */
    bool snapshot_stale = true;
    bool started = false;
    pthread_t thread{};
    int running_slot = -1; /* program whose procedure runs now, -1 none */
    uint32_t running_gen = 0;
    uint64_t tick = 0;      /* counts accepts and records, for Connection::last_use */
    uint64_t evictions = 0; /* idle connections closed to make room */
};

/* Never destroyed: the serving thread may still run while the process exits. */
Server &server() {
    static Server *s = new Server;
    return *s;
}

/* The serving thread's buffers. Only that thread touches them. */
alignas(16) uint8_t g_rx[kMaxCallRecord + 1]; /* one more byte tells an oversize record */
alignas(16) uint8_t g_tx[kMaxReplyRecord];
ServeBuffers g_bufs;
pollfd g_pfds[kMaxPoll];
Ref g_refs[kMaxPoll];

bool on_serving_thread(const Server &s) {
    return s.started && pthread_equal(pthread_self(), s.thread);
}

/* Tells the serving thread that the tables changed. Called with `mu` held. */
void wake(Server &s) {
    s.snapshot_stale = true;
    uint64_t one = 1;
    ssize_t w = ::write(s.wake_fd, &one, sizeof one);
    (void)w; /* a full counter wakes the thread as well */
}

int find_program(Server &s, uint32_t prog, uint32_t vers) {
    for (int i = 0; i < kMaxPrograms; i++)
        if (s.progs[i].used && s.progs[i].prog == prog && s.progs[i].vers == vers)
            return i;
    return -1;
}

void close_connection(Server &s, int slot) {
    Connection &c = s.conns[slot];
    ::close(c.fd);
    c.fd = -1;
    c.used = false;
    s.snapshot_stale = true;
    c.gen++;
    c.prog_slot = -1;
    c.pid = 0;
    c.last_use = 0;
}

/* The fault to apply to the call just read, counting it down. */
int take_fault(Program &p) {
    if (p.fault_mode == AMBAIPC_HOST_FAULT_NONE || p.fault_count == 0)
        return AMBAIPC_HOST_FAULT_NONE;
    int mode = p.fault_mode;
    if (p.fault_count > 0 && --p.fault_count == 0)
        p.fault_mode = AMBAIPC_HOST_FAULT_NONE;
    return mode;
}

/* Whether the peer has shut its end: recv() returns 0 both for that and for
 * an empty record, and only the hang-up flags tell them apart. */
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void send_reply(Server &s, int slot, size_t len) {
    Connection &c = s.conns[slot];
    ssize_t w = ::send(c.fd, g_tx, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w == ssize_t(len))
        return;
    /* A client reads each reply before its next call, so one reply always
     * fits; one that does not read them, or has gone, loses its connection. */
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        log_line("closing a connection whose client does not read its replies");
    close_connection(s, slot);
}

int free_slot(const Server &s) {
    for (int i = 0; i < kMaxConnections; i++)
        if (!s.conns[i].used)
            return i;
    return -1;
}

/* Closes the longest-idle connection (of peer process `pid`, or of anyone
 * when pid < 0) with nothing waiting to be read, to make room for a new one.
 * A connection with a record waiting is not idle: it counts as used now and
 * the next is looked at. False when none could be closed. A line on stderr
 * for the first eviction and each time their number doubles, so a flood is
 * seen without filling the log. */
bool evict_idle(Server &s, pid_t pid, const char *why) {
    for (int tries = 0; tries < kEvictTries; tries++) {
        int best = -1;
        for (int i = 0; i < kMaxConnections; i++) {
            const Connection &c = s.conns[i];
            if (c.used && (pid < 0 || c.pid == pid) &&
                (best < 0 || c.last_use < s.conns[best].last_use))
                best = i;
        }
        if (best < 0)
            return false;
        Connection &c = s.conns[best];
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && p.revents == POLLIN) {
            c.last_use = ++s.tick;
            continue;
        }
        const Program &owner = s.progs[c.prog_slot];
        uint64_t n = ++s.evictions;
        if ((n & (n - 1)) == 0)
            log_line("closing the longest-idle connection to %08x.%u, of pid %d: %s (%llu "
                     "closed so far)",
                     unsigned(owner.prog), unsigned(owner.vers), int(c.pid), why,
                     static_cast<unsigned long long>(n));
        close_connection(s, best);
        return true;
    }
    return false;
}

void accept_connections(Server &s, int prog_slot) {
    Program &p = s.progs[prog_slot];
    uid_t euid = ::geteuid();
    for (int k = 0; k < kAcceptBurst; k++) {
        int fd = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if ((errno == EMFILE || errno == ENFILE) && evict_idle(s, -1, "out of descriptors"))
                continue;
            if ((errno == EMFILE || errno == ENFILE) && s.spare_fd >= 0) {
                /* Take the waiting connection off the backlog and drop it, or
                 * the listener stays ready and the thread spins. */
                log_line("out of descriptors: dropping a connection to %08x.%u", unsigned(p.prog),
                         unsigned(p.vers));
                ::close(s.spare_fd);
                int dropped = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0)
                    ::close(dropped);
                s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return; /* EAGAIN: none waiting; ECONNABORTED and the like: next turn */
        }
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
            (cred.uid != euid && cred.uid != 0)) {
            log_line("refusing a connection to %08x.%u from uid %u (pid %d)", unsigned(p.prog),
                     unsigned(p.vers), unsigned(cred.uid), int(cred.pid));
            ::close(fd);
            continue;
        }
        int held = 0;
        for (const Connection &other : s.conns)
            held += other.used && other.pid == cred.pid ? 1 : 0;
        if (held >= kMaxPerPeer)
            evict_idle(s, cred.pid, "its process holds the most one may");
        int slot = free_slot(s);
        if (slot < 0 && evict_idle(s, -1, "no room for more connections"))
            slot = free_slot(s);
        if (slot < 0) {
            log_line("too many connections: dropping one to %08x.%u", unsigned(p.prog),
                     unsigned(p.vers));
            ::close(fd);
            continue;
        }
        Connection &c = s.conns[slot];
        c.used = true;
        c.fd = fd;
        s.snapshot_stale = true;
        c.prog_slot = prog_slot;
        c.pid = cred.pid;
        c.last_use = ++s.tick;
    }
}

/* Reads one record from a ready connection and answers it. Called and
 * returns with `lk` held; releases it while the procedure runs. */
void serve_connection(Server &s, std::unique_lock<std::mutex> &lk, int slot, short revents) {
    Connection &c = s.conns[slot];
    if (revents & POLLNVAL) {
        close_connection(s, slot);
        return;
    }
    ssize_t n = ::recv(c.fd, g_rx, sizeof g_rx, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close_connection(s, slot);
        return;
    }
    if (n == 0 && peer_gone(c.fd)) {
        close_connection(s, slot);
        return;
    }
    /* n == 0 here is an empty record: malformed, answered like any other. */
    c.last_use = ++s.tick;

    Program &p = s.progs[c.prog_slot];
    switch (take_fault(p)) {
    case AMBAIPC_HOST_FAULT_DROP:
        return; /* keep the connection; the client gives up on its own */
    case AMBAIPC_HOST_FAULT_CLOSE:
        close_connection(s, slot);
        return;
    case AMBAIPC_HOST_FAULT_FAIL:
        send_reply(s, slot,
                   status_reply(kStatusFailed, call_number_of(g_rx, size_t(n)), g_tx, sizeof g_tx));
        return;
    default:
        break;
    }

    std::shared_ptr<std::vector<RtmpSvcProc>> table = p.table;
    RtmpSvcProgInfo info;
    info.proc_num = uint32_t(table->size());
    info.proc_table = table->data();
    uint32_t conn_gen = c.gen;
    s.running_slot = c.prog_slot;
    s.running_gen = p.gen;

    lk.unlock();
    size_t len = serve_call(info, g_rx, size_t(n), &g_bufs, g_tx, sizeof g_tx);
    table.reset();
    lk.lock();

    s.running_slot = -1;
    s.idle.notify_all();
    /* Unregistered while the procedure ran: the connection is gone. */
    if (s.conns[slot].used && s.conns[slot].gen == conn_gen)
        send_reply(s, slot, len);
}

int take_snapshot(Server &s) {
    int n = 0;
    g_pfds[n] = pollfd{s.wake_fd, POLLIN, 0};
    g_refs[n++] = Ref{RefKind::Wake, -1, 0};
    for (int i = 0; i < kMaxPrograms; i++) {
        if (!s.progs[i].used)
            continue;
        g_pfds[n] = pollfd{s.progs[i].listen_fd, POLLIN, 0};
        g_refs[n++] = Ref{RefKind::Listener, i, s.progs[i].gen};
    }
    for (int i = 0; i < kMaxConnections; i++) {
        if (!s.conns[i].used)
            continue;
        g_pfds[n] = pollfd{s.conns[i].fd, POLLIN | POLLRDHUP, 0};
        g_refs[n++] = Ref{RefKind::Connection, i, s.conns[i].gen};
    }
    return n;
}

void *serving_thread(void *) {
    Server &s = server();
    std::unique_lock<std::mutex> lk(s.mu);
    int n = 0;
    for (;;) {
        if (s.snapshot_stale) {
            n = take_snapshot(s);
            s.snapshot_stale = false;
        }
        lk.unlock();
        int r = ::poll(g_pfds, nfds_t(n), -1);
        int e = errno;
        lk.lock();
        if (r < 0) {
            if (e != EINTR) {
                log_line("poll: %s", std::strerror(e));
                lk.unlock();
                ::usleep(10000);
                lk.lock();
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            short rev = g_pfds[i].revents;
            if (rev == 0)
                continue;
            const Ref &ref = g_refs[i];
            switch (ref.kind) {
            case RefKind::Wake: {
                uint64_t v;
                ssize_t rd = ::read(s.wake_fd, &v, sizeof v);
                (void)rd;
                break;
            }
            case RefKind::Listener:
                if (s.progs[ref.slot].used && s.progs[ref.slot].gen == ref.gen)
                    accept_connections(s, ref.slot);
                break;
            case RefKind::Connection:
                if (s.conns[ref.slot].used && s.conns[ref.slot].gen == ref.gen)
                    serve_connection(s, lk, ref.slot, rev);
                break;
            }
        }
    }
    return nullptr;
}

/* Starts the serving thread on first use. Called with `mu` held. */
bool start_locked(Server &s) {
    if (s.started)
        return true;
    if (s.wake_fd < 0) {
        s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s.wake_fd < 0) {
            log_line("eventfd: %s", std::strerror(errno));
            return false;
        }
    }
    if (s.spare_fd < 0)
        s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    /* Signals are the application's business: keep them off our thread. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(&s.thread, &attr, serving_thread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (e != 0) {
        log_line("cannot start the serving thread: %s", std::strerror(e));
        return false;
    }
    s.started = true;
    return true;
}

int register_program(uint32_t prog, uint32_t vers, const char *name, const RtmpSvcProgInfo *info) {
    const char *shown = name != nullptr ? name : "";
    if (info == nullptr || info->proc_num > kMaxProcedures ||
        (info->proc_num > 0 && info->proc_table == nullptr)) {
        log_line("cannot register %08x.%u (%s): bad program info", unsigned(prog), unsigned(vers),
                 shown);
        return -1;
    }
    auto table = std::make_shared<std::vector<RtmpSvcProc>>(info->proc_table,
                                                            info->proc_table + info->proc_num);

    char dir[PATH_MAX];
    if (!rendezvous_dir(dir, sizeof dir))
        return -1;
    sockaddr_un addr;
    socklen_t addr_len;
    if (!program_address(dir, prog, vers, &addr, &addr_len))
        return -1;

    Server &s = server();
    std::lock_guard<std::mutex> g(s.mu);
    if (find_program(s, prog, vers) >= 0) {
        log_line("cannot register %08x.%u (%s): already registered in this process", unsigned(prog),
                 unsigned(vers), shown);
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < kMaxPrograms; i++) {
        if (!s.progs[i].used) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        log_line("cannot register %08x.%u (%s): too many programs", unsigned(prog), unsigned(vers),
                 shown);
        return -1;
    }
    if (!start_locked(s))
        return -1;
    struct stat id;
    int fd = open_listener(dir, addr, addr_len, &id);
    if (fd < 0)
        return -1;

    Program &p = s.progs[slot];
    p.used = true;
    p.prog = prog;
    p.vers = vers;
    p.listen_fd = fd;
    p.addr = addr;
    p.dev = id.st_dev;
    p.ino = id.st_ino;
    p.table = std::move(table);
    p.fault_mode = AMBAIPC_HOST_FAULT_NONE;
    p.fault_count = 0;
    wake(s);
    return 0;
}

int unregister_program(uint32_t prog, uint32_t vers) {
    Server &s = server();
    std::unique_lock<std::mutex> lk(s.mu);
    int slot = find_program(s, prog, vers);
    if (slot < 0)
        return -1;
    Program &p = s.progs[slot];
    /* Remove the name first (only while it is still ours), so no client
     * finds the listener between now and its close. */
    struct stat st;
    if (::lstat(p.addr.sun_path, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino)
        ::unlink(p.addr.sun_path);
    ::close(p.listen_fd);
    p.listen_fd = -1;
    for (int i = 0; i < kMaxConnections; i++)
        if (s.conns[i].used && s.conns[i].prog_slot == slot)
            close_connection(s, i);
    uint32_t gen = p.gen;
    p.used = false;
    p.gen++;
    p.table.reset();
    p.fault_mode = AMBAIPC_HOST_FAULT_NONE;
    p.fault_count = 0;
    /* The serving thread may still hold the closed descriptors in its poll;
     * waking it lets them go, so clients see the hang-up now. */
    wake(s);
    /* Once we return no procedure of the program runs any more, so its owner
     * may free what the procedures use. */
    if (!on_serving_thread(s))
        s.idle.wait(lk, [&] { return !(s.running_slot == slot && s.running_gen == gen); });
    return 0;
}

int set_fault(uint32_t prog, uint32_t vers, int mode, int count) {
    if (mode < AMBAIPC_HOST_FAULT_NONE || mode > AMBAIPC_HOST_FAULT_CLOSE)
        return -1;
    Server &s = server();
    std::lock_guard<std::mutex> g(s.mu);
    int slot = find_program(s, prog, vers);
    if (slot < 0)
        return -1;
    Program &p = s.progs[slot];
    p.fault_mode = mode;
    p.fault_count = mode == AMBAIPC_HOST_FAULT_NONE ? 0 : count;
    return 0;
}

} // namespace

} // namespace ambaipc

extern "C" int ambaipc_svc_register(uint32_t prog, uint32_t vers, const char *name,
                                    const RtmpSvcProgInfo *info, int32_t flag) {
    (void)flag; /* the vendor's meaning does not apply to the host transport */
    try {
        return ambaipc::register_program(prog, vers, name, info);
    } catch (...) {
        ambaipc::log_line("cannot register %08x.%u: out of memory", unsigned(prog), unsigned(vers));
        return -1;
    }
}

extern "C" int ambaipc_host_svc_unregister(uint32_t prog, uint32_t vers) {
    try {
        return ambaipc::unregister_program(prog, vers);
    } catch (...) {
        return -1;
    }
}

extern "C" int ambaipc_host_svc_fault(uint32_t prog, uint32_t vers, int mode, int count) {
    try {
        return ambaipc::set_fault(prog, vers, mode, count);
    } catch (...) {
        return -1;
    }
}
