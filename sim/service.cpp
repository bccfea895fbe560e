/*
 * The rtmp_client process under test: started with its output on pipes,
 * read line by line on a thread of its own, killed and reaped at the end.
 */
#include "rtsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace rtsim {

namespace {

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

/* Runs in the child between fork and exec, where only async-signal-safe
 * calls are allowed. Every descriptor above 2 is marked close-on-exec, so the
 * service gets its three standard streams and nothing else, whatever other
 * threads or libraries of this process have open. */
void child_exec(int in_fd, int out_fd, int err_fd, int report_fd, const char *path,
                char *const argv[], int max_fd) {
    /* Move the three to 3 and above first, so none of them can be clobbered
     * by a dup2 onto 0..2. */
    int in = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
    int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    int err = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    int e = 0;
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
        e = errno;
    } else {
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
            for (int fd = 3; fd < max_fd; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execv(path, argv);
        e = errno;
    }
    ssize_t w = ::write(report_fd, &e, sizeof e);
    (void)w;
    ::_exit(127);
}

/* Reads the ELF identity of a file: class, byte order and machine. */
bool elf_machine(const char *path, unsigned char id[4]) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char h[20];
    ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    if (n != ssize_t(sizeof h) || std::memcmp(h, "\177ELF", 4) != 0)
        return false;
    const unsigned char got[4] = {h[4], h[5], h[18], h[19]};
    std::memcpy(id, got, sizeof got);
    return true;
}

/* The command line that starts `path`. Under user-mode emulation (the cross
 * test runs every test binary through qemu, and no binfmt handler is
 * assumed) an emulated process cannot exec a program of its own machine;
 * RTSIM_EXEC_WRAPPER then names the emulator, an absolute path and any
 * arguments separated by spaces, and it is put in front of every program
 * that is an ELF file for the machine this process runs as. Other programs,
 * such as the build machine's /bin/sh, are started as they are. */
std::vector<std::string> exec_argv(const std::string &path, const std::vector<std::string> &args) {
    std::vector<std::string> v;
    const char *wrapper = std::getenv("RTSIM_EXEC_WRAPPER");
    unsigned char self[4], target[4];
    if (wrapper != nullptr && elf_machine("/proc/self/exe", self) &&
        elf_machine(path.c_str(), target) && std::memcmp(self, target, sizeof self) == 0) {
        std::istringstream words(wrapper);
        std::string w;
        while (words >> w)
            v.push_back(w);
    }
    v.push_back(path);
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// exec's argument vector over strings that outlive the call.
std::vector<char *> argv_pointers(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// Highest descriptor number a child may have inherited, for closing them all.
int fd_limit() {
    struct rlimit rl;
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        max_fd = int(std::min<rlim_t>(rl.rlim_cur, INT_MAX));
    return max_fd;
}

// Reads the child's report pipe, which closes on a successful exec; a failed
// exec leaves its errno there. Closes the pipe; reaps a child whose exec
// failed. Returns that errno, or 0 when the exec succeeded.
int exec_failure(int &report_fd, pid_t pid) {
    int exec_errno = 0;
    ssize_t n;
    do
        n = ::read(report_fd, &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    close_fd(report_fd);
    if (n != ssize_t(sizeof exec_errno))
        return 0;
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return exec_errno != 0 ? exec_errno : EIO;
}

} // namespace

struct Service::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> out_lines, err_lines;
    bool eof = false;
    std::string error;

    /* Held while a line is handed to the callback, so on_line can replay the
     * earlier lines without one being passed twice or missed. */
    std::mutex cb_mu;
    std::function<void(const std::string &, bool)> on_line;

    int out_fd = -1, err_fd = -1;
    int wake_rd = -1, wake_wr = -1;
    std::thread reader;

    bool reaped = false;
    int status = 0;

    void add_line(std::string line, bool is_err) {
        std::lock_guard<std::mutex> cb(cb_mu);
        {
            std::lock_guard<std::mutex> lk(mu);
            (is_err ? err_lines : out_lines).push_back(line);
        }
        cv.notify_all();
        if (on_line)
            on_line(line, is_err);
    }

    void read_loop() {
        std::string part[2];
        int fds[2] = {out_fd, err_fd};
        char buf[4096];
        while (fds[0] >= 0 || fds[1] >= 0) {
            struct pollfd pfd[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake_rd, POLLIN, 0}};
            int r = ::poll(pfd, 3, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (pfd[2].revents)
                break;
            for (int k = 0; k < 2; ++k) {
                if (fds[k] < 0 || !pfd[k].revents)
                    continue;
                ssize_t n = ::read(fds[k], buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0) {
                    if (!part[k].empty())
                        add_line(std::move(part[k]), k == 1);
                    part[k].clear();
                    fds[k] = -1;
                    continue;
                }
                part[k].append(buf, size_t(n));
                size_t start = 0, nl;
                while ((nl = part[k].find('\n', start)) != std::string::npos) {
                    add_line(part[k].substr(start, nl - start), k == 1);
                    start = nl + 1;
                }
                part[k].erase(0, start);
            }
        }
        {
            std::lock_guard<std::mutex> lk(mu);
            eof = true;
        }
        cv.notify_all();
    }

    bool wait_eof(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, timeout, [this] { return eof; });
    }
};

Service::Service(const std::string &binary, const std::vector<std::string> &args)
    : impl_(new Impl) {
    std::string path = binary.empty() ? self_dir() + "/rtmp_client" : binary;

    std::vector<std::string> argv_s = exec_argv(path, args);
    std::vector<char *> argv = argv_pointers(argv_s);
    int max_fd = fd_limit();

    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1}, wake[2] = {-1, -1};
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        impl_->error = std::string("cannot make pipes: ") + std::strerror(errno);
        for (int *fd : {&devnull, &out[0], &out[1], &err[0], &err[1], &report[0], &report[1],
                        &wake[0], &wake[1]})
            close_fd(*fd);
        return;
    }

    pid_t pid = ::fork();
    if (pid == 0)
        child_exec(devnull, out[1], err[1], report[1], argv_s[0].c_str(), argv.data(), max_fd);

    int fork_errno = errno;
    close_fd(devnull);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);
    if (pid < 0) {
        impl_->error = std::string("cannot fork: ") + std::strerror(fork_errno);
        for (int *fd : {&out[0], &err[0], &report[0], &wake[0], &wake[1]})
            close_fd(*fd);
        return;
    }

    int exec_errno = exec_failure(report[0], pid);
    if (exec_errno != 0) {
        impl_->error = "cannot run " + path + ": " + std::strerror(exec_errno);
        for (int *fd : {&out[0], &err[0], &wake[0], &wake[1]})
            close_fd(*fd);
        return;
    }

    pid_ = pid;
    impl_->out_fd = out[0];
    impl_->err_fd = err[0];
    impl_->wake_rd = wake[0];
    impl_->wake_wr = wake[1];
    impl_->reader = std::thread([this] { impl_->read_loop(); });
}

Service::~Service() {
    if (pid_ > 0 && !impl_->reaped) {
        ::kill(pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        impl_->reaped = true;
    }
    if (impl_->reader.joinable()) {
        /* Drain what the service wrote before it died; a descendant that kept
         * the pipes open must not hold us up for long. */
        impl_->wait_eof(std::chrono::milliseconds(1000));
        char c = 1;
        ssize_t w = ::write(impl_->wake_wr, &c, 1);
        (void)w;
        impl_->reader.join();
    }
    close_fd(impl_->out_fd);
    close_fd(impl_->err_fd);
    close_fd(impl_->wake_rd);
    close_fd(impl_->wake_wr);
    delete impl_;
}

std::vector<std::string> Service::lines() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->out_lines;
}

std::vector<std::string> Service::err_lines() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->err_lines;
}

bool Service::wait_line(const std::string &line, std::chrono::milliseconds timeout,
                        size_t nth) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    bool found = false;
    impl_->cv.wait_for(lk, scaled(timeout), [&] {
        found = size_t(std::count(impl_->out_lines.begin(), impl_->out_lines.end(), line)) >= nth;
        return found || impl_->eof;
    });
    return found;
}

int Service::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    const Clock::time_point deadline = Clock::now() + scaled(timeout);
    while (!impl_->reaped) {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            impl_->reaped = true;
            impl_->status = st;
            break;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    /* So lines() is complete once the exit is known. */
    impl_->wait_eof(std::chrono::milliseconds(1000));
    const int st = impl_->status;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return -WTERMSIG(st);
    return -1;
}

bool Service::running() {
    if (pid_ <= 0 || impl_->reaped)
        return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        impl_->reaped = true;
        impl_->status = st;
        return false;
    }
    return true;
}

void Service::kill_now(int sig) {
    if (pid_ > 0 && !impl_->reaped)
        ::kill(pid_, sig);
}

std::string Service::error() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->error;
}

void Service::on_line(std::function<void(const std::string &, bool is_err)> fn) {
    std::lock_guard<std::mutex> cb(impl_->cb_mu);
    std::vector<std::string> out, err;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        out = impl_->out_lines;
        err = impl_->err_lines;
    }
    if (fn) {
        for (const std::string &l : out)
            fn(l, false);
        for (const std::string &l : err)
            fn(l, true);
    }
    impl_->on_line = std::move(fn);
}

pid_t spawn_detached(const std::string &binary, const std::vector<std::string> &args,
                     const std::string &log_path, std::string &err) {
    std::vector<std::string> argv_s = exec_argv(binary, args);
    std::vector<char *> argv = argv_pointers(argv_s);
    int max_fd = fd_limit();

    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int report[2] = {-1, -1};
    if (devnull < 0 || log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        err = (log < 0 ? "cannot open " + log_path + ": " : std::string("cannot make a pipe: ")) +
              std::strerror(errno);
        for (int *fd : {&devnull, &log, &report[0], &report[1]})
            close_fd(*fd);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        /* A session of its own: no controlling terminal, so closing the
         * terminal that started it does not end the service. */
        ::setsid();
        child_exec(devnull, log, log, report[1], argv_s[0].c_str(), argv.data(), max_fd);
    }
    int fork_errno = errno;
    close_fd(devnull);
    close_fd(log);
    close_fd(report[1]);
    if (pid < 0) {
        close_fd(report[0]);
        err = std::string("cannot fork: ") + std::strerror(fork_errno);
        return -1;
    }
    int exec_errno = exec_failure(report[0], pid);
    if (exec_errno != 0) {
        err = "cannot run " + binary + ": " + std::strerror(exec_errno);
        return -1;
    }
    return pid;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
    static const long factor = [] {
        const char *s = std::getenv("RTSIM_WAIT_SCALE");
        long f = s != nullptr ? std::strtol(s, nullptr, 10) : 1;
        return f >= 1 && f <= 1000 ? f : 1L;
    }();
    return bound * factor;
}

std::string Service::self_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

} // namespace rtsim
