/*
 * The rtmp_client process under test: started with its output on pipes,
 * read line by line on a thread of its own, killed and reaped at the end.
 */
#include "rtsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

} // namespace

/* Starts a child with posix_spawn: its three standard streams from these
 * descriptors and no other descriptor of ours (closefrom after the dup2s, so
 * whatever other threads or libraries have open stays here), the default
 * signal mask and the default disposition of every signal rtsim blocks or
 * ignores (a blocked or ignored signal survives exec, and a service that
 * inherited rtsim's blocked SIGTERM could not be stopped), and a session of
 * its own or a process group of its own when asked. posix_spawn reports a failed exec as its
 * result, so no report pipe is needed (see the check below for the one case it cannot). Nothing
 * here needs fork's freedom: a plain posix_spawn does it all. Returns the pid, or -1 with err set.
 */
pid_t spawn(const std::string &path, const std::vector<std::string> &args, int in_fd, int out_fd,
            int err_fd, bool new_session, bool own_group, std::string &err) {
    std::vector<std::string> argv_s = exec_argv(path, args);
    std::vector<char *> argv = argv_pointers(argv_s);

    /* glibc's posix_spawn reports a failed exec as its result, but under
     * qemu's user-mode emulation (the cross test) its vfork is a fork and
     * the report is lost: the child just ends with status 127. A program
     * that cannot be run at all is caught here first, the same on both. */
    if (::access(argv_s[0].c_str(), X_OK) != 0) {
        err = "cannot run " + path + ": " + std::strerror(errno);
        if (errno == ENOENT && path == Service::default_binary())
            err += " (no service installed beside rtsim's folder, nor beside rtsim: name one "
                   "with --bin)";
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session)
        flags |= POSIX_SPAWN_SETSID;
    else if (own_group)
        flags |= POSIX_SPAWN_SETPGROUP; /* the pgroup attribute is 0: its own pid */
    int rc = posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        err = "cannot run " + path + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

struct Service::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> out_lines, err_lines;
    size_t keep = SIZE_MAX; /* lines kept of each stream */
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
            std::vector<std::string> &kept = is_err ? err_lines : out_lines;
            kept.push_back(line);
            if (kept.size() > keep)
                kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(kept.size() - keep));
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

Service::Service(const std::string &binary, const std::vector<std::string> &args, bool own_group)
    : impl_(new Impl) {
    std::string path = binary.empty() ? default_binary() : binary;

    int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0) {
        impl_->error = std::string("cannot make pipes: ") + std::strerror(errno);
        for (int *fd : {&devnull, &out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]})
            close_fd(*fd);
        return;
    }

    std::string why;
    pid_t pid = spawn(path, args, devnull, out[1], err[1], false, own_group, why);
    close_fd(devnull);
    close_fd(out[1]);
    close_fd(err[1]);
    if (pid < 0) {
        impl_->error = why;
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

void Service::keep_last(size_t n) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->keep = n;
}

pid_t spawn_detached(const std::string &binary, const std::vector<std::string> &args,
                     const std::string &log_path, std::string &err) {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (devnull < 0 || log < 0) {
        err = (log < 0 ? "cannot open " + log_path : std::string("cannot open /dev/null")) + ": " +
              std::strerror(errno);
        close_fd(devnull);
        close_fd(log);
        return -1;
    }
    /* A session of its own: no controlling terminal, so closing the terminal
     * that started it does not end the service. */
    pid_t pid = spawn(binary, args, devnull, log, log, true, false, err);
    close_fd(devnull);
    close_fd(log);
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

std::string Service::default_binary() {
    std::string dir = self_dir();
#ifdef RTSIM_SERVICE_FROM_BIN
    /* An install keeps programs in bin/ and the service in sbin/; the path
     * between them is fixed at configure time, so a moved or unpacked tree
     * finds its own service wherever it lands. */
    std::string installed = dir + "/" RTSIM_SERVICE_FROM_BIN;
    if (::access(installed.c_str(), X_OK) == 0)
        return installed;
#endif
    return dir + "/rtmp_client";
}

} // namespace rtsim
