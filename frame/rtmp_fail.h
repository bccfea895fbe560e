/*
 * Why start-up failed, for whoever reads standard error: a firmware engineer
 * at a console, or the supervisor's journal. Standard output carries the
 * service's own fixed lines and stays as it is.
 */
#ifndef RTMP_FAIL_H
#define RTMP_FAIL_H

/* Writes one line "rtmp_client: <formatted text>\n" to standard error, with a
 * single write so it never mixes with another thread's line. Control bytes in
 * the text (from a path, say) are written as \xHH, so the line stays one
 * line; a text too long for the line is cut. Allocates nothing and keeps
 * errno. */
void rtmp_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif /* RTMP_FAIL_H */
