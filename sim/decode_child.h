/*
 * Work done in a child process of its own, so that no input can make rtsim
 * itself take more than its share of memory or time: the child hands its
 * result back through a pipe and is killed at a time limit, or at once when
 * rtsim is told to stop, and its memory goes with it.
 */
#ifndef RTSIM_DECODE_CHILD_H
#define RTSIM_DECODE_CHILD_H

#include <chrono>
#include <cstddef>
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

} // namespace rtsim

#endif /* RTSIM_DECODE_CHILD_H */
