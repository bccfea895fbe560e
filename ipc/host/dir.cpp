#include "dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "log.h"
#include "rtmp_base.h"

namespace ambaipc {

namespace {

/* Why a check refused a directory: what the line says before the path
 * ("refusing", "cannot create", "cannot use") and after it. */
struct Refusal {
    const char *verb = "refusing";
    char why[160] = "";
};

__attribute__((format(printf, 3, 4))) bool refuse(Refusal *r, const char *verb, const char *fmt,
                                                  ...) {
    r->verb = verb;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->why, sizeof r->why, fmt, ap);
    va_end(ap);
    return false;
}

/* Whether the directory that st describes may hold our sockets and files:
 * a directory owned by our effective uid that neither group nor others may
 * write. */
bool dir_acceptable(const struct stat &st, uid_t euid, Refusal *r) {
    if (S_ISLNK(st.st_mode))
        return refuse(r, "refusing", "it is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return refuse(r, "refusing", "it is not a directory");
    char why[96];
    if (rtmp_owner_check(unsigned(st.st_uid), unsigned(st.st_mode), unsigned(euid), why,
                         sizeof why) != 0)
        return refuse(r, "refusing", "%s", why);
    return true;
}

void log_refusal(const char *path, const Refusal &r, const char *tried) {
    log_line("%s rendezvous directory %s: %s%s%s%s", r.verb, path, r.why,
             tried[0] != '\0' ? " (tried first: " : "", tried, tried[0] != '\0' ? ")" : "");
}

/* Copies path into buf, trailing slashes dropped ("dir/" would make lstat and
 * O_NOFOLLOW follow a symbolic link named dir). False when it does not fit. */
__attribute__((format(printf, 3, 4))) bool format_path(char *buf, size_t len, const char *fmt,
                                                       ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= len) {
        buf[0] = '\0';
        return false;
    }
    while (n > 1 && buf[n - 1] == '/')
        buf[--n] = '\0';
    return true;
}

/* Creates the directory at path (mode 0700) when missing and checks it. One
 * lstat when the directory exists, as on every call after the first: the
 * checks judge what it saw. Only a directory made here (or by a rival
 * meanwhile) is looked at again. */
bool check_dir(const char *path, uid_t euid, struct stat *st, Refusal *r) {
    int rc = ::lstat(path, st);
    if (rc != 0 && errno == ENOENT) {
        if (::mkdir(path, 0700) == 0) {
            /* A restrictive umask may have taken the owner's bits away. */
            ::chmod(path, 0700);
        } else if (errno != EEXIST) {
            return refuse(r, "cannot create", "%s", std::strerror(errno));
        }
        rc = ::lstat(path, st);
    }
    if (rc != 0)
        return refuse(r, "cannot use", "%s", std::strerror(errno));
    return dir_acceptable(*st, euid, r);
}

/* Adds "what: why" to the list of places tried before the one in use. */
void note_tried(char *tried, size_t len, const char *what, const char *why) {
    size_t n = std::strlen(tried);
    /* A list too long for the line is cut: the line says the most it can. */
    if (n + 1 < len &&
        std::snprintf(tried + n, len - n, "%s%s: %s", n > 0 ? "; " : "", what, why) < 0)
        tried[n] = '\0';
}

/* The user's runtime directory `base` (from $XDG_RUNTIME_DIR, or
 * /run/user/<uid>), when it is a directory of ours that nobody else may
 * write, and our directory in it, `<base>/ambaipc`, made or checked there.
 * A directory only we can reach: nobody else can have taken the name first.
 * False with the reason added to `tried`. */
bool runtime_dir(const char *what, const char *base, uid_t euid, char *buf, size_t len,
                 struct stat *st, char *tried, size_t tried_len) {
    Refusal r;
    char why[sizeof r.why + 64];
    if (base[0] != '/') {
        note_tried(tried, tried_len, what, "not an absolute path");
        return false;
    }
    if (::lstat(base, st) != 0) {
        note_tried(tried, tried_len, what, std::strerror(errno));
        return false;
    }
    if (!dir_acceptable(*st, euid, &r)) {
        note_tried(tried, tried_len, what, r.why);
        return false;
    }
    if (!format_path(buf, len, "%s/ambaipc", base)) {
        note_tried(tried, tried_len, what, "path too long");
        return false;
    }
    if (!check_dir(buf, euid, st, &r)) {
        std::snprintf(why, sizeof why, "%s %s: %s", r.verb, buf, r.why);
        note_tried(tried, tried_len, what, why);
        buf[0] = '\0';
        return false;
    }
    return true;
}

/* The rendezvous directory, made when missing and checked, its path in buf;
 * the effective uid that must own it in *euid (read once per resolution).
 *
 * $AMBAIPC_DIR when set and not empty. Otherwise the first of these that
 * passes the checks: <runtime>/ambaipc in the user's runtime directory
 * ($XDG_RUNTIME_DIR, else /run/user/<uid>), when that is the user's and
 * nobody else may write it; only then <tmp>/ambaipc-<uid>, <tmp> being
 * $TMPDIR or /tmp, where another user may have taken the name first. False
 * after one line on stderr naming the directory refused and, for the
 * default, every place tried before it and why it was passed over. */
bool resolve(char *buf, size_t len, uid_t *euid, struct stat *st) {
    *euid = ::geteuid();
    Refusal r;
    const char *env = std::getenv("AMBAIPC_DIR");
    if (env != nullptr && env[0] != '\0') {
        if (!format_path(buf, len, "%s", env)) {
            log_line("rendezvous directory path too long");
            return false;
        }
        if (check_dir(buf, *euid, st, &r))
            return true;
        log_refusal(buf, r, "");
        return false;
    }

    char tried[512] = "";
    char run_user[64];
    std::snprintf(run_user, sizeof run_user, "/run/user/%u", unsigned(*euid));
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || xdg[0] == '\0') {
        note_tried(tried, sizeof tried, "$XDG_RUNTIME_DIR", "not set");
    } else {
        char what[PATH_MAX + 24];
        std::snprintf(what, sizeof what, "$XDG_RUNTIME_DIR %s", xdg);
        /* Without its trailing slashes, which would make lstat follow a
         * link. */
        char base[PATH_MAX];
        if (!format_path(base, sizeof base, "%s", xdg))
            note_tried(tried, sizeof tried, what, "path too long");
        else if (runtime_dir(what, base, *euid, buf, len, st, tried, sizeof tried))
            return true;
    }
    if ((xdg == nullptr || std::strcmp(xdg, run_user) != 0) &&
        runtime_dir(run_user, run_user, *euid, buf, len, st, tried, sizeof tried))
        return true;

    const char *tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/')
        tmp = "/tmp";
    if (!format_path(buf, len, "%s/ambaipc-%u", tmp, unsigned(*euid))) {
        log_line("rendezvous directory path too long");
        return false;
    }
    if (check_dir(buf, *euid, st, &r))
        return true;
    log_refusal(buf, r, tried);
    return false;
}

/* resolve, then the directory opened without following a symbolic link and
 * checked again through the descriptor: whatever is renamed into place
 * afterwards, a file opened relative to the descriptor lies in the directory
 * that was checked. The descriptor, or -1 after one line to stderr (path
 * then holds the directory refused, or is empty). */
int open_checked_dir(char *path, size_t len) {
    uid_t euid;
    struct stat st;
    /* lstat first for a precise message about a link or a file. */
    if (!resolve(path, len, &euid, &st))
        return -1;
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        return -1;
    }
    Refusal r;
    if (::fstat(fd, &st) != 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!dir_acceptable(st, euid, &r)) {
        log_refusal(path, r, "");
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
    if (!resolve(buf, len, &euid, &st)) {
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
    int dfd = ambaipc::open_checked_dir(dir, sizeof dir);
    if (path != nullptr && path_len > 0 && dir[0] != '\0')
        std::snprintf(path, path_len, "%s/%s", dir, name);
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
