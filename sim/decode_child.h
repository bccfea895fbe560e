/*
 * Work done in a child process of its own, so that no input can make rtsim
 * itself take more than its share of memory or time: the child hands its
 * result back through a pipe and is killed at a time limit, or at once when
 * rtsim is told to stop, and its memory goes with it.
 */
#ifndef RTSIM_DECODE_CHILD_H
#define RTSIM_DECODE_CHILD_H

#include "rtsim.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace rtsim {

struct ChildRun {
    enum End {
        Finished,  /* the child closed its end: out is all it wrote */
        TimedOut,  /* still running at the time limit: killed */
        Stopped,   /* stop() held before it finished: killed */
        Overran,   /* wrote more than max_bytes: killed */
        NotStarted /* no pipe or no fork: error is errno */
    };
    End end = NotStarted;
    std::string out; /* what the child wrote (at most max_bytes + a read) */
    int status = 0;  /* its wait status when Finished */
    int error = 0;
};

/* Forks; the child runs work() and writes what it returns to the pipe, then
 * exits (1 when the write failed). The parent reads it until the child
 * closes the pipe, polling stop() and the time limit in between, kills the
 * child when either ends the wait or it writes more than max_bytes, and
 * always reaps it. */
ChildRun run_in_child(const std::function<std::string()> &work, size_t max_bytes,
                      std::chrono::milliseconds timeout, const std::function<bool()> &stop);

/* How a picture's decoding ended. */
enum class Decoded { Ok, Failed, Stopped };

/* The pictures of a batch, decoded one at a time by one helper process kept
 * for the batch (rtsim's own binary, started with kDecodeHelperArg), which
 * fits each picture straight into the frame of the emulated physical memory
 * (<dir>/physmem at addr): nothing of the picture passes through rtsim.
 * A picture costs rtsim neither memory nor more than its time limit: the
 * helper is killed at the limit, or at once when stop() holds, and replaced
 * for the next picture; so is a helper that ended by itself (a crash: that
 * picture's error), one whose picture failed, and one left holding more
 * than kDecoderKeptLimit of memory after its picture, so that what a hostile
 * file made it take is gone before the next picture. */
class Decoder {
  public:
    /* The helper is rtsim at `program`, started at the first picture. */
    Decoder(const std::string &program, const std::string &dir, uint32_t addr);
    ~Decoder(); /* kills and reaps the helper */
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    /* load_plane of the picture at path, its frame written into the window;
     * err (starting with the path) says why it Failed, *used is the fitting
     * applied when it is Ok. note, when given, is set to a line saying why
     * the helper was replaced afterwards, if it was for its memory. */
    Decoded decode(const std::string &path, std::string &err, const Fit &fit, uint64_t max_pixels,
                   std::chrono::milliseconds timeout, const std::function<bool()> &stop,
                   Fit *used = nullptr, std::string *note = nullptr);

    pid_t pid() const { return pid_; } /* the helper's, -1 between helpers */

  private:
    enum class Got { Answer, Ended, TimedOut, Stopped };
    Got receive(void *buf, size_t size, size_t &got, Clock::time_point deadline,
                const std::function<bool()> &stop);
    bool start(std::string &err, const std::function<bool()> &stop, bool &stopped);
    int end(); /* kills and reaps the helper: its wait status */

    std::string program_, dir_;
    uint32_t addr_;
    pid_t pid_ = -1;
    int sock_ = -1;
    uint64_t base_anon_kib_ = 0; /* its anonymous memory when it was ready */
};

/* The anonymous memory a helper may keep beyond what it had when it was
 * ready: several frames' worth, far below what one hostile picture takes. */
constexpr uint64_t kDecoderKeptLimit = uint64_t(64) << 20;

/* argv[1] of a decode helper (argv[2] the directory, argv[3] the address):
 * rtsim's main hands such a process to decode_helper_main. */
extern const char kDecodeHelperArg[];

/* The helper's side: its requests and answers on standard input/output (a
 * sequenced-packet socket), until rtsim closes its end. Its exit status. */
int decode_helper_main(const char *dir, const char *addr);

} // namespace rtsim

#endif /* RTSIM_DECODE_CHILD_H */
