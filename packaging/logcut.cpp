// The cut of log lines into marked pieces (see logcut.h).
#include "logcut.h"

#include <string.h>

#include "rtmp_base.h"

namespace {

// Where to cut a full piece: at its end, unless that splits a UTF-8 sequence
// whose lead byte is in the piece; then before that lead byte. Bytes that are
// not UTF-8 anyway are cut where they stand. `start` is where the text of the
// piece begins (behind the mark of a continuation). The byte behind the cut
// has not been looked at: it is taken to continue the sequence.
size_t cut_point(const LogCut *c, size_t start) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(c->piece) + start;
    return start + rtmp_utf8_cut(text, c->used - start, c->used - start);
}

// Hands over the full piece and starts the continuation, carrying over the
// bytes behind the cut (at most 3).
int flush_full(LogCut *c) {
    size_t cut = cut_point(c, c->continuing ? LOGCUT_MARK_LEN : 0);
    char rest[4];
    size_t rest_len = c->used - cut;
    memcpy(rest, c->piece + cut, rest_len);
    c->piece[cut] = '\n';
    if (c->sink(c->ctx, c->piece, cut + 1, !c->continuing, false) < 0)
        return -1;
    memcpy(c->piece, LOGCUT_MARK, LOGCUT_MARK_LEN);
    memcpy(c->piece + LOGCUT_MARK_LEN, rest, rest_len);
    c->used = LOGCUT_MARK_LEN + rest_len;
    c->continuing = true;
    return 0;
}

int put_byte(LogCut *c, char b) {
    if (c->used == c->max_len && flush_full(c) < 0)
        return -1;
    c->piece[c->used++] = b;
    return 0;
}

int end_line(LogCut *c) {
    c->piece[c->used] = '\n';
    int r = c->sink(c->ctx, c->piece, c->used + 1, !c->continuing, true);
    c->used = 0;
    c->continuing = false;
    return r;
}

} // namespace

void logcut_init(LogCut *c, size_t max_len, LogCutSink sink, void *ctx) {
    c->used = 0;
    c->max_len = max_len;
    c->continuing = false;
    c->sink = sink;
    c->ctx = ctx;
}

int logcut_feed(LogCut *c, const char *data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char b = data[i];
        int r = 0;
        if (b == '\n') {
            r = end_line(c);
        } else if (b == '\0') {
            for (const char *p = "\\x00"; *p != '\0' && r == 0; p++)
                r = put_byte(c, *p);
        } else {
            r = put_byte(c, b);
        }
        if (r < 0)
            return -1;
    }
    return 0;
}

int logcut_finish(LogCut *c) {
    if (c->used > 0)
        return end_line(c);
    return 0;
}
