/*
 * The cut of log lines into pieces that each fit one log record.
 *
 * A log record (syslog, a journal entry) holds a limited number of bytes, and
 * the loggers start a new record with whatever follows their own cut: a
 * barcode text of the right length would then begin a record with words of
 * its own, e.g. "Rtmp client recieve cmd = 4.". Cut here instead, every piece
 * after the first of a line begins with "+ ", which rtmp_client never writes
 * at the start of a line, so every record begins with the service's own
 * words or with that mark, and the pieces join back into the whole line.
 *
 * A cut never splits a UTF-8 sequence; a NUL, where a journal would end a
 * record, becomes \x00. Memory stays at one piece however long a line is.
 */
#ifndef RTMP_LOGCUT_H
#define RTMP_LOGCUT_H

#include <stddef.h>

constexpr size_t LOGCUT_MIN = 16;   // below, a continuation could not make progress
constexpr size_t LOGCUT_MAX = 4000; // above, a piece would not go out in one pipe write
constexpr char LOGCUT_MARK[] = "+ ";
constexpr size_t LOGCUT_MARK_LEN = sizeof LOGCUT_MARK - 1;

// The continuation mark with its 3 carried bytes must leave room in a piece
// for at least one more byte.
static_assert(LOGCUT_MIN > LOGCUT_MARK_LEN + 4, "a continuation must make progress");

/* Called with each finished piece, its newline included (len <= max + 1);
 * `first` says whether it begins a line, `last` whether it ends one. Returns
 * 0, or -1 to stop the cut (logcut_feed then returns -1). */
typedef int (*LogCutSink)(void *ctx, const char *piece, size_t len, bool first, bool last);

struct LogCut {
    char piece[LOGCUT_MAX + 1];
    size_t used;
    size_t max_len;
    bool continuing; // the piece carries on a line cut before
    LogCutSink sink;
    void *ctx;
};

/* max_len from LOGCUT_MIN to LOGCUT_MAX. */
void logcut_init(LogCut *c, size_t max_len, LogCutSink sink, void *ctx);
int logcut_feed(LogCut *c, const char *data, size_t n);
/* A last line without its newline still goes out whole. */
int logcut_finish(LogCut *c);

#endif
