#include "kept.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace ambaipc {

namespace {

/* Programs one process calls: the service calls one, the simulator one. A
 * program past these simply gets a new connection per handle. */
constexpr int kMaxKept = 16;

enum class State {
    None,  /* no descriptor (fd -1) */
    Spare, /* fd is the placeholder on /dev/null */
    Idle,  /* fd is a kept connection that no handle holds */
    Lent,  /* a handle uses fd */
};

struct Kept {
    bool used = false;
    uint32_t prog = 0;
    uint32_t vers = 0;
    State state = State::None;
    int fd = -1;
    /* What the connection in fd was made to, for the checks before reuse.
     * The effective uid needs no check of its own: the directory, checked
     * on every create, must be owned by it, and a directory is owned by one
     * uid only, so a process whose euid changed finds another path or none. */
    SocketFileId id;
    char path[sizeof(sockaddr_un::sun_path)] = {};
    uint32_t receive_timeout_ms = 0; /* as set on fd, 0 while unset */
    CallNumbers calls;               /* the calls made on fd so far */
};

/* A plain pthread mutex: the fork handlers lock it in the parent and unlock
 * it in both processes. */
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
Kept g_kept[kMaxKept];
uint32_t g_epoch = 0; /* counts the forks this process came through */
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

class Locked {
  public:
    Locked() { pthread_mutex_lock(&g_mu); }
    ~Locked() { pthread_mutex_unlock(&g_mu); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

/* fork() in another thread then waits for the table to be consistent, and
 * the child starts without any of it: it closes the connections that were
 * kept, so they stay the parent's alone, and forgets those lent to a handle
 * (only a thread of the parent could be using it; if the child's own thread
 * holds one, its handle closes it when it goes). */
void before_fork() {
    pthread_mutex_lock(&g_mu);
}
void after_fork_parent() {
    pthread_mutex_unlock(&g_mu);
}
void after_fork_child() {
    for (Kept &k : g_kept) {
        if (k.used && k.state != State::Lent && k.fd >= 0)
            ::close(k.fd);
        k = Kept();
    }
    g_epoch++;
    pthread_mutex_unlock(&g_mu);
}

void install_fork_handlers() {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

Kept *find(uint32_t prog, uint32_t vers, bool add) {
    Kept *free_slot = nullptr;
    for (Kept &k : g_kept) {
        if (k.used && k.prog == prog && k.vers == vers)
            return &k;
        if (!k.used && free_slot == nullptr)
            free_slot = &k;
    }
    if (!add || free_slot == nullptr)
        return nullptr;
    *free_slot = Kept();
    free_slot->used = true;
    free_slot->prog = prog;
    free_slot->vers = vers;
    return free_slot;
}

/* Ends the connection in k.fd and leaves the placeholder in its number, so
 * the server sees the hang-up now and the number stays the program's. Only
 * when even /dev/null cannot be opened (out of descriptors) is the number
 * given up. */
void end_connection(Kept &k) {
    int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul >= 0 && ::dup3(nul, k.fd, O_CLOEXEC) >= 0) {
        k.state = State::Spare;
    } else {
        ::close(k.fd);
        k.fd = -1;
        k.state = State::None;
    }
    if (nul >= 0)
        ::close(nul);
    k.id = SocketFileId();
    k.receive_timeout_ms = 0;
    k.calls = CallNumbers();
}

/* Replies to calls of a kept connection read and dropped before it is given
 * up: a server that answers every call twice costs a line per stray, not a
 * connection per call, but one that floods us is no longer talked to. */
constexpr int kMaxStrays = 8;

/* No hang-up or error, and nothing to read but replies to calls already
 * answered (a server that answered twice, or late), which are read, dropped
 * and named on stderr. Anything else pending (an unasked or garbled record)
 * means that the connection is not fit for the next call. A stray is judged
 * by its header, the rest of the record being dropped unread (MSG_TRUNC
 * gives the record's length). */
bool quiet(int fd, uint32_t prog, uint32_t vers, const CallNumbers &calls) {
    for (int strays = 0;; strays++) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int r = ::poll(&p, 1, 0);
        if (r == 0)
            return true;
        if (r < 0 || p.revents != POLLIN || strays == kMaxStrays)
            return false;
        uint8_t hdr[kReplyHeaderSize];
        ssize_t n = ::recv(fd, hdr, sizeof hdr, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n <= 0 || !stray_reply(hdr, std::min(size_t(n), sizeof hdr), size_t(n), calls))
            return false;
        if (::recv(fd, hdr, sizeof hdr, MSG_DONTWAIT) <= 0)
            return false;
        log_line("dropping a stray reply from %08x.%u to call %u, which was answered already",
                 unsigned(prog), unsigned(vers), unsigned(get_u32(hdr + kReplyNumberAt)));
    }
}

/* The socket file at path is still the one connected through: anything that
 * took the name over while the old server lives has made a new file, whose
 * inode cannot be the old one's while that server's socket holds it. (A
 * server that died may see its inode number reused by its successor; its
 * connections have hung up, which quiet() sees.) */
bool same_file(const char *path, const SocketFileId &id) {
    struct stat st;
    return id.known && ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.dev &&
           st.st_ino == id.ino;
}

} // namespace

int take_kept(uint32_t prog, uint32_t vers, const char *path, Lease *lease) {
    pthread_once(&g_fork_once, install_fork_handlers);
    *lease = Lease();
    int fd, slot;
    uint32_t epoch;
    bool same_path;
    SocketFileId id;
    {
        Locked g;
        Kept *k = find(prog, vers, false);
        if (k == nullptr || k->state != State::Idle)
            return -1;
        k->state = State::Lent;
        fd = k->fd;
        slot = int(k - g_kept);
        epoch = g_epoch;
        same_path = std::strcmp(k->path, path) == 0;
        id = k->id;
        lease->receive_timeout_ms = k->receive_timeout_ms;
        lease->calls = k->calls;
    }
    /* Lent to us now, so the checks may run without the lock. */
    if (same_path && quiet(fd, prog, vers, lease->calls) && same_file(path, id)) {
        lease->slot = slot;
        lease->epoch = epoch;
        return fd;
    }
    lease->receive_timeout_ms = 0;
    lease->calls = CallNumbers();
    Locked g;
    if (epoch == g_epoch)
        end_connection(g_kept[slot]);
    return -1;
}

int adopt_new(uint32_t prog, uint32_t vers, int fd, const char *path, const SocketFileId &id,
              Lease *lease) {
    *lease = Lease();
    lease->prog = prog;
    lease->vers = vers;
    lease->id = id;
    std::snprintf(lease->path, sizeof lease->path, "%s", path);
    Locked g;
    Kept *k = find(prog, vers, false);
    /* No good call yet, or another handle holds the kept connection or has
     * just put one back. */
    if (k == nullptr || k->state == State::Lent || k->state == State::Idle)
        return fd;
    if (k->state == State::Spare) {
        if (::dup3(fd, k->fd, O_CLOEXEC) < 0)
            return fd;
        ::close(fd);
    } else {
        k->fd = fd;
    }
    k->state = State::Lent;
    k->id = id;
    k->receive_timeout_ms = 0;
    k->calls = CallNumbers();
    std::snprintf(k->path, sizeof k->path, "%s", path);
    lease->slot = int(k - g_kept);
    lease->epoch = g_epoch;
    return k->fd;
}

void give_back(int fd, const Lease &lease, bool good) {
    {
        Locked g;
        if (lease.slot >= 0 && lease.epoch == g_epoch) {
            Kept &k = g_kept[lease.slot];
            if (good && k.id.known) {
                k.state = State::Idle;
                k.receive_timeout_ms = lease.receive_timeout_ms;
                k.calls = lease.calls;
            } else
                end_connection(k);
            return;
        }
        /* A connection of the handle's own after a good call: the program's
         * first one to keep, or one to replace a connection that was ended. */
        Kept *k =
            lease.slot < 0 && good && lease.id.known ? find(lease.prog, lease.vers, true) : nullptr;
        if (k != nullptr && (k->state == State::None || k->state == State::Spare)) {
            if (k->state == State::None) {
                k->fd = fd;
            } else if (::dup3(fd, k->fd, O_CLOEXEC) >= 0) {
                ::close(fd);
            } else {
                ::close(fd);
                return;
            }
            k->state = State::Idle;
            k->id = lease.id;
            k->receive_timeout_ms = lease.receive_timeout_ms;
            k->calls = lease.calls;
            std::snprintf(k->path, sizeof k->path, "%s", lease.path);
            return;
        }
    }
    ::close(fd);
}

} // namespace ambaipc
