/*
 * Simulator of the real-time side, for development hosts and tests.
 *
 * It plays the camera's real-time OS against the service: it serves the
 * program 0x1000000f the service calls (answering the frame-address query and
 * recording every notice and result message), keeps the emulated physical
 * memory with the luma plane in it, sends scan requests to the service's
 * program 0x2000000e, and starts and stops the rtmp_client binary.
 */
#ifndef RTSIM_H
#define RTSIM_H

#include <sys/types.h>

#include "rtmp_msg.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtsim {

using Clock = std::chrono::steady_clock;

/* One record the peer received on procedure 1, as it arrived. */
struct Record {
    std::array<uint8_t, RTMP_MSG_SIZE> bytes{};
    Clock::time_point at;
    int32_t cmd() const;
    int32_t param() const;
    std::string text() const; /* msg up to its first NUL */
};

/* How the peer behaves. */
struct PeerConfig {
    uint32_t yuv_addr = RTMP_SIM_YUV_ADDR; /* answered to the frame-address query */
    int32_t reply_cmd = 1;                 /* cmd in that answer */
    bool do_register = true;               /* false: never register (no peer) */
};

/* Private rendezvous directory: mkdtemp under $TMPDIR (or /tmp), mode 0700,
 * exported as AMBAIPC_DIR for this process and its children. Removed with
 * everything in it on destruction, and AMBAIPC_DIR put back as it was. */
class RendezvousDir {
  public:
    RendezvousDir();
    ~RendezvousDir();
    RendezvousDir(const RendezvousDir &) = delete;
    RendezvousDir &operator=(const RendezvousDir &) = delete;
    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
    std::string prev_; /* AMBAIPC_DIR before, when had_prev_ */
    bool had_prev_ = false;
};

/* The real-time side's program. One per process (the stand-in serves one
 * registration of a program per process). */
class Peer {
  public:
    explicit Peer(const PeerConfig &cfg = PeerConfig());
    ~Peer(); /* unregisters */
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool registered() const;
    /* Stops and resumes serving (the real-time side going away and back). */
    int unregister();
    int reregister();
    /* Fault injection for the next `count` calls (see ambaipc_host.h). */
    int fault(int mode, int count = -1);
    void set_reply_cmd(int32_t cmd);
    void set_yuv_addr(uint32_t addr);

    /* Everything received so far, in arrival order, and a wait for more. */
    std::vector<Record> records() const;
    size_t count() const;
    /* Waits until pred(records) holds or the time-out passes. */
    bool wait_for(const std::function<bool(const std::vector<Record> &)> &pred,
                  std::chrono::milliseconds timeout) const;
    /* Waits for the n-th record (1-based) with this cmd. */
    bool wait_cmd(int32_t cmd, size_t nth, std::chrono::milliseconds timeout) const;
    void clear();
    /* Called for each record as it arrives, on the library's thread, before
     * the record becomes visible to records() and the waits, so whatever the
     * callback prints comes before what a waiter does next. */
    void on_record(std::function<void(const Record &)> fn);

    struct Impl;

  private:
    Impl *impl_ = nullptr;
};

/* Emulated physical memory: <dir>/physmem, a sparse regular file whose byte
 * offset is the physical address, mode 0600. */
class PhysMem {
  public:
    /* Creates or grows the file to cover [addr, addr + RTMP_YUV_MAP_SIZE) and maps
     * that window. */
    PhysMem(const std::string &dir, uint32_t addr);
    ~PhysMem();
    PhysMem(const PhysMem &) = delete;
    PhysMem &operator=(const PhysMem &) = delete;
    bool ok() const { return map_ != nullptr; }
    uint8_t *window() { return map_; }
    /* Copies a 1920x1080 luma plane to offset 0 of the window. */
    void write_plane(const uint8_t *plane);
    const std::string &path() const { return path_; }
    uint32_t addr() const { return addr_; }
    const std::string &error() const { return err_; } /* why !ok() */

  private:
    int fd_ = -1;
    uint8_t *map_ = nullptr;
    /* The mapping starts at the page holding addr, so an address that is not
     * page aligned can still be written here (and refused by the service). */
    uint8_t *map_base_ = nullptr;
    size_t map_len_ = 0;
    uint32_t addr_ = 0;
    std::string path_;
    std::string err_;
};

/* A 1920x1080 luma frame. */
using Plane = std::vector<uint8_t>;

/* How a picture is placed in the frame (a larger one first scaled down
 * into it): centred, with the rest of the frame a grey level (Luma), the
 * picture's mean or median luma, its edge pixels repeated outwards (Edge)
 * or the picture mirrored about its edges (Mirror); Flat is Edge, fading
 * to mid-grey, after evening out the picture's light with the window zbar
 * would use on the picture itself; Paper is the picture's own paper (or,
 * on a dark rim, ink) level in a band around it, its mean beyond. Auto,
 * the default, chooses per picture: Paper for a drawn picture (nearly all
 * of it at two levels: encoder output, a screenshot), Flat for a
 * photograph, Edge for a strip. docs/fitting.md has the figures. */
struct Fit {
    enum Kind { Auto, Luma, Mean, Median, Edge, Mirror, Flat, Paper };
    Kind kind = Auto;
    uint8_t luma = 255; /* for Luma, and Paper's level once chosen */
};

/* "auto", "flat", "paper", "edge", "mirror", "mean", "median", "white",
 * "black" or a grey level 0..255 (decimal or 0x hex). False when it is none
 * of these. */
bool parse_fit(const std::string &s, Fit &fit);

/* The fitting Auto takes for an 8-bit grey picture of w x h (never Auto). */
Fit choose_fit(const uint8_t *grey, int w, int h);

/* Paper with its level for this picture. */
Fit paper_fit(const uint8_t *grey, int w, int h);

/* The fitting's name as --border takes it ("paper", "flat", "white", "128"). */
std::string fit_name(const Fit &fit);

/* Pictures larger than this are refused from their header, before any
 * decoding: 40 megapixels, more than a camera or scanner picture has. */
constexpr uint64_t kDefaultMaxPixels = 40000000;

/* Loads PNG, JPEG, BMP, GIF, binary PGM/PPM (any maxval, rescaled to 0..255)
 * or a raw 2073600-byte luma file, converts colour to luma (BT.601) and fits
 * it into 1920x1080: centred, scaled down keeping its aspect when larger,
 * never enlarged, the rest as `fit` says. Only regular files are opened; a
 * picture over max_pixels, or a file too short for the size its header
 * claims, is refused before it is decoded. Returns false and sets err
 * (starting with the path) when the file cannot be read or decoded; *used,
 * when given, is the fitting applied. */
bool load_plane(const std::string &path, Plane &out, std::string &err, const Fit &fit = Fit(),
                uint64_t max_pixels = kDefaultMaxPixels, Fit *used = nullptr);

/* load_plane straight into a frame the caller holds (RTMP_YUV_SIZE bytes,
 * such as the emulated memory's window): every byte of it written when it
 * returns true, none when it returns false. */
bool load_plane_into(const std::string &path, uint8_t *frame, std::string &err,
                     const Fit &fit = Fit(), uint64_t max_pixels = kDefaultMaxPixels,
                     Fit *used = nullptr);

/* How colour becomes grey: BT.601 luma on white (what the frame gets), or
 * as zbarimg gets it from ImageMagick, Rec. 709 luma of the stored colour
 * with its alpha ignored (for what rtsim reports as zbarimg would). */
enum class Grey { Bt601OnWhite, AsZbarimg };

/* The picture alone, as load_plane reads it before fitting it: its 8-bit
 * grey pixels, w x h. The same checks, the same errors. */
bool load_picture(const std::string &path, std::vector<uint8_t> &grey, int &w, int &h,
                  std::string &err, uint64_t max_pixels = kDefaultMaxPixels,
                  Grey grey_as = Grey::Bt601OnWhite);

/* Fits an 8-bit grey picture of w x h into a 1920x1080 frame as above;
 * *used, when given, is the fitting applied (Auto and Paper resolved). */
Plane fit_plane(const uint8_t *grey, int w, int h, const Fit &fit = Fit(), Fit *used = nullptr);

/* fit_plane into a frame the caller holds (RTMP_YUV_SIZE bytes, not
 * overlapping grey), every byte of it written: for a frame that goes
 * straight to where it is wanted (a shared mapping, a pipe's buffer)
 * without a Plane in between. */
void fit_plane_into(const uint8_t *grey, int w, int h, const Fit &fit, uint8_t *frame,
                    Fit *used = nullptr);

/* Sends one RtmpMsg with this cmd and param to the service's procedure 1.
 * Returns 0 when the call succeeded, -1 when no client could be made, else
 * the call's result. When given, *reply is resized to 1036 bytes and holds
 * the answer (bytes the service did not send stay 0). */
int send_command(int32_t cmd, int32_t param, std::vector<uint8_t> *reply = nullptr);

/* A barcode's text made safe for a terminal: bytes below 0x20, 0x7f, the
 * UTF-8 encodings of U+0080..U+009F (the C1 controls) and bytes that are not
 * valid UTF-8 are written as \xHH; everything else is kept as it is. */
std::string escape_text(const std::string &text);

/* text as a quoted JSON string, as nlohmann-json writes it with the replace
 * handler: quote, backslash and the controls below 0x20 escaped, each byte
 * that is not valid UTF-8 replaced by U+FFFD, the rest kept as UTF-8. */
std::string json_quote(const std::string &text);

/* A wait bound stretched by RTSIM_WAIT_SCALE (a whole number, default 1).
 * The cross test sets it: under user-mode emulation everything runs several
 * times slower. The waits of Peer and Service apply it to their time-outs. */
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

/* The rtmp_client process, its standard output read line by line. */
class Service {
  public:
    /* Starts `binary` (empty: rtmp_client beside the running executable)
     * with the current environment and these arguments; stdin is /dev/null,
     * stdout and stderr are captured, no other descriptor is inherited.
     * own_group: in a process group of its own, so that a signal to the
     * caller's group (Ctrl-C in a terminal) does not reach it and the
     * caller stops it in its own time. */
    explicit Service(const std::string &binary = std::string(),
                     const std::vector<std::string> &args = std::vector<std::string>(),
                     bool own_group = false);
    ~Service(); /* kills (SIGKILL) and reaps */
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    std::vector<std::string> lines() const;     /* stdout so far */
    std::vector<std::string> err_lines() const; /* stderr so far */
    /* Waits until a stdout line equal to `line` appears (the n-th one). */
    bool wait_line(const std::string &line, std::chrono::milliseconds timeout,
                   size_t nth = 1) const;
    /* Waits for the process to end; its exit status, or -1 when it is
     * still running at the time-out (or was killed by a signal: -signal). */
    int wait_exit(std::chrono::milliseconds timeout);
    void kill_now(int sig = 9);
    /* Whether the process is still alive (reaps it when it has ended). */
    bool running();
    /* Why the service did not start (fork or exec failed), else empty. */
    std::string error() const;
    /* Called with each line (is_err: from stderr) on the reader thread; the
     * lines captured before the call are passed to it first. */
    void on_line(std::function<void(const std::string &, bool is_err)> fn);
    /* Keeps only the last n lines of each stream from now on (lines() and
     * wait_line see those), for a service that runs for hours and whose
     * lines a callback already takes. */
    void keep_last(size_t n);

    /* Directory of the running executable, for finding binaries built
     * beside it. */
    static std::string self_dir();
    /* The service rtsim starts when no --bin is given: the installed one
     * (RTSIM_SERVICE_FROM_BIN, the sbin path relative to rtsim's bin, when
     * that file is executable), else rtmp_client beside rtsim (the build
     * tree). */
    static std::string default_binary();

  private:
    pid_t pid_ = -1;
    struct Impl;
    Impl *impl_ = nullptr;
};

/* Starts `path` with these arguments, its standard input, output and error
 * from in_fd, out_fd and err_fd and no other descriptor of this process, the
 * default signal mask and dispositions, in a session (new_session) or a
 * process group (own_group) of its own when asked, and through
 * RTSIM_EXEC_WRAPPER under user-mode emulation. The one way the simulator,
 * the tests and the benchmarks start a program; its pid, or -1 with err set
 * when it could not be started. */
pid_t spawn(const std::string &path, const std::vector<std::string> &args, int in_fd, int out_fd,
            int err_fd, bool new_session, bool own_group, std::string &err);

/* Starts `binary` with these arguments in a session of its own, stdin from
 * /dev/null and stdout and stderr appended to log_path, and leaves it
 * running: the caller owns neither the process nor a descriptor of it.
 * Returns its pid, or -1 with err set when it could not be started. */
pid_t spawn_detached(const std::string &binary, const std::vector<std::string> &args,
                     const std::string &log_path, std::string &err);

} // namespace rtsim

#endif /* RTSIM_H */
