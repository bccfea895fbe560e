/*
 * rtmp_logcut MAX: passes the lines on standard input to standard output,
 * cutting every line longer than MAX bytes into pieces of at most MAX bytes,
 * each piece after the first beginning with "+ " (see logcut.h). The
 * supervisor rtmp_supervise cuts the service's lines the same way; this
 * filter does it for any other stream bound for a log (and lets the cut be
 * tested on its own).
 *
 * Each output line goes out in one write(), at most 4001 bytes, so that two
 * of these writing into one pipe or file never interleave within a line.
 *
 * Exit status 0 at the end of the input, 1 when the output fails (the log
 * reader went away) or MAX is not a number from 16 to 4000.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "logcut.h"
#include "rtmp_base.h"

namespace {

int to_stdout(void *, const char *piece, size_t len, bool, bool) {
    return rtmp_write_all(STDOUT_FILENO, piece, len);
}

} // namespace

int main(int argc, char **argv) {
    // One number is the whole command line; a parser library would add
    // nothing but size to the camera's root file system.
    char *end = nullptr;
    unsigned long max = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || max < LOGCUT_MIN || max > LOGCUT_MAX) {
        fprintf(stderr, "usage: rtmp_logcut MAX   (MAX: longest output line, %zu..%zu bytes)\n",
                LOGCUT_MIN, LOGCUT_MAX);
        return 1;
    }
    // A reader that went away ends this filter with status 1, not a signal.
    signal(SIGPIPE, SIG_IGN);

    static LogCut cut;
    logcut_init(&cut, max, to_stdout, nullptr);
    char in[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, in, sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (logcut_feed(&cut, in, static_cast<size_t>(n)) < 0)
            return 1;
    }
    return logcut_finish(&cut) < 0 ? 1 : 0;
}
