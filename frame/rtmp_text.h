/*
 * Barcode texts are outside input: how they go into a result record and
 * into the log.
 */
#ifndef RTMP_TEXT_H
#define RTMP_TEXT_H

#include <stddef.h>
#include <stdio.h>

#include "rtmp_msg.h"

/* Writes `text` to `out` with every byte below 0x20 and 0x7f as \xHH
 * (lower-case hex), all others as they are, so a barcode can neither break
 * nor forge a log line nor drive a terminal. */
void rtmp_log_text(FILE *out, const char *text);

/* Writes `text` into a zeroed result record: up to its first NUL, cut to the
 * longest prefix of at most 1023 bytes that does not split a UTF-8 sequence.
 * Returns the number of text bytes written. */
size_t rtmp_msg_put_text(RtmpMsg *rec, const char *text);

#endif /* RTMP_TEXT_H */
