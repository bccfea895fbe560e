/*
 * rtmp_logcut MAX: passes the lines on standard input to standard output,
 * cutting every line longer than MAX bytes into pieces of at most MAX bytes.
 * Each piece after the first begins with "+ ", which rtmp_client never writes
 * at the start of a line.
 *
 * The start-up files put it between the service and its log. A log record
 * (syslog through logger, a journal entry) holds a limited number of bytes,
 * and the loggers start a new record with whatever follows the cut: a barcode
 * text of the right length would then begin a record with words of its own,
 * e.g. "Rtmp client recieve cmd = 4.". Cut here instead, every record begins
 * with the service's own words or with the continuation mark, and the pieces
 * join back into the whole line.
 *
 * Each output line goes out in one write(), at most 4096 bytes, so that two
 * of these writing into one pipe or file (the service's stdout and its
 * stderr) never interleave within a line. A NUL, where a journal would end
 * a record, is written as \x00. A cut never splits a UTF-8 sequence.
 * Memory stays at one piece however long a line is.
 *
 * Exit status 0 at the end of the input, 1 when the output fails (the log
 * reader went away) or MAX is not a number from 16 to 4000.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rtmp_base.h"

namespace {

constexpr char kMark[] = "+ ";
constexpr size_t kMarkLen = sizeof kMark - 1;
constexpr size_t kMinMax = 16;
constexpr size_t kMaxMax = 4000;

// The piece being gathered, its newline included when it goes out.
char piece[kMaxMax + 1];
size_t used;
size_t max_len;
bool continuing; // the piece carries on a line cut before

// Where to cut a full piece: at its end, unless that splits a UTF-8 sequence
// whose lead byte is in the piece; then before that lead byte. Bytes that are
// not UTF-8 anyway are cut where they stand. `start` is where the text of the
// piece begins (behind the mark of a continuation).
size_t cut_point(size_t start) {
    // The byte behind the cut has not been looked at: taken to continue.
    const unsigned char *text = reinterpret_cast<const unsigned char *>(piece) + start;
    return start + rtmp_utf8_cut(text, used - start, used - start);
}

// Writes the full piece and starts the continuation, carrying over the bytes
// behind the cut (at most 3).
int flush_full(void) {
    size_t cut = cut_point(continuing ? kMarkLen : 0);
    char rest[4];
    size_t rest_len = used - cut;
    memcpy(rest, piece + cut, rest_len);
    piece[cut] = '\n';
    if (rtmp_write_all(STDOUT_FILENO, piece, cut + 1) < 0)
        return -1;
    memcpy(piece, kMark, kMarkLen);
    memcpy(piece + kMarkLen, rest, rest_len);
    used = kMarkLen + rest_len;
    continuing = true;
    return 0;
}

int put_byte(char c) {
    if (used == max_len && flush_full() < 0)
        return -1;
    piece[used++] = c;
    return 0;
}

int end_line(void) {
    piece[used] = '\n';
    int r = rtmp_write_all(STDOUT_FILENO, piece, used + 1);
    used = 0;
    continuing = false;
    return r;
}

} // namespace

int main(int argc, char **argv) {
    // One number is the whole command line; a parser library would add
    // nothing but size to the camera's root file system.
    char *end = nullptr;
    unsigned long max = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || max < kMinMax || max > kMaxMax) {
        fprintf(stderr, "usage: rtmp_logcut MAX   (MAX: longest output line, %zu..%zu bytes)\n",
                kMinMax, kMaxMax);
        return 1;
    }
    max_len = max;
    // A reader that went away ends this filter with status 1, not a signal.
    signal(SIGPIPE, SIG_IGN);

    // The continuation mark with its 3 carried bytes must leave room in a
    // piece for at least one more byte, which kMinMax ensures.
    static_assert(kMinMax > kMarkLen + 4, "a continuation must make progress");

    char in[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, in, sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = in[i];
            int r = 0;
            if (c == '\n') {
                r = end_line();
            } else if (c == '\0') {
                for (const char *p = "\\x00"; *p != '\0' && r == 0; p++)
                    r = put_byte(*p);
            } else {
                r = put_byte(c);
            }
            if (r < 0)
                return 1;
        }
    }
    // A last line without its newline still goes out whole.
    if (used > 0 && end_line() < 0)
        return 1;
    return 0;
}
