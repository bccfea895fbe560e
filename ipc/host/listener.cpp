#include "listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace ambaipc {

namespace {

/* Holds an exclusive flock on the directory for its lifetime. */
class DirLock {
  public:
    explicit DirLock(const char *dir) {
        fd_ = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirLock() {
        if (fd_ >= 0)
            ::close(fd_); /* drops the lock */
    }
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

  private:
    int fd_ = -1;
};

/* True when something accepts connections on the socket at addr: either the
 * connection is taken at once or the server's backlog is full. */
bool served_live(const sockaddr_un &addr, socklen_t addr_len, int *err) {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *err = errno;
        return true; /* cannot tell: do not take the name */
    }
    int r = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), addr_len);
    *err = r == 0 ? 0 : errno;
    ::close(probe);
    return r == 0 || *err == EAGAIN;
}

} // namespace

int open_listener(const char *dir, const sockaddr_un &addr, socklen_t addr_len, struct stat *id) {
    const char *path = addr.sun_path;
    DirLock lock(dir);

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("socket: %s", std::strerror(errno));
        return -1;
    }
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&addr);
    if (::bind(fd, sa, addr_len) != 0) {
        int e = errno;
        if (e != EADDRINUSE) {
            log_line("cannot bind %s: %s", path, std::strerror(e));
            ::close(fd);
            return -1;
        }
        struct stat st;
        if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
            log_line("cannot register at %s: the path exists and is not a socket", path);
            ::close(fd);
            return -1;
        }
        int probe_err = 0;
        if (served_live(addr, addr_len, &probe_err)) {
            log_line("cannot register at %s: a live server holds it%s%s", path,
                     probe_err != 0 ? ": " : "", probe_err != 0 ? std::strerror(probe_err) : "");
            ::close(fd);
            return -1;
        }
        if (probe_err != ECONNREFUSED && probe_err != ENOENT) {
            log_line("cannot register at %s: %s", path, std::strerror(probe_err));
            ::close(fd);
            return -1;
        }
        /* Nobody accepts on it: the socket of a server that died. */
        ::unlink(path);
        if (::bind(fd, sa, addr_len) != 0) {
            log_line("cannot bind %s: %s", path, std::strerror(errno));
            ::close(fd);
            return -1;
        }
    }
    /* The directory is private to us, so the moment between bind (which
     * applies the umask) and chmod is not visible to anyone else. */
    if (::chmod(path, 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::lstat(path, id) != 0) {
        log_line("cannot listen on %s: %s", path, std::strerror(errno));
        ::unlink(path);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace ambaipc
