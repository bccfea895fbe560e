/*
 * Work in a child process of its own (see decode_child.h), and a picture
 * decoded there, so that no file can make rtsim itself take more than the
 * picture's share of memory or time.
 */
#include "decode_child.h"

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

/* What the child hands back beside its status byte: the frame, then its
 * message when it failed, or the fitting it applied (its kind and level)
 * when it did not. */
constexpr size_t kMessageSize = 4096;
constexpr size_t kAreaSize = RTMP_YUV_SIZE + kMessageSize;

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

int reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

} // namespace

ChildRun run_in_child(const std::function<std::string()> &work, size_t max_bytes,
                      std::chrono::milliseconds timeout, const std::function<bool()> &stop) {
    ChildRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        /* The child: one thread, the work's allocations its own. */
        ::close(fds[0]);
        ::_exit(write_all(fds[1], work()) ? 0 : 1);
    }
    ::close(fds[1]);

    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n == 0) {
                /* Its end is closed: it has exited or is exiting. */
                run.end = ChildRun::Finished;
                run.status = reap(pid);
                break;
            }
            if (n > 0) {
                run.out.append(buf, size_t(n));
                if (run.out.size() <= max_bytes)
                    continue; /* more may be waiting: read it first */
                run.end = ChildRun::Overran;
            } else if (errno == EINTR) {
                continue;
            } else {
                run.end = ChildRun::Finished; /* unreadable: as if it had ended */
            }
        } else if (stop && stop()) {
            run.end = ChildRun::Stopped;
        } else if (Clock::now() >= deadline) {
            run.end = ChildRun::TimedOut;
        } else {
            continue;
        }
        ::kill(pid, SIGKILL);
        run.status = reap(pid);
        break;
    }
    ::close(fds[0]);
    return run;
}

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

    const ChildRun run = run_in_child(
        [&]() -> std::string {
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
            return ok ? "1" : "0";
        },
        1, timeout, stop);

    switch (run.end) {
    case ChildRun::NotStarted:
        err = path + ": cannot start its decoder: " + std::strerror(run.error);
        return Decoded::Failed;
    case ChildRun::Stopped:
        return Decoded::Stopped;
    case ChildRun::TimedOut: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g s", double(timeout.count()) / 1000);
        err = path + ": decoding took longer than " + limit + " (--timeout)";
        return Decoded::Failed;
    }
    case ChildRun::Finished:
    case ChildRun::Overran:
        break;
    }
    if (run.out == "1") {
        out.assign(frame, frame + RTMP_YUV_SIZE);
        const int kind = static_cast<unsigned char>(message[0]);
        if (used && kind <= Fit::Paper)
            *used = Fit{Fit::Kind(kind), static_cast<uint8_t>(message[1])};
        return Decoded::Ok;
    }
    if (!run.out.empty())
        err = message;
    else if (WIFSIGNALED(run.status))
        err = path + ": its decoder ended by signal " + std::to_string(WTERMSIG(run.status));
    else
        err = path + ": its decoder failed";
    return Decoded::Failed;
}

} // namespace rtsim
