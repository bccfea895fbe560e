/*
 * Work in a child process of its own (see decode_child.h), so that no file
 * can make rtsim itself take more than its share of memory or time.
 */
#include "decode_child.h"

#include "rtsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rtsim {

namespace {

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
        /* The stop and the time limit are looked at before anything the
         * child wrote: a child quick enough to answer while this thread
         * was not running must not outrun a stop or a limit already due. */
        if (stop && stop()) {
            run.end = ChildRun::Stopped;
        } else if (Clock::now() >= deadline) {
            run.end = ChildRun::TimedOut;
        } else {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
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
        }
        ::kill(pid, SIGKILL);
        run.status = reap(pid);
        break;
    }
    ::close(fds[0]);
    return run;
}

} // namespace rtsim
