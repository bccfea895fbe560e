/*
 * Counts descriptors through /proc, and diverts a standard stream into an unlinked temporary file
 * that take() reads back after restoring the stream.
 */
#include "support.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace support {

int count_fds(const std::string &proc) {
    DIR *d = ::opendir((proc + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

int open_fds(pid_t pid) {
    return count_fds("/proc/" + std::to_string(pid));
}

int open_fds() {
    int n = count_fds("/proc/self");
    // The directory handle of the count was itself counted; -1 is passed on unchanged.
    return n < 0 ? n : n - 1;
}

Capture::Capture(int fd) : fd_(fd) {
    char path[] = "/tmp/capture-XXXXXX";
    file_ = ::mkostemp(path, O_CLOEXEC);
    if (file_ < 0)
        return;
    ::unlink(path);
    // Text buffered earlier must still reach the old destination.
    flush();
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0 && ::dup2(file_, fd_) < 0) {
        ::close(saved_);
        saved_ = -1;
    }
}

Capture::~Capture() {
    take();
    if (file_ >= 0)
        ::close(file_);
}

void Capture::flush() const {
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
}

std::string Capture::take() {
    if (saved_ < 0)
        return "";
    // Buffered text has to go out while fd_ still leads to the file, or the result would lack it.
    flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    off_t at = 0;
    // pread() keeps its own position, as the writes have moved the shared file offset.
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, size_t(n));
    return out;
}

} // namespace support
