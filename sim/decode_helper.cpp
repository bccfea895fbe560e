/*
 * The decode helper of a batch (see decode_child.h): one process, rtsim's
 * own binary, that decodes the batch's pictures one at a time and fits each
 * straight into the frame in the emulated physical memory.
 *
 * A process forked per picture would cost each picture a copy of rtsim's
 * page tables, copy-on-write faults afterwards, the teardown of a copy of
 * an address space with zbar's libraries in it, and fresh frame-sized
 * buffers on both sides; the helper pays its start once, maps the frame
 * once, and rtsim sees no more of a picture than a short answer.
 *
 * Requests and answers are packets on a socketpair (one request, one
 * answer; SOCK_SEQPACKET keeps their bounds, so neither side parses a
 * stream): the request names the picture and how to fit it, the answer
 * says whether the frame now holds it, the fitting applied or why it
 * failed, and how much anonymous memory the helper holds afterwards.
 */
#include "decode_child.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtsim {

const char kDecodeHelperArg[] = "--decode-helper";

namespace {

constexpr uint32_t kRequestMagic = 0x72746451; /* "rtdQ" */
constexpr uint32_t kAnswerMagic = 0x72746441;  /* "rtdA" */

/* A path longer than this cannot be opened anyway (PATH_MAX is 4096). */
constexpr size_t kMaxPath = 16384;
/* The most an answer's message holds: an error names the path and why. */
constexpr size_t kMaxMessage = kMaxPath + 4096;

/* How long a helper may take to start and map the frame: far more than an
 * exec and a mapping take, even under user-mode emulation (scaled()). */
constexpr std::chrono::milliseconds kStartTimeout(10000);

struct Request {
    uint32_t magic;
    uint8_t kind, luma;
    uint8_t pad[2];
    uint64_t max_pixels;
    /* the path follows, without its NUL */
};

struct Answer {
    uint32_t magic;
    uint8_t ok; /* the frame holds the picture (and, on the first answer: ready) */
    uint8_t kind, luma;
    uint8_t pad;
    uint64_t anon_kib; /* RssAnon after the picture */
    /* the error message follows when !ok, without its NUL */
};

/* The anonymous memory this process holds (RssAnon), 0 when unknown. */
uint64_t anon_kib() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *at = std::strstr(buf, "\nRssAnon:");
    return at ? std::strtoull(at + 9, nullptr, 10) : 0;
}

bool send_packet(int fd, const void *data, size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == ssize_t(size);
    }
}

bool answer(int fd, const Answer &a, const std::string &message) {
    static char buf[sizeof(Answer) + kMaxMessage];
    const size_t len = std::min(message.size(), kMaxMessage);
    std::memcpy(buf, &a, sizeof a);
    std::memcpy(buf + sizeof a, message.data(), len);
    return send_packet(fd, buf, sizeof a + len);
}

int reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

std::string ended_text(int status) {
    if (WIFSIGNALED(status))
        return "its decoder ended by signal " + std::to_string(WTERMSIG(status));
    return "its decoder failed";
}

} // namespace

int decode_helper_main(const char *dir, const char *addr_text) {
    /* Only rtsim starts it, with its socket as standard input and output. */
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_SEQPACKET) {
        std::fprintf(stderr, "rtsim: %s is rtsim's own: it is not run by hand\n", kDecodeHelperArg);
        return 2;
    }
    /* A picture's large buffers (its pixels, a scaled copy) are mapped for
     * it and returned when it is done, whatever size came before: malloc's
     * own threshold would rise to the largest picture seen and keep what
     * later ones free. A few frames' worth of heap stays for reuse. */
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    /* Gone with the rtsim that started it, whatever ends that one. */
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    /* Keep the socket on a descriptor of its own, and point standard input
     * and output elsewhere: nothing a library prints can pass for an
     * answer. */
    const int sock = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (sock < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        return 1;
    ::close(null);

    char *end = nullptr;
    errno = 0;
    const unsigned long long addr = std::strtoull(addr_text, &end, 10);
    Answer a{};
    a.magic = kAnswerMagic;
    if (errno != 0 || end == addr_text || *end != '\0' || addr > UINT32_MAX) {
        answer(sock, a, std::string("bad frame address ") + addr_text);
        return 2;
    }
    PhysMem mem(dir, uint32_t(addr));
    a.ok = mem.ok();
    a.anon_kib = anon_kib();
    if (!answer(sock, a, mem.error()) || !mem.ok())
        return 1;

    static char buf[sizeof(Request) + kMaxPath];
    for (;;) {
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0; /* rtsim closed its end: the batch is over */
        Request r;
        if (size_t(n) < sizeof r)
            return 2;
        std::memcpy(&r, buf, sizeof r);
        if (r.magic != kRequestMagic || r.kind > Fit::Paper)
            return 2;
        const std::string path(buf + sizeof r, size_t(n) - sizeof r);

        Answer out{};
        out.magic = kAnswerMagic;
        std::string why;
        Fit applied;
        const Fit fit{Fit::Kind(r.kind), r.luma};
        out.ok = load_plane_into(path, mem.window(), why, fit, r.max_pixels, &applied);
        if (out.ok) {
            out.kind = uint8_t(applied.kind);
            out.luma = applied.luma;
        } else if (why.empty()) {
            why = path + ": its decoder failed";
        }
        out.anon_kib = anon_kib(); /* what the picture left behind */
        if (!answer(sock, out, why))
            return 0;
    }
}

Decoder::Decoder(const std::string &program, const std::string &dir, uint32_t addr)
    : program_(program), dir_(dir), addr_(addr) {}

Decoder::~Decoder() {
    end();
}

int Decoder::end() {
    if (pid_ < 0)
        return 0;
    ::kill(pid_, SIGKILL);
    ::close(sock_);
    const int st = reap(pid_);
    pid_ = -1;
    sock_ = -1;
    return st;
}

Decoder::Got Decoder::receive(void *buf, size_t size, size_t &got, Clock::time_point deadline,
                              const std::function<bool()> &stop) {
    for (;;) {
        struct pollfd p = {sock_, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0) {
            const ssize_t n = ::recv(sock_, buf, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Got::Ended; /* its end is closed: it has exited */
            got = size_t(n);
            return Got::Answer;
        }
        if (r < 0 && errno != EINTR)
            return Got::Ended;
        if (stop && stop())
            return Got::Stopped;
        if (Clock::now() >= deadline)
            return Got::TimedOut;
    }
}

bool Decoder::start(std::string &err, const std::function<bool()> &stop, bool &stopped) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        err = std::string("cannot start its decoder: ") + std::strerror(errno);
        return false;
    }
    std::string why;
    /* In a process group of its own: a Ctrl-C to rtsim's group is rtsim's
     * to act on (it ends the helper), not a crash of the picture. */
    const pid_t pid = spawn(program_, {kDecodeHelperArg, dir_, std::to_string(addr_)}, sv[1], sv[1],
                            STDERR_FILENO, false, true, why);
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        err = "cannot start its decoder: " + why;
        return false;
    }
    pid_ = pid;
    sock_ = sv[0];

    char buf[sizeof(Answer) + 4096];
    size_t got = 0;
    const Got g = receive(buf, sizeof buf, got, Clock::now() + scaled(kStartTimeout), stop);
    Answer a{};
    if (g == Got::Answer && got >= sizeof a)
        std::memcpy(&a, buf, sizeof a);
    if (g == Got::Answer && a.magic == kAnswerMagic && a.ok) {
        base_anon_kib_ = a.anon_kib;
        return true;
    }
    const int st = end();
    switch (g) {
    case Got::Stopped:
        stopped = true;
        return false;
    case Got::TimedOut: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g s", double(scaled(kStartTimeout).count()) / 1000);
        err = std::string("cannot start its decoder: it was not ready within ") + limit;
        return false;
    }
    case Got::Ended:
        err = WIFSIGNALED(st) ? ended_text(st)
                              : "cannot start its decoder: it exited with status " +
                                    std::to_string(WEXITSTATUS(st));
        return false;
    case Got::Answer:
        break;
    }
    err = "cannot start its decoder: " +
          (got > sizeof a ? std::string(buf + sizeof a, got - sizeof a) : "it did not say why");
    return false;
}

Decoded Decoder::decode(const std::string &path, std::string &err, const Fit &fit,
                        uint64_t max_pixels, std::chrono::milliseconds timeout,
                        const std::function<bool()> &stop, Fit *used, std::string *note) {
    if (note)
        note->clear();
    if (path.size() > kMaxPath) {
        err = path.substr(0, 256) + "...: " + std::strerror(ENAMETOOLONG);
        return Decoded::Failed;
    }
    static char req[sizeof(Request) + kMaxPath];
    Request r{};
    r.magic = kRequestMagic;
    r.kind = uint8_t(fit.kind);
    r.luma = fit.luma;
    r.max_pixels = max_pixels;
    std::memcpy(req, &r, sizeof r);
    std::memcpy(req + sizeof r, path.data(), path.size());

    /* A helper kept from the last picture may have gone since (killed from
     * outside): the picture goes to a fresh one. */
    for (int attempt = 0;; ++attempt) {
        if (pid_ < 0) {
            std::string why;
            bool stopped = false;
            if (!start(why, stop, stopped)) {
                if (stopped)
                    return Decoded::Stopped;
                err = path + ": " + why;
                return Decoded::Failed;
            }
        }
        if (send_packet(sock_, req, sizeof r + path.size()))
            break;
        const int st = end();
        if (attempt > 0) {
            err = path + ": " + ended_text(st);
            return Decoded::Failed;
        }
    }

    static char buf[sizeof(Answer) + kMaxMessage];
    size_t got = 0;
    const Got g = receive(buf, sizeof buf, got, Clock::now() + timeout, stop);
    switch (g) {
    case Got::Stopped:
        end();
        return Decoded::Stopped;
    case Got::TimedOut: {
        end();
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g s", double(timeout.count()) / 1000);
        err = path + ": decoding took longer than " + limit + " (--timeout)";
        return Decoded::Failed;
    }
    case Got::Ended:
        err = path + ": " + ended_text(end());
        return Decoded::Failed;
    case Got::Answer:
        break;
    }
    Answer a{};
    if (got >= sizeof a)
        std::memcpy(&a, buf, sizeof a);
    if (a.magic != kAnswerMagic || (a.ok && a.kind > Fit::Paper)) {
        end();
        err = path + ": its decoder failed";
        return Decoded::Failed;
    }
    if (!a.ok) {
        /* Whatever the failed picture made it take goes with it. */
        end();
        err.assign(buf + sizeof a, got - sizeof a);
        return Decoded::Failed;
    }
    if (used)
        *used = Fit{Fit::Kind(a.kind), a.luma};
    if (a.anon_kib > base_anon_kib_ + kDecoderKeptLimit / 1024) {
        if (note) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "its decoder kept %" PRIu64
                          " MiB after it: a fresh one decodes the next picture",
                          (a.anon_kib - base_anon_kib_) / 1024);
            *note = line;
        }
        end();
    }
    return Decoded::Ok;
}

} // namespace rtsim
