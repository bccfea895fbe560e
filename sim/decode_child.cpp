/*
 * A picture decoded in a child process of its own, so that no file can make
 * rtsim itself take more than the picture's share of memory or time: the
 * child is killed at the decode time limit, or at once when rtsim is
 * interrupted, and its memory goes with it.
 */
#include "rtsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rtsim {

namespace {

/* What the child hands back: the frame, then its message when it failed,
 * or the fitting it applied (its kind and level) when it did not. */
constexpr size_t kMessageSize = 4096;
constexpr size_t kAreaSize = RTMP_YUV_SIZE + kMessageSize;

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Decoded load_plane_bounded(const std::string &path, Plane &out, std::string &err, const Fit &fit,
                           uint64_t max_pixels, std::chrono::milliseconds timeout,
                           const std::function<bool()> &stop, Fit *used) {
    void *area =
        ::mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        err = path + ": cannot map memory for its decoder: " + std::strerror(errno);
        return Decoded::Failed;
    }
    struct Unmap {
        void *p;
        ~Unmap() { ::munmap(p, kAreaSize); }
    } unmap{area};
    uint8_t *frame = static_cast<uint8_t *>(area);
    char *message = reinterpret_cast<char *>(frame + RTMP_YUV_SIZE);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        err = path + ": cannot start its decoder: " + std::strerror(errno);
        return Decoded::Failed;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        err = path + ": cannot start its decoder: " + std::strerror(errno);
        return Decoded::Failed;
    }
    if (pid == 0) {
        /* The child: one thread, the decoder's allocations its own. */
        ::close(fds[0]);
        Plane plane;
        std::string why;
        Fit applied;
        const bool ok = load_plane(path, plane, why, fit, max_pixels, &applied);
        if (ok && plane.size() == RTMP_YUV_SIZE) {
            std::memcpy(frame, plane.data(), RTMP_YUV_SIZE);
            message[0] = char(applied.kind);
            message[1] = char(applied.luma);
        } else
            std::strncpy(message, why.c_str(), kMessageSize - 1);
        const char status = ok ? '1' : '0';
        ssize_t n = ::write(fds[1], &status, 1);
        ::_exit(n == 1 ? 0 : 1);
    }
    ::close(fds[1]);

    const Clock::time_point deadline = Clock::now() + timeout;
    char status = 0;
    Decoded result = Decoded::Failed;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0) {
            ssize_t n;
            do
                n = ::read(fds[0], &status, 1);
            while (n < 0 && errno == EINTR);
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            if (n == 1 && status == '1') {
                out.assign(frame, frame + RTMP_YUV_SIZE);
                result = Decoded::Ok;
                const int kind = static_cast<unsigned char>(message[0]);
                if (used && kind <= Fit::Paper)
                    *used = Fit{Fit::Kind(kind), static_cast<uint8_t>(message[1])};
            } else if (n == 1) {
                err = message;
            } else if (WIFSIGNALED(st)) {
                err = path + ": its decoder ended by signal " + std::to_string(WTERMSIG(st));
            } else {
                err = path + ": its decoder failed";
            }
            break;
        }
        if (stop && stop()) {
            kill_and_reap(pid);
            result = Decoded::Stopped;
            break;
        }
        if (Clock::now() >= deadline) {
            kill_and_reap(pid);
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g s", double(timeout.count()) / 1000);
            err = path + ": decoding took longer than " + limit + " (--timeout)";
            break;
        }
    }
    ::close(fds[0]);
    return result;
}

} // namespace rtsim
