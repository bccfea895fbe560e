#include "dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "log.h"
#include "rtmp_base.h"

namespace ambaipc {

namespace {

/* Whether the directory that st describes may hold our sockets and files:
 * a directory owned by our effective uid that neither group nor others may
 * write. One line to stderr when it may not. */
bool dir_acceptable(const char *path, const struct stat &st, uid_t euid) {
    if (S_ISLNK(st.st_mode)) {
        log_line("refusing rendezvous directory %s: it is a symbolic link", path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_line("refusing rendezvous directory %s: it is not a directory", path);
        return false;
    }
    char why[96];
    if (rtmp_owner_check(unsigned(st.st_uid), unsigned(st.st_mode), unsigned(euid), why,
                         sizeof why) != 0) {
        log_line("refusing rendezvous directory %s: %s", path, why);
        return false;
    }
    return true;
}

/* The rendezvous directory's path, trailing slashes dropped, and the
 * effective uid that names the default directory and must own it (read once
 * per check). */
bool dir_path(char *buf, size_t len, uid_t *euid) {
    const char *env = std::getenv("AMBAIPC_DIR");
    *euid = ::geteuid();
    int n;
    if (env != nullptr && env[0] != '\0')
        n = std::snprintf(buf, len, "%s", env);
    else
        n = std::snprintf(buf, len, "/tmp/ambaipc-%u", unsigned(*euid));
    if (n < 0 || size_t(n) >= len) {
        log_line("rendezvous directory path too long");
        buf[0] = '\0';
        return false;
    }
    /* "dir/" would make lstat and O_NOFOLLOW follow a symbolic link named dir. */
    while (n > 1 && buf[n - 1] == '/')
        buf[--n] = '\0';
    return true;
}

/* Creates the directory at path (mode 0700) when missing and checks it. One
 * lstat when the directory exists, as on every call after the first: the
 * checks judge what it saw. Only a directory made here (or by a rival
 * meanwhile) is looked at again. */
bool check_dir(const char *path, uid_t euid, struct stat *st) {
    int r = ::lstat(path, st);
    if (r != 0 && errno == ENOENT) {
        if (::mkdir(path, 0700) == 0) {
            /* A restrictive umask may have taken the owner's bits away. */
            ::chmod(path, 0700);
        } else if (errno != EEXIST) {
            log_line("cannot create rendezvous directory %s: %s", path, std::strerror(errno));
            return false;
        }
        r = ::lstat(path, st);
    }
    if (r != 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        return false;
    }
    return dir_acceptable(path, *st, euid);
}

/* check_dir, then the directory opened without following a symbolic link and
 * checked again through the descriptor: whatever is renamed into place
 * afterwards, a file opened relative to the descriptor lies in the directory
 * that was checked. The descriptor, or -1 after one line to stderr. */
int open_checked_dir(const char *path, uid_t euid) {
    struct stat st;
    /* lstat first for a precise message about a link or a file. */
    if (!check_dir(path, euid, &st))
        return -1;
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!dir_acceptable(path, st, euid)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool rendezvous_dir(char *buf, size_t len) {
    if (buf == nullptr || len == 0)
        return false;
    uid_t euid;
    struct stat st;
    /* Sockets are bound and connected by path, so the path's check is what
     * counts here; a client's kept connection checks the socket file's
     * identity besides (kept.cpp). Only files opened through
     * ambaipc_host_dir_open need the directory's descriptor. */
    if (!dir_path(buf, len, &euid) || !check_dir(buf, euid, &st)) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool program_address(const char *dir, uint32_t prog, uint32_t vers, sockaddr_un *addr,
                     socklen_t *addr_len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/" AMBAIPC_HOST_SOCKET_NAME,
                          dir, unsigned(prog), unsigned(vers));
    if (n < 0 || size_t(n) >= sizeof addr->sun_path) {
        log_line("socket path for program %08x.%u in %s is longer than %zu bytes", unsigned(prog),
                 unsigned(vers), dir, sizeof addr->sun_path - 1);
        return false;
    }
    *addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(n) + 1);
    return true;
}

} // namespace ambaipc

extern "C" char *ambaipc_host_dir(char *buf, size_t len) {
    return ambaipc::rendezvous_dir(buf, len) ? buf : nullptr;
}

extern "C" int ambaipc_host_dir_open(const char *name, int flags, char *path, size_t path_len) {
    if (path != nullptr && path_len > 0)
        path[0] = '\0';
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    char dir[PATH_MAX];
    uid_t euid;
    if (!ambaipc::dir_path(dir, sizeof dir, &euid)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (path != nullptr && path_len > 0)
        std::snprintf(path, path_len, "%s/%s", dir, name);
    int dfd = ambaipc::open_checked_dir(dir, euid);
    if (dfd < 0) {
        errno = EPERM;
        return -1;
    }
    /* openat64: a 32-bit caller may open a file larger than 2 GiB (the
     * emulated physical memory of a plane at a high address). */
    int fd = ::openat64(dfd, name, flags | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dfd);
    errno = e;
    return fd;
}
