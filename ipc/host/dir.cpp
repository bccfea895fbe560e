#include "dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "log.h"

namespace ambaipc {

namespace {

/* One lstat when the directory exists, as on every call after the first: the
 * checks below judge what it saw. Only a directory made here (or by a rival
 * meanwhile) is looked at again. */
bool check_dir(const char *path, uid_t euid) {
    struct stat st;
    int r = ::lstat(path, &st);
    if (r != 0 && errno == ENOENT) {
        if (::mkdir(path, 0700) == 0) {
            /* A restrictive umask may have taken the owner's bits away. */
            ::chmod(path, 0700);
        } else if (errno != EEXIST) {
            log_line("cannot create rendezvous directory %s: %s", path, std::strerror(errno));
            return false;
        }
        r = ::lstat(path, &st);
    }
    if (r != 0) {
        log_line("cannot use rendezvous directory %s: %s", path, std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        log_line("refusing rendezvous directory %s: it is a symbolic link", path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_line("refusing rendezvous directory %s: it is not a directory", path);
        return false;
    }
    if (st.st_uid != euid) {
        log_line("refusing rendezvous directory %s: owned by uid %u, not by uid %u", path,
                 unsigned(st.st_uid), unsigned(euid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log_line("refusing rendezvous directory %s: group or others may write it (mode %04o)", path,
                 unsigned(st.st_mode & 07777));
        return false;
    }
    return true;
}

} // namespace

bool rendezvous_dir(char *buf, size_t len) {
    if (buf == nullptr || len == 0)
        return false;
    const char *env = std::getenv("AMBAIPC_DIR");
    uid_t euid = ::geteuid(); /* once: it names the default directory and must own it */
    int n;
    if (env != nullptr && env[0] != '\0')
        n = std::snprintf(buf, len, "%s", env);
    else
        n = std::snprintf(buf, len, "/tmp/ambaipc-%u", unsigned(euid));
    if (n < 0 || size_t(n) >= len) {
        log_line("rendezvous directory path too long");
        buf[0] = '\0';
        return false;
    }
    /* "dir/" would make lstat follow a symbolic link named dir. */
    while (n > 1 && buf[n - 1] == '/')
        buf[--n] = '\0';
    if (!check_dir(buf, euid)) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool program_address(const char *dir, uint32_t prog, uint32_t vers, sockaddr_un *addr,
                     socklen_t *addr_len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%08x.%u", dir, unsigned(prog),
                          unsigned(vers));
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
