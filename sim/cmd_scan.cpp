/*
 * rtsim scan: pictures through the real service, printed as zbarimg prints
 * them. The pictures are scanned one after another, each by a service
 * started for it (scan_images);
 * with -j, N copies of rtsim do so side by side and this one prints their
 * results in the order of the arguments (scan_parallel).
 */
#include "cli.h"
#include "decode_child.h"
#include "results.h"
#include "xml_out.h"
#include "zbarimg_opts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace rtsim {
namespace cli {

namespace {

using json = nlohmann::ordered_json;

/* How long the service's log may lag behind its records (it writes a
 * symbol's log lines before it sends the symbol, but on another channel). */
constexpr milliseconds kLogLag(5000);
/* How long an interrupted scan --attach waits for the completion notice of
 * the request it sent, so that no later scan receives its results. */
constexpr milliseconds kDrainTimeout(5000);

struct ScanOptions {
    ServiceOptions svc;
    Fit fit;
    std::string border; /* as given, for the workers */
    uint64_t max_pixels = kDefaultMaxPixels;
    double timeout_s = 10; /* a picture's decode time limit */
    bool json = false;
    bool quiet = false;
    bool raw = false;
    bool with_image = false;
    bool attach = false;
    bool worker = false;
    int jobs = 0;
    std::vector<std::string> images;
    /* zbarimg's: --xml, -1 (the first symbol of each picture alone), the
     * -S settings and what they leave printed. */
    bool xml = false;
    bool oneshot = false;
    std::vector<std::string> settings;
    SymbolFilter filter;
};

bool is_result(const Record &r) {
    return r.cmd() != RTMP_CMD_QUERY_FRAME && r.cmd() != RTMP_CMD_READY &&
           r.cmd() != RTMP_CMD_SCAN_DONE;
}

/* Where the service's output is read: the pipes of a service rtsim started,
 * or the log file `rtsim start` appends it to. */
class ServiceLog {
  public:
    explicit ServiceLog(Service *svc) : svc_(svc) {}
    explicit ServiceLog(const std::string &path) : path_(path) {
        /* Only what is written from now on is ours. */
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            offset_ = part_at_ = uint64_t(st.st_size);
        else
            path_.clear();
    }
    bool available() const { return svc_ != nullptr || !path_.empty(); }
    const std::string &path() const { return path_; }
    /* Marks the lines so far as seen (before a request is sent). */
    void mark() {
        refresh();
        if (!svc_) {
            /* Every line read so far began before this request was
             * acknowledged, so no pass of it or after it begins there:
             * classify tells a pass that began before the kept lines as an
             * earlier request's, as it would from the line itself. Only a
             * picture's lines are kept, however long an attached batch. */
            lines_.clear();
            starts_.clear();
        }
        cursor_ = lines_.size();
    }
    /* Fills in types and truncation for the symbols of the pass that ended
     * last, waiting a while for the log to catch up. */
    void annotate(std::vector<Symbol> &syms) {
        for (Symbol &s : syms)
            s.type = "UNKNOWN";
        if (!available())
            return;
        const Clock::time_point deadline = Clock::now() + scaled(kLogLag);
        for (;;) {
            refresh();
            size_t end = match_pass(lines_, cursor_, syms);
            if (end != 0) {
                cursor_ = end;
                return;
            }
            if (Clock::now() >= deadline || g_signal)
                return;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    /* The log file's length now, a point in its time line: every line
     * written before this call lies below it. kUnknown when it cannot be
     * read. */
    static constexpr uint64_t kUnknown = UINT64_MAX;
    static uint64_t size_of(const std::string &path) {
        struct stat st;
        return !path.empty() && ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : kUnknown;
    }

    enum class Pass { Earlier, Ours, Unclear };

    /* Which pass sent a completion notice that arrived when the log was
     * done_at bytes long, for a request acknowledged when it was ack_at
     * bytes long. The service sends the notice as the last call of its pass
     * and waits for it to be answered before it takes the next request, so
     * the pass is the one whose start line is the last below done_at. It
     * is ours when that line lies at or past ack_at (written after the
     * acknowledgement); one at or below it (or before this rtsim opened the
     * log) is an earlier request's. For ours, the symbols get their types
     * from the pass's lines; a pass whose lines do not give as many symbols
     * as arrived is Unclear. */
    Pass classify(uint64_t done_at, uint64_t ack_at, std::vector<Symbol> &syms) {
        for (Symbol &s : syms)
            s.type = "UNKNOWN";
        if (done_at == kUnknown || ack_at == kUnknown || !refresh())
            return Pass::Unclear;
        const size_t end =
            size_t(std::lower_bound(starts_.begin(), starts_.end(), done_at) - starts_.begin());
        size_t first = end;
        while (first > 0 && !is_pass_start(lines_[first - 1]))
            --first;
        if (first == 0 || starts_[first - 1] < ack_at)
            return Pass::Earlier;
        const std::vector<std::string> pass(lines_.begin() + long(first),
                                            lines_.begin() + long(end));
        return match_pass(pass, 0, syms) != 0 ? Pass::Ours : Pass::Unclear;
    }

  private:
    /* Reads what has been added since; false when the file could not be
     * read to its end (then nothing can be proved from it). */
    bool refresh() {
        if (svc_) {
            lines_ = svc_->lines();
            return true;
        }
        if (path_.empty())
            return false;
        /* The log is a file a tool reads: opened without blocking, only when
         * it is a regular file, read in bounded pieces, lines cut at a bound
         * far above the longest line the service writes. */
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return false;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < offset_) {
            ::close(fd);
            return false;
        }
        char buf[65536];
        bool whole = false;
        for (int pieces = 0; pieces < kMaxPieces; ++pieces) {
            ssize_t n = ::pread(fd, buf, sizeof buf, off_t(offset_));
            if (n <= 0) {
                whole = n == 0;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    lines_.push_back(std::move(part_));
                    starts_.push_back(part_at_);
                    part_.clear();
                    part_at_ = offset_ + uint64_t(i) + 1;
                } else if (part_.size() < kMaxLine) {
                    part_ += buf[i];
                }
            }
            offset_ += uint64_t(n);
        }
        ::close(fd);
        return whole;
    }

    static constexpr size_t kMaxLine = 65536;
    /* 1 GiB a read: far more than a service writes between two scans. */
    static constexpr int kMaxPieces = 16384;
    Service *svc_ = nullptr;
    std::string path_;
    uint64_t offset_ = 0;
    std::string part_;
    uint64_t part_at_ = 0; /* where part_ begins in the file */
    std::vector<std::string> lines_;
    std::vector<uint64_t> starts_; /* where each of lines_ begins (the log file) */
    size_t cursor_ = 0;
};

/* One pass's records as they came: its results, then its completion notice,
 * with the log's length when the notice arrived. */
struct PassRecords {
    std::vector<std::string> texts;
    Clock::time_point done_at;
    uint64_t log_at = 0;
};

/* Every record from the moment a picture's request is about to be sent,
 * cut into passes at each completion notice; which pass is the picture's is
 * decided by the scan loop. */
struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    std::string log_path; /* the log whose length each notice is stamped with */
    bool collecting = false;
    std::vector<std::string> open;
    std::vector<PassRecords> done;

    /* Set when the request is to go out with the readiness notice: the
     * service cleared its mailbox before its frame-address query, and its
     * loop's first look comes straight after the notice returns, with no
     * sleep before it. Sent before the notice is answered, the request is
     * in the mailbox at that look. */
    bool send_at_ready = false;
    bool sent_at_ready = false;
    Clock::time_point sent;

    void on_record(const Record &r) {
        if (r.cmd() == RTMP_CMD_READY) {
            std::lock_guard<std::mutex> lk(mu);
            if (!send_at_ready)
                return;
            send_at_ready = false;
            collecting = true;
            open.clear();
            done.clear();
            sent = Clock::now();
            sent_at_ready = send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) == 0;
            collecting = sent_at_ready;
            return;
        }
        if (r.cmd() == RTMP_CMD_SCAN_DONE) {
            /* Taken before the call is answered: the service writes nothing
             * of its next pass until then. */
            const uint64_t at = ServiceLog::size_of(log_path);
            std::lock_guard<std::mutex> lk(mu);
            if (!collecting)
                return;
            done.push_back({std::move(open), r.at, at});
            open.clear();
            cv.notify_all();
        } else if (is_result(r)) {
            std::lock_guard<std::mutex> lk(mu);
            if (collecting)
                open.push_back(r.text());
        }
    }
    void start() {
        std::lock_guard<std::mutex> lk(mu);
        collecting = true;
        open.clear();
        done.clear();
    }
    void stop() {
        std::lock_guard<std::mutex> lk(mu);
        collecting = false;
    }
    bool wait_pass(milliseconds slice) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, slice, [this] { return !done.empty(); });
    }
    PassRecords take() {
        std::lock_guard<std::mutex> lk(mu);
        PassRecords p = std::move(done.front());
        done.erase(done.begin());
        return p;
    }
};

/* The frame address a service started by `rtsim start` was given, from the
 * file start wrote beside it: at most 8 hex digits and a newline. */
enum class AddrFile { Missing, Ok, Bad };

AddrFile read_addr_file(const std::string &path, uint32_t &addr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? AddrFile::Missing : AddrFile::Bad;
    struct stat st;
    char buf[16];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || n > 9)
        return AddrFile::Bad;
    std::string s(buf, size_t(n));
    if (s.back() == '\n')
        s.pop_back();
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdef") != std::string::npos)
        return AddrFile::Bad;
    addr = uint32_t(std::strtoul(s.c_str(), nullptr, 16));
    return AddrFile::Ok;
}

/* The session scan --attach uses: the shared directory, at the frame
 * address `rtsim start` recorded there (a service started by hand has none:
 * --addr says it). */
bool open_attached(Session &s, const ServiceOptions &o, uint32_t &addr) {
    if (!s.open(Session::Where::Shared))
        return false;
    const std::string &dir = s.dir();
    uint32_t recorded = 0;
    switch (read_addr_file(dir + "/" + kAddrFile, recorded)) {
    case AddrFile::Ok:
        if (o.addr_given && o.addr != recorded) {
            std::fprintf(stderr,
                         "rtsim: the rtmp_client in %s was given frame address %08" PRIx32
                         ", not %08" PRIx32 "\n",
                         dir.c_str(), recorded, o.addr);
            return false;
        }
        addr = recorded;
        return true;
    case AddrFile::Bad:
        std::fprintf(stderr, "rtsim: %s/%s does not hold a frame address\n", dir.c_str(),
                     kAddrFile);
        return false;
    case AddrFile::Missing:
        return true;
    }
    return false;
}

/* Scans the images one after another, each with a service of its own (or
 * the attached one); hands each result
 * to `emit` as soon as it is known. Returns -1 when every image was
 * attempted, else the exit status of a failure that ended the run. */
int scan_images(const ScanOptions &o, const std::function<void(ImageResult &&)> &emit) {
    Session s;
    ServiceOptions eff = o.svc;
    if (o.attach ? !open_attached(s, o.svc, eff.addr) : !s.open(Session::Where::Private))
        return kExitError;
    if (!s.serve(eff.addr, eff.reply_cmd))
        return kExitError;

    Decoder decoder(Service::self_dir() + "/rtsim", s.dir(), s.mem().addr());
    Inflight fl;
    s.peer().on_record([&fl](const Record &r) { fl.on_record(r); });

    std::unique_ptr<Service> svc;
    std::unique_ptr<ServiceLog> log;
    if (o.attach) {
        log.reset(new ServiceLog(s.dir() + "/" + kLogFile));
        fl.log_path = log->path();
    }
    auto request = [&]() {
        if (send_command(RTMP_CMD_SCAN, RTMP_YUV_HEIGHT) == 0)
            return true;
        if (o.attach)
            std::fprintf(stderr,
                         "rtsim: no rtmp_client answers in %s (start one with 'rtsim "
                         "start', see rtsim --help)\n",
                         s.dir().c_str());
        else
            std::fprintf(stderr, "rtsim: scan request not accepted by rtmp_client\n");
        return false;
    };
    for (const std::string &image : o.images) {
        if (g_signal)
            return interrupted();
        if (stdout_closed())
            return kExitPipe;
        ImageResult res;
        res.image = image;
        /* Decoded by the batch's helper process, straight into the frame:
         * a hostile file costs that process's memory and at most the time
         * limit, and a signal ends it at once. */
        Fit used;
        std::string note;
        const Decoded got = decoder.decode(
            image, res.error, o.fit, o.max_pixels,
            milliseconds(static_cast<long long>(o.timeout_s * 1000 + 0.5)),
            [] { return g_signal != 0; }, &used, &note);
        if (o.svc.verbose && !note.empty())
            std::fprintf(stderr, "rtsim: %s: %s\n", escape_text(image).c_str(), note.c_str());
        if (got == Decoded::Stopped)
            return interrupted();
        if (got == Decoded::Failed) {
            emit(std::move(res));
            continue;
        }
        /* A picture of the frame's size goes in as it is: no fitting. */
        res.fitting = used.kind == Fit::Auto ? "none" : fit_name(used);
        if (o.svc.verbose)
            std::fprintf(stderr, "rtsim: %s: fitted into the frame with %s\n",
                         escape_text(image).c_str(), res.fitting.c_str());
        /* A fresh service for every picture: its start-up costs a fraction
         * of the poll period a kept service would sleep before its next
         * look. The first request to a service rtsim started goes out
         * while its readiness notice is answered, and is served at its
         * first look (Inflight::send_at_ready). */
        if (svc) {
            stop_service(*svc);
            log.reset();
            svc.reset();
            s.peer().clear();
        }
        /* The service maps the window when it starts, so it is started only
         * once there is a picture to scan. */
        bool posted = false;
        Clock::time_point sent;
        if (!o.attach && !svc) {
            {
                std::lock_guard<std::mutex> lk(fl.mu);
                fl.send_at_ready = true;
                fl.sent_at_ready = false;
            }
            int rc = s.start_service(eff, svc);
            if (rc >= 0)
                return rc;
            log.reset(new ServiceLog(svc.get()));
            std::lock_guard<std::mutex> lk(fl.mu);
            fl.send_at_ready = false;
            posted = fl.sent_at_ready;
            sent = fl.sent;
        }
        if (!posted) {
            log->mark();
            fl.start();
            sent = Clock::now();
            if (!request())
                return kExitError;
        }
        const uint64_t ack_at = ServiceLog::size_of(fl.log_path);
        Service *running = svc.get();
        const std::function<bool()> ended =
            running ? std::function<bool()>([running] { return !running->running(); }) : nullptr;
        /* Which pass is this picture's. The service serves requests one
         * pass at a time and sends a pass's completion notice as its last
         * call, answered before it takes the next request; so a pass that
         * follows a notice which arrived after the picture was written
         * reads the picture. The first notice may be a late pass of an
         * earlier request (its sender timed out or was interrupted), begun
         * before the picture was there: the service's log tells whether
         * that pass began after the request was acknowledged; when it did
         * not, or there is no log (a service started by hand), the request
         * is sent again and the pass after it is the picture's. A private
         * service has no other requester, and each request is sent once
         * the pass before has ended: its first pass is the picture's. */
        bool after_notice = false;
        for (;;) {
            Waited w = wait_until([&fl](milliseconds slice) { return fl.wait_pass(slice); },
                                  kScanTimeout, ended);
            if (w != Waited::Ok) {
                if (o.attach && (w == Waited::Signal || w == Waited::Closed)) {
                    /* The service goes on with our request: stay its peer
                     * until the pass has ended (a second signal cuts this
                     * short). */
                    const int signals = g_signals;
                    const Clock::time_point until = Clock::now() + scaled(kDrainTimeout);
                    while (!fl.wait_pass(milliseconds(50)) && g_signals == signals &&
                           Clock::now() < until) {
                    }
                }
                return wait_failed(w, "completion notice", kScanTimeout, svc.get());
            }
            PassRecords p = fl.take();
            res.ms = std::chrono::duration<double, std::milli>(p.done_at - sent).count();
            res.symbols.clear();
            for (std::string &t : p.texts) {
                Symbol sym;
                sym.text = std::move(t);
                res.symbols.push_back(std::move(sym));
            }
            if (!o.attach) {
                log->annotate(res.symbols);
                break;
            }
            ServiceLog::Pass which = ServiceLog::Pass::Earlier;
            if (log->available())
                which = log->classify(p.log_at, after_notice ? 0 : ack_at, res.symbols);
            else
                for (Symbol &sym : res.symbols)
                    sym.type = "UNKNOWN";
            if (which == ServiceLog::Pass::Ours || (after_notice && !log->available()))
                break;
            if (which == ServiceLog::Pass::Unclear || after_notice) {
                res.symbols.clear();
                res.error = image +
                            ": the service's pass for it cannot be told from another request's "
                            "(see " +
                            log->path() + ")";
                break;
            }
            after_notice = true;
            if (!request())
                return kExitError;
        }
        fl.stop();
        if (o.xml) {
            find_picture_attributes(
                image, o.max_pixels, milliseconds(static_cast<long long>(o.timeout_s * 1000 + 0.5)),
                [] { return g_signal != 0; }, res.symbols);
            find_attributes(s.mem().window(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, res.symbols);
        }
        emit(std::move(res));
    }
    if (svc)
        stop_service(*svc);
    return -1;
}

/* A batch's progress on stderr while it runs, when stderr is a terminal:
 * one line, rewritten after each picture and erased before anything else
 * is printed, so that nothing of it stays behind. It starts once the batch
 * has run a while (RTSIM_PROGRESS_AFTER seconds, default 2), so that a
 * short run shows nothing. */
class Progress {
  public:
    Progress(size_t total, Clock::time_point t0) : total_(total), t0_(t0) {
        on_ = total > 1 && ::isatty(STDERR_FILENO) == 1;
        if (const char *after = std::getenv("RTSIM_PROGRESS_AFTER"))
            after_ = std::max(0.0, std::atof(after));
    }
    /* Before anything else is written to the terminal. */
    void erase() {
        if (shown_)
            std::fputs("\r\x1b[K", stderr);
        shown_ = false;
    }
    void done_one() {
        ++done_;
        if (!on_ || done_ >= total_)
            return;
        const double s = std::chrono::duration<double>(Clock::now() - t0_).count();
        if (s < after_ || s <= 0)
            return;
        const double rate = double(done_) / s;
        std::fprintf(stderr, "\r\x1b[Krtsim: %zu of %zu pictures, %.1f a second, about %.0f s left",
                     done_, total_, rate, double(total_ - done_) / rate);
        std::fflush(stderr);
        shown_ = true;
    }

  private:
    size_t total_, done_ = 0;
    Clock::time_point t0_;
    double after_ = 2.0;
    bool on_ = false, shown_ = false;
};

/* Prints one image's result as the options say and keeps the totals for
 * the summary line and the exit status. */
struct Printer {
    const ScanOptions &o;
    Progress progress;
    size_t images = 0, symbols = 0;
    bool error = false, missed = false;
    /* A barcode must not drive the terminal: its control bytes are shown
     * as \xHH there; anywhere else the text goes out as its bytes, as
     * zbarimg writes it (a multi-line text gives its lines). */
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;

    std::string shown(const std::string &t) const { return terminal ? escape_text(t) : t; }

    /* What the -S settings and -1 leave of a picture's symbols; -v names
     * the rest and why. */
    std::vector<Symbol> kept(const ImageResult &r) const {
        std::vector<Symbol> v;
        for (const Symbol &s : r.symbols) {
            const char *why = !o.filter.prints(s.type) ? "-S" : o.oneshot && !v.empty() ? "-1" : "";
            if (!*why)
                v.push_back(s);
            else if (o.svc.verbose)
                std::fprintf(stderr, "rtsim: %s: not printed (%s): %s:%s\n",
                             escape_text(r.image).c_str(), why, s.type.c_str(),
                             escape_text(s.text).c_str());
        }
        return v;
    }

    void print(const ImageResult &r) {
        progress.erase();
        print_one(r);
        progress.done_one();
    }

    void print_one(const ImageResult &r) {
        if (!r.error.empty()) {
            error = true;
            std::fprintf(stderr, "rtsim: %s\n", escape_text(r.error).c_str());
            if (o.json) {
                /* The image is named beside the message already. */
                const std::string head = r.image + ": ";
                const bool named = r.error.compare(0, head.size(), head) == 0;
                out_line(json_line({{"image", r.image},
                                    {"error", named ? r.error.substr(head.size()) : r.error}}));
            }
            return;
        }
        ImageResult mine = r;
        mine.symbols = kept(r);
        ++images;
        symbols += mine.symbols.size();
        if (mine.symbols.empty())
            missed = true;
        if (o.json) {
            json res = json::array();
            for (const Symbol &s : mine.symbols)
                res.push_back({{"type", s.type},
                               {"text", s.text},
                               {"bytes", s.text.size()},
                               {"truncated", s.truncated}});
            out_line(json_line({{"image", r.image},
                                {"results", res},
                                {"ms", long(r.ms + 0.5)},
                                {"fitting", r.fitting}}));
        } else if (o.xml) {
            const std::string x = xml_source(mine);
            out_line(x.substr(0, x.size() - 1));
        } else {
            for (const Symbol &s : mine.symbols) {
                std::string line = o.with_image ? shown(r.image) + ": " : std::string();
                if (!o.raw)
                    line += s.type + ":";
                out_line(line + shown(s.text));
            }
        }
        for (const Symbol &s : mine.symbols)
            if (s.truncated && !o.json)
                std::fprintf(stderr, "rtsim: %s: the service cut a %s text to %zu bytes\n",
                             escape_text(r.image).c_str(), s.type.c_str(), s.text.size());
    }

    int finish(Clock::time_point t0) {
        progress.erase();
        /* zbarimg writes no summary beside XML. */
        if (!o.quiet && !o.xml) {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            std::fprintf(stderr, "scanned %zu barcode symbols from %zu images in %.2f seconds\n\n",
                         symbols, images, s);
            if (missed)
                std::fprintf(stderr, "WARNING: barcode data was not detected in some image(s)\n\n");
        }
        return error ? kExitError : missed ? kExitNoSymbol : kExitOk;
    }
};

/* interrupted(), once the signal thread has taken the signal that came (it
 * is pending until then, and its number is the exit status). */
int interrupted_once_taken() {
    for (int i = 0; i < 1000 && !g_signal; ++i)
        std::this_thread::sleep_for(milliseconds(1));
    return interrupted();
}

/* Several services at once: N copies of rtsim, each scanning every N-th
 * image with a service of its own in a private rendezvous directory (the
 * stand-in serves a program once per process, so one process cannot be the
 * peer of several services). Their results are printed in the order of the
 * arguments as soon as each is next in turn. */
int scan_parallel(const ScanOptions &o, Printer &pr, int jobs) {
    const size_t count = o.images.size();
    std::mutex mu;
    std::vector<std::optional<ImageResult>> results(count);
    size_t next = 0;
    auto flush = [&]() {
        while (next < count && results[next]) {
            pr.print(*results[next]);
            results[next].reset();
            ++next;
        }
    };

    std::vector<std::string> common = {"scan", "--worker", "-j", "1"};
    if (!o.svc.bin.empty())
        common.insert(common.end(), {"--bin", o.svc.bin});
    if (o.svc.verbose)
        common.push_back("--verbose");
    if (o.xml)
        common.push_back("--xml"); /* the workers find the attributes */
    std::vector<std::unique_ptr<Service>> workers;
    std::vector<std::vector<size_t>> assigned(static_cast<size_t>(jobs));
    for (size_t i = 0; i < count; ++i)
        assigned[i % size_t(jobs)].push_back(i);
    for (int k = 0; k < jobs; ++k) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--max-pixels", std::to_string(o.max_pixels), "--timeout",
                                 std::to_string(o.timeout_s)});
        if (!o.border.empty())
            args.push_back("--border=" + o.border);
        args.push_back("--");
        for (size_t i : assigned[size_t(k)])
            args.push_back(o.images[i]);
        workers.emplace_back(new Service(Service::self_dir() + "/rtsim", args));
        Service &w = *workers.back();
        if (!w.started()) {
            std::fprintf(stderr, "rtsim: %s\n", w.error().c_str());
            for (auto &p : workers)
                p->kill_now(SIGTERM);
            return kExitError;
        }
        const std::vector<size_t> *mine = &assigned[size_t(k)];
        w.on_line([&, mine](const std::string &line, bool is_err) {
            if (is_err) {
                /* Once the run is ending, what a worker says on its way out
                 * is of no use: the one line that counts is said here. */
                if (!signal_came() && !stdout_seen_closed()) {
                    std::lock_guard<std::mutex> lk(mu);
                    pr.progress.erase();
                    std::fprintf(stderr, "%s\n", escape_text(line).c_str());
                }
                return;
            }
            ImageResult r;
            size_t idx = 0;
            if (!parse_worker_line(line, mine->size(), idx, r))
                return;
            std::lock_guard<std::mutex> lk(mu);
            r.image = o.images[(*mine)[idx]];
            results[(*mine)[idx]] = std::move(r);
            flush();
        });
    }

    int status = -1;
    for (;;) {
        /* Looked at first: Ctrl-C reaches the workers too, and they may all
         * have ended before this loop sees the signal. */
        if (signal_came() || stdout_closed()) {
            for (auto &w : workers)
                w->kill_now(SIGTERM);
            status = signal_came() ? interrupted_once_taken() : kExitPipe;
            break;
        }
        bool any = false;
        for (auto &w : workers)
            any = w->running() || any;
        if (!any)
            break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    int worst = -1;
    for (auto &w : workers) {
        int st = w->wait_exit(kStopTimeout + kStopTimeout);
        if (st == -1 && w->running()) {
            w->kill_now(SIGKILL);
            st = w->wait_exit(kStopTimeout);
        }
        if (st != kExitOk && st != kExitNoSymbol && st != -1)
            worst = st < 0 ? kExitError : st;
    }
    std::lock_guard<std::mutex> lk(mu);
    if (status >= 0)
        return status;
    /* Images a worker never reported: it failed, and said why on stderr. */
    for (size_t i = next; i < count; ++i)
        if (!results[i]) {
            ImageResult r;
            r.image = o.images[i];
            r.error = o.images[i] + ": not scanned";
            results[i] = std::move(r);
        }
    flush();
    return worst >= 0 && worst != kExitError ? worst : -1;
}

int scan(ScanOptions &o) {
    const Clock::time_point t0 = Clock::now();
    std::string why;
    if (!apply_settings(o.settings, o.filter, why)) {
        std::fprintf(stderr, "rtsim: %s\n", why.c_str());
        return kExitUsage;
    }
    if (o.worker) {
        g_quiet_interrupt = true;
        size_t index = 0;
        int rc = scan_images(o, [&index](ImageResult &&r) { out_line(worker_line(r, index++)); });
        return rc >= 0 ? rc : kExitOk;
    }
    const JobBounds b = job_bounds(o.images.size());
    if (o.jobs > b.by_memory) {
        std::fprintf(stderr,
                     "rtsim: -j %d needs about %lld MiB (%ld MiB per service), more than the "
                     "%ld MiB available; at most -j %ld\n",
                     o.jobs, (long long)o.jobs * b.per_service_kib / 1024, b.per_service_kib / 1024,
                     b.available_kib / 1024, b.by_memory);
        return kExitUsage;
    }
    if (o.svc.verbose && !o.filter.all)
        std::fprintf(stderr,
                     "rtsim: the service decodes every symbology as the camera does; the -S "
                     "settings leave %s printed\n",
                     o.filter.describe().c_str());
    Printer pr{o, Progress(o.images.size(), t0)};
    if (o.xml)
        out_line(xml_head().substr(0, xml_head().size() - 1));
    const int jobs = std::min<int>(o.attach     ? 1
                                   : o.jobs > 0 ? o.jobs
                                                : b.jobs,
                                   int(o.images.size()));
    // A batch runs beside whatever else the machine does: when its output
    // goes to a file or a pipe (a script, not someone watching), its
    // services and workers give way to interactive work.
    if (jobs > 1 && !isatty(STDOUT_FILENO) && nice(5) == -1)
        std::fprintf(stderr, "rtsim: cannot lower the batch's priority\n");
    int rc;
    if (jobs > 1)
        rc = scan_parallel(o, pr, jobs);
    else
        rc = scan_images(o, [&pr](ImageResult &&r) { pr.print(r); });
    if (rc >= 0)
        return rc;
    if (stdout_seen_closed())
        return kExitPipe;
    if (o.xml)
        out_line(xml_foot().substr(0, xml_foot().size() - 1));
    if (stdout_seen_closed())
        return kExitPipe;
    return pr.finish(t0);
}

const char kScanHelp[] =
    "Loads each IMAGE, turns it into a 1920x1080 luma frame, writes it into the\n"
    "emulated physical memory, sends a scan request (command 4, param 1080) and\n"
    "prints what the service relays, one line per symbol as zbarimg prints it:\n"
    "TYPE:TEXT, the type the service logged for the symbol (QR-Code, EAN-13,\n"
    "CODE-128 ...) and the text's bytes (on a terminal, control bytes as \\xHH).\n"
    "The summary line and warnings go to standard error, and on a terminal the\n"
    "progress of a batch that takes more than two seconds.\n"
    "\n"
    "Pictures: PNG, JPEG (baseline and progressive), BMP (uncompressed at 1 to 32\n"
    "bits a pixel, bit fields, RLE8 and RLE4; not the JPEG or PNG kinds), GIF\n"
    "(first frame), binary PGM and PPM (any maxval, rescaled to 0..255), or a raw\n"
    "1920x1080 luma plane of exactly 2073600 bytes. Colour becomes BT.601 luma;\n"
    "a larger picture is scaled down into the frame keeping its aspect, a smaller\n"
    "one is centred and never enlarged. Only regular files are read; a picture\n"
    "over the pixel limit or a file too short for the size its header claims is\n"
    "refused before it is decoded. Each picture is decoded in a child process:\n"
    "PNG data inflating past what the header needs and JPEGs of more than 500\n"
    "scans are refused, a decode longer than --timeout seconds is stopped, and\n"
    "a signal ends rtsim whatever it decodes.\n"
    "\n"
    "--border says what surrounds the picture in the frame. The default, auto,\n"
    "chooses per picture so that the service reads what zbar reads on the\n"
    "picture itself: a drawn picture (nearly all of it at two levels: encoder\n"
    "output in any pixel format, a screenshot, a clean scan) gets paper, a\n"
    "photograph gets flat, a strip thinner than 16 pixels edge. paper: the\n"
    "picture as it is, its own paper level in a band around it (its ink level\n"
    "when ink fills its rim), its mean beyond; flat: its light evened out as\n"
    "zbar evens it on the picture itself, then its edge pixels repeated\n"
    "outwards, fading to mid-grey; edge: the edge pixels repeated, the picture\n"
    "as it is; mirror, mean, median, white, black or a grey level 0..255\n"
    "around it. --json and -v name the fitting each picture got.\n"
    "\n"
    "Without --attach, rtsim starts one rtmp_client for each image, -j at a\n"
    "time, each in a private rendezvous directory (a start costs milliseconds,\n"
    "a service kept for the next image would first sleep its 500 ms poll\n"
    "period); results come in the order of the arguments. The default -j is\n"
    "twice the CPUs rtsim may use, within 1.5 GiB or half the available memory\n"
    "at about 32 MiB per service; a -j the available memory cannot hold is\n"
    "refused. With standard output not a terminal a batch runs at nice 5.\n"
    "--attach scans with the service that 'rtsim start' left running in\n"
    "$AMBAIPC_DIR (or the stand-in's default: $XDG_RUNTIME_DIR/ambaipc,\n"
    "/run/user/<uid>/ambaipc, /tmp/ambaipc-<uid>), at the frame address start\n"
    "recorded there; it prints only the results of a pass proved to be its\n"
    "picture's (from the service's log, or by asking for a second pass where\n"
    "there is none), and reports a picture whose pass cannot be told from\n"
    "another request's as an error.\n"
    "\n"
    "zbarimg's options: -S/--set CONFIG as zbarimg takes it. The camera's scanner\n"
    "has every symbology on and zbar's defaults for the rest, so a setting that\n"
    "leaves it so (enable, *.enable, qrcode.enable ...) is taken; one that turns\n"
    "symbologies off (-Sdisable -Sqrcode.enable) narrows what is printed while\n"
    "the service still decodes all of them (-v names what was left out); any\n"
    "other (densities, binary, test-inverted, lengths ...) is refused, status 2.\n"
    "--xml writes zbarimg's XML (quality and orientation from zbar on the picture\n"
    "itself: the service relays the text alone). -1 prints the first symbol of\n"
    "each picture; --nodbus and -D are taken and do nothing.\n"
    "\n"
    "JSON (--json): one object per image and line,\n"
    "  "
    "{\"image\":PATH,\"results\":[{\"type\":T,\"text\":S,\"bytes\":N,\"truncated\":B}],\"ms\":N,\n"
    " \"fitting\":F}\n"
    "or {\"image\":PATH,\"error\":MESSAGE}; ms from the request to the completion\n"
    "notice; truncated: the service cut the text to fit its 1024-byte record;\n"
    "fitting: the one the picture got (paper, flat, ...; none for a picture of\n"
    "the frame's size, which goes in as it is).\n"
    "\n"
    "Exit status: 0 every image gave a symbol, 4 some gave none, 1 an image could\n"
    "not be read or the service failed, 2 usage, 130/143 interrupted, 141 standard\n"
    "output closed.";

} // namespace

Command add_scan(CLI::App &app) {
    auto o = std::make_shared<ScanOptions>();
    CLI::App *c = app.add_subcommand("scan", "scan pictures through the real service");
    c->footer(kScanHelp);

    CLI::Option_group *out = c->add_option_group("Output");
    out->add_flag("-q,--quiet", o->quiet, "no summary line or warnings on standard error");
    CLI::Option *raw = out->add_flag("--raw", o->raw, "the texts alone, without the TYPE: prefix");
    CLI::Option *with_image =
        out->add_flag("-H,--with-image", o->with_image, "each line starts with 'IMAGE: '");
    CLI::Option *json = out->add_flag("--json", o->json, "one JSON object per image and line");

    /* zbarimg's own options, so that its scripts run unchanged. */
    CLI::Option_group *zb = c->add_option_group("zbarimg");
    CLI::Option *xml = zb->add_flag("--xml", o->xml, "zbarimg's XML: one <source> per picture");
    zb->add_flag_callback(
        "--noxml", [op = o.get()] { op->xml = false; }, "no XML (the default)");
    zb->add_option("-S,--set", o->settings,
                   "a zbarimg setting, [SYMBOLOGY.]CONFIG[=VALUE]: see below")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("CONFIG");
    zb->add_flag("-1,--oneshot", o->oneshot, "the first symbol of each picture alone");
    zb->add_flag("--nodbus", "taken, without effect: rtsim sends no D-Bus message");
    zb->add_flag("-D,--nodisplay", "taken, without effect: rtsim shows no window");
    xml->excludes(json)->excludes(raw)->excludes(with_image);

    CLI::Option_group *pic = c->add_option_group("Pictures");
    ScanOptions *op = o.get();
    pic->add_option("--border", o->border,
                    "auto (default: paper for a drawn picture, flat for a photograph), "
                    "paper, flat, edge, mirror, mean, median, white, black or a grey "
                    "level 0..255")
        ->check([op](const std::string &s) {
            return parse_fit(s, op->fit) ? std::string()
                                         : "auto, paper, flat, edge, mirror, mean, median, "
                                           "white, black or 0..255";
        });
    pic->add_option("--timeout", o->timeout_s, "seconds a picture's decoding may take (default 10)")
        ->check(CLI::Range(0.001, 86400.0));
    pic->add_option("--max-pixels", o->max_pixels,
                    "refuse pictures of more pixels (default " + std::to_string(kDefaultMaxPixels) +
                        ")")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40));

    CLI::Option_group *svc = c->add_option_group("Service");
    svc->add_option("-j,--jobs", o->jobs,
                    "services scanning at once (default: as many as keep the CPUs busy through "
                    "the services' poll periods, within the memory; refused above what the "
                    "memory allows)")
        ->check(CLI::Range(1, 100000));
    svc->add_flag("--attach", o->attach, "scan with the service 'rtsim start' left running");
    add_addr(svc, o->svc);
    add_bin(svc, o->svc);
    add_verbose(svc, o->svc);
    c->add_flag("--worker", o->worker)->group(""); /* one of -j's processes */
    c->add_option("IMAGE", o->images, "pictures to scan")->required();
    return {c, [o] { return scan(*o); }};
}

} // namespace cli
} // namespace rtsim
