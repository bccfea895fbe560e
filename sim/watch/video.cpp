// Frame sources for rtsim-watch: FFmpeg's libraries for files and devices,
// a plain reader for raw sensor dumps.
#include "video.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace rtsim {

namespace {

/* Sizes a raw dump's header-less frames may have: anything a sensor gives,
 * bounded so that a typing slip cannot ask for gigabytes per frame. */
constexpr int kMaxSide = 16384;

// av_strerror() fills the buffer with a generic text even for a code it does not know, so the
// result is usable for any error.
std::string av_error(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

/* ---- raw dumps ------------------------------------------------------- */

/* NV12 and I420 hold the full luma plane first, then chroma at a quarter of
 * its size; Y800 is luma alone. The luma plane is used as the sensor gave
 * it: no conversion, no scaling. */
class RawSource : public VideoSource {
  public:
    // Takes ownership of fd and relies on open_source() having checked the sizes. Chroma sides
    // round up: 640x480 gives 307200 + 2 * (320 * 240) = 460800 bytes, and 5x3 gives 15 + 2 * (3 *
    // 2) = 27.
    RawSource(int fd, const SourceOptions &o) : fd_(fd), o_(o) {
        luma_ = size_t(o.raw_width) * size_t(o.raw_height);
        frame_ =
            o.raw == RawFormat::Y800
                ? luma_
                : luma_ + 2 * (((size_t(o.raw_width) + 1) / 2) * ((size_t(o.raw_height) + 1) / 2));
        // A dump carries no rate of its own, so 30 is assumed unless the options give one.
        fps_ = o.fps > 0 ? o.fps : 30.0;
    }
    ~RawSource() override { ::close(fd_); }

    // Returns 1 with a frame, 0 at the end and -1 when reading the luma fails. A frame is handed
    // over only once its chroma has been consumed too, so the next call starts on a frame
    // boundary.
    int next(GreyFrame &f) override {
        f.luma.resize(luma_);
        size_t got = 0;
        if (read_exact(f.luma.data(), luma_, got) < 0)
            return -1;
        // No bytes at all at a frame boundary is the normal end, and err_ stays empty.
        if (got == 0)
            return 0;
        size_t rest = 0;
        // When the luma is short, skip() is not called and rest stays 0. A 640x480 NV12 dump with
        // 400000 bytes left gives got = 307200 and rest = 92800, reported as 400000 of 460800.
        if (got < luma_ || skip(frame_ - luma_, rest) < 0 || rest < frame_ - luma_) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "the dump ends inside frame %" PRIu64
                          " (%zu of its %zu bytes): truncated",
                          index_, got + rest, frame_);
            err_ = buf;
            return 0;
        }
        f.width = o_.raw_width;
        f.height = o_.raw_height;
        f.index = index_;
        // Computed from the index rather than summed up, so rounding does not build up: frame 45
        // at 30 fps is at 1.5 s.
        f.t = double(index_) / fps_;
        ++index_;
        return 1;
    }
    std::string error() const override { return err_; }
    double fps() const override { return fps_; }
    bool live() const override { return false; }

  private:
    // A pipe may deliver less than was asked, so it reads on until n bytes are in. Returning 0
    // with got < n means the input ended; -1 means an error, with err_ set.
    int read_exact(uint8_t *p, size_t n, size_t &got) {
        got = 0;
        while (got < n) {
            ssize_t r = ::read(fd_, p + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                err_ = std::string("read: ") + std::strerror(errno);
                return -1;
            }
            if (r == 0)
                break;
            got += size_t(r);
        }
        return 0;
    }
    // Same contract as read_exact(). For Y800 n is 0 and nothing is read.
    int skip(size_t n, size_t &got) {
        /* The chroma is read into a small buffer and dropped, so a dump
         * from a pipe or a device works as well as a file. */
        uint8_t buf[65536];
        got = 0;
        while (got < n) {
            size_t want = std::min(sizeof buf, n - got);
            size_t part = 0;
            if (read_exact(buf, want, part) < 0)
                return -1;
            got += part;
            if (part < want)
                break;
        }
        return 0;
    }

    int fd_;
    SourceOptions o_;
    size_t luma_ = 0;
    size_t frame_ = 0;
    double fps_ = 30;
    uint64_t index_ = 0;
    std::string err_;
};

/* ---- FFmpeg ---------------------------------------------------------- */

/* FFmpeg reports damage it conceals (a broken slice, a missing reference)
 * through its log alone, not through the decode calls. Its log is the one
 * place to count it: errors are counted and the first kept, nothing is
 * printed (the decoders would write a line per broken macroblock). */
std::mutex g_log_mu;
// This and g_log_first are guarded by g_log_mu and shared by every AvSource, as FFmpeg has a
// single log callback for the process.
uint64_t g_log_errors = 0;
std::string g_log_first;

// FFmpeg may call this from threads of its own, hence the lock. Its levels grow with verbosity, so
// anything above AV_LOG_ERROR is less serious and ignored.
void count_log(void *avcl, int level, const char *fmt, va_list vl) {
    if (level > AV_LOG_ERROR)
        return;
    char line[256];
    int prefix = 0; /* no "[decoder @ address]" */
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::lock_guard<std::mutex> lk(g_log_mu);
    // The comparison sees the count before the increment, so only the first error is stored. Its
    // line ends are stripped because finish() puts it inside a sentence.
    if (g_log_errors++ == 0) {
        g_log_first = line;
        while (!g_log_first.empty() && (g_log_first.back() == '\n' || g_log_first.back() == '\r'))
            g_log_first.pop_back();
    }
}

class AvSource : public VideoSource {
  public:
    // These calls accept pointers that are still null, so a source whose open() failed halfway can
    // be destroyed as well.
    ~AvSource() override {
        sws_freeContext(sws_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
    }

    // Must succeed before next() is called. On failure err is set, and what was already allocated
    // is left to the destructor.
    bool open(const std::string &path, const SourceOptions &o, std::string &err) {
        o_ = o;
        const AVInputFormat *in = nullptr;
        AVDictionary *opts = nullptr;
        // Only the path prefix decides this: /dev/video0 goes to V4L2, anything else is left to
        // FFmpeg's own probing.
        live_ = path.compare(0, 5, "/dev/") == 0;
        if (live_) {
            avdevice_register_all();
            in = av_find_input_format("video4linux2");
            if (!in) {
                err = path + ": this FFmpeg has no V4L2 input";
                return false;
            }
        }
        int e = avformat_open_input(&fmt_, path.c_str(), in, &opts);
        av_dict_free(&opts);
        if (e < 0) {
            err = path + ": " + av_error(e);
            return false;
        }
        // Some formats have no header that gives the stream's details, so packets are read ahead
        // to find them. FFmpeg keeps those packets for av_read_frame(), so no frames are lost.
        e = avformat_find_stream_info(fmt_, nullptr);
        if (e < 0) {
            err = path + ": " + av_error(e);
            return false;
        }
        const AVCodec *codec = nullptr;
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) {
            err = path + ": no video stream FFmpeg can decode";
            return false;
        }
        AVStream *st = fmt_->streams[stream_];
        dec_ = avcodec_alloc_context3(codec);
        if (!dec_ || avcodec_parameters_to_context(dec_, st->codecpar) < 0) {
            err = path + ": cannot set up the decoder";
            return false;
        }
        /* One decoding thread: a second would only add latency and memory
         * here, and the clip's own rate is the pace anyway. */
        dec_->thread_count = 1;
        e = avcodec_open2(dec_, codec, nullptr);
        if (e < 0) {
            err = path + ": " + av_error(e);
            return false;
        }
        // A size still unknown here is 0 and is refused too. convert() checks again, because a
        // stream can change size midway.
        if (dec_->width <= 0 || dec_->height <= 0 || dec_->width > kMaxSide ||
            dec_->height > kMaxSide) {
            err = path + ": frame size out of range";
            return false;
        }
        tb_ = st->time_base;
        AVRational rate = av_guess_frame_rate(fmt_, st, nullptr);
        // A rate from the options wins over the clip's. 0 means unknown, and the code that divides
        // by fps_ tests for it first.
        fps_ = o.fps > 0 ? o.fps : (rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0);
        // Subtracted from each timestamp so that a clip whose clock starts elsewhere begins at 0.
        start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        // The stream's length is in its own time base: 900000 units of 1/90000 are 10 s. The
        // container's is in AV_TIME_BASE units. With neither, duration_ stays 0 and finish() skips
        // its early-stop check.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            duration_ = double(st->duration) * av_q2d(tb_);
        else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
            duration_ = double(fmt_->duration) / AV_TIME_BASE;
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!pkt_ || !frame_) {
            err = path + ": out of memory";
            return false;
        }
        return true;
    }

    // Asks the decoder for a frame first and feeds it a packet only when it has none, since one
    // packet can yield no frame or several. Returns 1 with a frame, 0 at the end and -1 on a
    // decoding or conversion error.
    int next(GreyFrame &f) override {
        for (;;) {
            int e = avcodec_receive_frame(dec_, frame_);
            if (e == 0)
                return convert(f);
            if (e == AVERROR_EOF) {
                finish();
                return 0;
            }
            if (e != AVERROR(EAGAIN)) {
                err_ = "decoding: " + av_error(e);
                return -1;
            }
            if (draining_) {
                finish();
                return 0;
            }
            e = av_read_frame(fmt_, pkt_);
            if (e < 0) {
                // A read error does not end the source at once: the frames still in the decoder
                // come out first, then finish() reports the kept text.
                if (e != AVERROR_EOF)
                    read_error_ = "reading: " + av_error(e);
                draining_ = true;
                // A null packet tells the decoder that no more input follows. It then gives out
                // the frames it held back, and after them AVERROR_EOF.
                avcodec_send_packet(dec_, nullptr);
                continue;
            }
            if (pkt_->stream_index == stream_) {
                e = avcodec_send_packet(dec_, pkt_);
                // A refused packet is counted and decoding goes on, so one bad spot does not cost
                // the rest of the clip.
                if (e < 0 && e != AVERROR(EAGAIN)) {
                    ++bad_packets_;
                    if (first_bad_.empty())
                        first_bad_ = av_error(e);
                }
            }
            // av_read_frame() hands over a reference each time, so packets of other streams, such
            // as sound, must be released too.
            av_packet_unref(pkt_);
        }
    }
    std::string error() const override { return err_; }
    double fps() const override { return fps_; }
    bool live() const override { return live_; }

  private:
    int convert(GreyFrame &f) {
        const int w = frame_->width, h = frame_->height;
        if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
            av_frame_unref(frame_);
            err_ = "a frame of size out of range";
            return -1;
        }
        // The context is reused while size and pixel format stay the same and rebuilt when they
        // change. Source and target sizes are equal, so nothing is scaled.
        sws_ = sws_getCachedContext(sws_, w, h, AVPixelFormat(frame_->format), w, h,
                                    AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
        if (!sws_) {
            av_frame_unref(frame_);
            err_ = "cannot convert this clip's pixel format to luma";
            return -1;
        }
        f.luma.resize(size_t(w) * size_t(h));
        uint8_t *dst[4] = {f.luma.data(), nullptr, nullptr, nullptr};
        // Rows are packed without padding, which matches the w * h bytes of f.luma.
        int pitch[4] = {w, 0, 0, 0};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, pitch);
        f.width = w;
        f.height = h;
        f.index = index_++;
        int64_t pts = frame_->best_effort_timestamp;
        // A rate from the options overrides the clip's timestamps. Without a timestamp the index
        // and fps_ give the time; if the rate is unknown as well, the last time is repeated.
        if (o_.fps > 0 || pts == AV_NOPTS_VALUE) {
            f.t = fps_ > 0 ? double(f.index) / fps_ : last_t_;
        } else {
            // With a time base of 1/90000, pts 183000 and start 3000 give 2.0 s. Frames stamped
            // before the start are set to 0.
            f.t = double(pts - start_) * av_q2d(tb_);
            if (f.t < 0)
                f.t = 0;
        }
        last_t_ = f.t;
        av_frame_unref(frame_);
        return 1;
    }

    /* At the end: say why the clip was not whole, if it was not. */
    void finish() {
        // An earlier message is kept, so calling next() again after the end does not replace it.
        if (!err_.empty())
            return;
        uint64_t log_errors;
        std::string log_first;
        {
            // Copied under the lock, so the formatting below does not hold up count_log().
            std::lock_guard<std::mutex> lk(g_log_mu);
            log_errors = g_log_errors;
            log_first = g_log_first;
        }
        char buf[512];
        // The most direct cause wins: a read error, then an early stop, then the damage counts.
        // last_t_ is where the last frame begins, hence the slack of three frames. At 25 fps in a
        // 10 s clip, a last frame at 9.96 passes (10.08), while one at 9.80 is reported (9.92).
        if (!read_error_.empty()) {
            err_ = read_error_;
        } else if (!live_ && duration_ > 0 && fps_ > 0 && last_t_ + 3.0 / fps_ < duration_) {
            /* Demuxers stop at damage they cannot resynchronise past, so a
             * broken middle and a cut end look the same from here. */
            std::snprintf(buf, sizeof buf,
                          "decoding stopped at %.3f s of the clip's %.3f s: it is damaged or "
                          "truncated%s%s%s",
                          last_t_, duration_, log_errors ? " (FFmpeg: " : "", log_first.c_str(),
                          log_errors ? ")" : "");
            err_ = buf;
        } else if (bad_packets_ > 0 || log_errors > 0) {
            std::snprintf(buf, sizeof buf,
                          "the clip is damaged: %" PRIu64 " packets refused, %" PRIu64
                          " decoder errors (the first: %s)",
                          bad_packets_, log_errors,
                          !first_bad_.empty() ? first_bad_.c_str() : log_first.c_str());
            err_ = buf;
        }
    }

    SourceOptions o_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    SwsContext *sws_ = nullptr;
    int stream_ = -1;
    AVRational tb_{1, 1};
    int64_t start_ = 0;
    double fps_ = 0;
    double duration_ = 0;
    double last_t_ = 0;
    bool live_ = false;
    bool draining_ = false;
    uint64_t index_ = 0;
    uint64_t bad_packets_ = 0;
    std::string first_bad_;
    std::string read_error_;
    std::string err_;
};

} // namespace

// Names must match exactly, in lower case. On false f is left unchanged.
bool parse_raw_format(const std::string &s, RawFormat &f) {
    if (s == "nv12")
        f = RawFormat::Nv12;
    else if (s == "i420")
        f = RawFormat::I420;
    else if (s == "y800")
        f = RawFormat::Y800;
    else
        return false;
    return true;
}

// Returns null with err set on failure. A raw format in the options selects the plain reader;
// otherwise FFmpeg opens the path.
std::unique_ptr<VideoSource> open_source(const std::string &path, const SourceOptions &o,
                                         std::string &err) {
    if (o.raw != RawFormat::None) {
        // Checked before RawSource multiplies the sides; at the limit the luma plane is 16384 *
        // 16384 = 268435456 bytes.
        if (o.raw_width <= 0 || o.raw_height <= 0 || o.raw_width > kMaxSide ||
            o.raw_height > kMaxSide) {
            err = "a raw dump needs --size WxH (each side 1.." + std::to_string(kMaxSide) + ")";
            return nullptr;
        }
        // The path may name a device: O_NOCTTY keeps a terminal from becoming the controlling one.
        // O_CLOEXEC keeps the descriptor out of programs started later.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            err = path + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat st;
        // A directory can be opened for reading, so it has to be refused here. Pipes and devices
        // pass.
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            err = path + ": not a file";
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<VideoSource>(new RawSource(fd, o));
    }
    // Installed before open(), so errors logged while the clip is being probed count as well.
    av_log_set_callback(count_log);
    std::unique_ptr<AvSource> s(new AvSource);
    if (!s->open(path, o, err))
        return nullptr;
    return std::unique_ptr<VideoSource>(s.release());
}

} // namespace rtsim
