/*
 * The client side: one handle per client, one record each way per call.
 *
 * A handle's connection is kept for the next handle of the same program when
 * the handle is destroyed (kept.h), so a caller that makes a fresh client per
 * call, as the service does, pays for a new connection only when the kept one
 * has gone bad.
 *
 * A call that fails in any way releases its handle (ends the connection and
 * frees it): the service never destroys a handle after a failed call, and a
 * long-running caller must not leak a descriptor per failed send.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "dir.h"
#include "export.h"
#include "kept.h"
#include "log.h"
#include "wire.h"

struct ambaipc_clnt {
    int fd;
    ambaipc::Lease lease; /* whether fd is the program's kept connection */
    uint32_t prog;
    uint32_t vers;
    /* A reply is received here whole and copied out only when it is good,
     * so a failed call leaves the caller's buffer untouched. One byte more
     * than the longest record tells an oversize one. */
    alignas(16) uint8_t rx[ambaipc::kMaxReplyRecord + 1];
};

namespace ambaipc {

namespace {

constexpr int kConnectTimeoutMs = 1000; /* only matters when the server's backlog is full */
/* Stray replies one call drops before it gives the connection up: a server
 * that answers twice costs a line each, one that floods us a failed call. */
constexpr int kMaxStraysPerCall = 8;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until fd is ready for `events` or has hung up. False on time-out. */
bool wait_ready(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left > INT_MAX ? INT_MAX : int(left));
        if (r > 0)
            return true; /* ready, or POLLHUP/POLLERR: the next I/O says which */
        if (r < 0 && errno != EINTR)
            return true;
        if (r == 0 && left == 0)
            return false;
    }
}

/* Bounds c's blocking receives by timeout_ms (> 0). The socket keeps what
 * was set last, so a caller that passes the same time-out every time, as the
 * service does, pays for the system call once per connection. */
bool set_receive_timeout(ambaipc_clnt *c, uint32_t timeout_ms) {
    if (c->lease.receive_timeout_ms == timeout_ms)
        return true;
    timeval tv{time_t(timeout_ms / 1000), suseconds_t((timeout_ms % 1000) * 1000)};
    if (::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        c->lease.receive_timeout_ms = 0;
        return false;
    }
    c->lease.receive_timeout_ms = timeout_ms;
    return true;
}

/* `good`: the handle's last call succeeded, so its connection may serve the
 * next handle. */
void release(ambaipc_clnt *c, bool good) {
    give_back(c->fd, c->lease, good);
    delete c;
}

/* The identity of the socket file at path, or an unknown one. */
SocketFileId file_id(const char *path) {
    SocketFileId id;
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

/* A new connection to the program's socket, non-blocking and close-on-exec,
 * its server's uid checked; *id names the socket file when it stayed the same
 * across the connect. -1 with one line on stderr when nothing serves it. */
int connect_program(uint32_t prog, uint32_t vers, const sockaddr_un &addr, socklen_t addr_len,
                    SocketFileId *id) {
    SocketFileId before = file_id(addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("socket: %s", std::strerror(errno));
        return -1;
    }
    timeval tv{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        log_line("nothing serves program %08x.%u at %s: %s", unsigned(prog), unsigned(vers),
                 addr.sun_path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    /* Only we or root could have made the socket in our private directory;
     * checking the server's uid all the same costs nothing. */
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
        log_line("refusing server of %08x.%u run by uid %u", unsigned(prog), unsigned(vers),
                 unsigned(cred.uid));
        ::close(fd);
        return -1;
    }
    /* Left blocking: every send is MSG_DONTWAIT, and a call waits for its
     * reply in a receive bounded by the socket's receive time-out (call()). */
    SocketFileId after = file_id(addr.sun_path);
    *id = before.known && after.known && before.dev == after.dev && before.ino == after.ino
              ? after
              : SocketFileId();
    return fd;
}

ambaipc_clnt *create_client(uint32_t prog, uint32_t vers) {
    char dir[PATH_MAX];
    if (!rendezvous_dir(dir, sizeof dir))
        return nullptr;
    sockaddr_un addr;
    socklen_t addr_len;
    if (!program_address(dir, prog, vers, &addr, &addr_len))
        return nullptr;

    Lease lease;
    int fd = take_kept(prog, vers, addr.sun_path, &lease);
    if (fd < 0) {
        SocketFileId id;
        int fresh = connect_program(prog, vers, addr, addr_len, &id);
        if (fresh < 0)
            return nullptr;
        fd = adopt_new(prog, vers, fresh, addr.sun_path, id, &lease);
    }
    ambaipc_clnt *c = new (std::nothrow) ambaipc_clnt;
    if (c == nullptr) {
        log_line("cannot create a client for %08x.%u: out of memory", unsigned(prog),
                 unsigned(vers));
        give_back(fd, lease, true);
        return nullptr;
    }
    c->fd = fd;
    c->lease = lease;
    c->prog = prog;
    c->vers = vers;
    return c;
}

/* Writes one line "call to PROG.VERS procedure P: <what>" to stderr for a
 * call that failed. -1, the result of such a call. */
__attribute__((format(printf, 3, 4))) int call_failed(const ambaipc_clnt *c, uint32_t proc,
                                                      const char *fmt, ...) {
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    log_line("call to %08x.%u procedure %u: %s", unsigned(c->prog), unsigned(c->vers),
             unsigned(proc), what);
    return -1;
}

/* Sends the call record (header and payload in one sendmsg) by the deadline.
 * 0, with *waited telling whether the socket was full at first; -1 after the
 * failure's line. */
int send_call(ambaipc_clnt *c, uint32_t proc, const void *in, uint32_t in_len, uint32_t out_len,
              uint32_t timeout, int64_t deadline, bool *waited) {
    uint8_t hdr[kCallHeaderSize];
    write_call_header(hdr, c->lease.calls.next(), proc, out_len, in_len);
    iovec iov[2];
    iov[0].iov_base = hdr;
    iov[0].iov_len = sizeof hdr;
    iov[1].iov_base = const_cast<void *>(in);
    iov[1].iov_len = in_len;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = in_len > 0 ? 2 : 1;
    *waited = false;
    for (;;) {
        ssize_t w = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return call_failed(c, proc, "send: %s", std::strerror(errno));
        *waited = true;
        if (!wait_ready(c->fd, POLLOUT, deadline))
            return call_failed(c, proc, "timed out after %u ms sending", unsigned(timeout));
    }
}

/* Receives the answer to the call just sent into c->rx by the deadline,
 * dropping stray replies to earlier calls on the way (a line each). 0 with
 * *reply pointing into c->rx, or -1 after the failure's line. */
int receive_reply(ambaipc_clnt *c, uint32_t proc, uint32_t out_len, uint32_t timeout,
                  int64_t deadline, bool send_waited, ReplyView *reply) {
    /* The reply is hardly ever there the moment the call has gone, so the
     * first receive waits for it, the socket's receive time-out (the call's
     * own, set when it differs from the connection's last) ending the wait no
     * earlier than the deadline: one system call where a wait and a receive
     * would be two. A send that had to wait (less time left than the whole
     * time-out), a time-out of 0 (which to the socket would mean "never") and
     * a receive cut short by a signal wait by poll up to the deadline
     * instead. */
    int recv_flags = MSG_DONTWAIT;
    bool ready = true;
    if (!send_waited && timeout > 0 && set_receive_timeout(c, timeout))
        recv_flags = 0;
    else
        ready = wait_ready(c->fd, POLLIN, deadline);
    for (int strays = 0;;) {
        if (!ready)
            return call_failed(c, proc, "timed out after %u ms", unsigned(timeout));
        ssize_t n = ::recv(c->fd, c->rx, sizeof c->rx, recv_flags);
        recv_flags = MSG_DONTWAIT;
        if (n > 0) {
            switch (pair_reply(c->rx, size_t(n), out_len, c->lease.calls, reply)) {
            case Pairing::Answer:
                return 0;
            case Pairing::Unpaired:
                return call_failed(c, proc, "malformed or unpaired reply of %zd bytes", n);
            case Pairing::Stray:
                break;
            }
            /* A second or late answer to an earlier call: never this call's
             * answer, whatever it holds. */
            log_line("call to %08x.%u procedure %u: dropping a stray reply to call %u, which "
                     "was answered already",
                     unsigned(c->prog), unsigned(c->vers), unsigned(proc),
                     unsigned(get_u32(c->rx + kReplyNumberAt)));
            if (++strays > kMaxStraysPerCall)
                return call_failed(c, proc, "more than %d stray replies", kMaxStraysPerCall);
            ready = wait_ready(c->fd, POLLIN, deadline);
            continue;
        }
        /* The server closed the connection (or sent an empty record, which
         * is no reply either). */
        if (n == 0)
            return call_failed(c, proc, "connection closed by the server");
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return call_failed(c, proc, "receive: %s", std::strerror(errno));
        ready = wait_ready(c->fd, POLLIN, deadline);
    }
}

/* One call on c. 0 on success; the server's non-zero status when it answered
 * with one; -1 for everything else. Leaves c open either way. */
int call(ambaipc_clnt *c, uint32_t proc, const void *in, uint32_t in_len, void *out,
         uint32_t out_len, uint32_t timeout) {
    if (in_len > kMaxRequest || (in == nullptr && in_len > 0) || (out == nullptr && out_len > 0))
        return call_failed(c, proc, "bad arguments (request of %u bytes)", unsigned(in_len));
    int64_t deadline = now_ms() + int64_t(timeout);
    bool send_waited;
    if (send_call(c, proc, in, in_len, out_len, timeout, deadline, &send_waited) != 0)
        return -1;
    ReplyView reply;
    if (receive_reply(c, proc, out_len, timeout, deadline, send_waited, &reply) != 0)
        return -1;
    if (reply.status != kStatusOk) {
        call_failed(c, proc, "answered with status %d", int(reply.status));
        return reply.status;
    }
    if (reply.len > 0)
        std::memcpy(out, reply.data, reply.len);
    return 0;
}

} // namespace

} // namespace ambaipc

extern "C" ambaipc_clnt_t *ambaipc_clnt_create(int32_t host, uint32_t prog, uint32_t vers) {
    (void)host; /* one machine: every program is reached through the directory */
    return ambaipc::create_client(prog, vers);
}

extern "C" int ambaipc_clnt_call(ambaipc_clnt_t *clnt, uint32_t proc, const void *in,
                                 uint32_t in_len, void *out, uint32_t out_len, uint32_t timeout) {
    if (clnt == nullptr)
        return -1;
    int r = ambaipc::call(clnt, proc, in, in_len, out, out_len, timeout);
    if (r != 0)
        ambaipc::release(clnt, false);
    return r;
}

extern "C" int ambaipc_clnt_destroy(ambaipc_clnt_t *clnt) {
    if (clnt == nullptr)
        return -1;
    ambaipc::release(clnt, true);
    return 0;
}
