/*
 * The supervisor's side of the log: the service's lines, cut into marked
 * pieces (logcut.h), kept in a queue of a fixed size and written to the
 * destination without ever waiting on it.
 *
 * The destination may stall (a hung syslogd, a full journal, a stopped
 * terminal) or go away (EPIPE, a refused socket). Lines are kept while there
 * is room; then whole lines are dropped and counted, and once the destination
 * takes lines again one line says how many were dropped and when. A
 * destination that went away is opened again every second. Nothing of this
 * ever makes the caller wait, so the service's pipes are always read.
 */
#ifndef SUPERVISE_LOG_H
#define SUPERVISE_LOG_H

#include <stddef.h>
#include <sys/types.h>

#include <chrono>

using SteadyClock = std::chrono::steady_clock;

/* Where a line came from: the service's standard output or standard error,
 * or the supervisor itself. Syslog gets them at user.info, user.err and
 * user.notice; the journal destination writes the first to standard output,
 * the others to standard error. */
enum LogStream { LOG_OUT = 0, LOG_ERR = 1, LOG_OWN = 2 };

/* The destination: "syslog" (records sent to syslog_socket, tagged `tag`),
 * "journal" (this process's standard output and error) or a file name
 * (appended to; created 0640). line_max as logcut.h allows; keep_bytes is
 * the room for lines waiting for the destination. Opens the destination;
 * when it cannot be opened yet it is retried later. */
void log_setup(const char *dest, size_t line_max, size_t keep_bytes, const char *tag,
               const char *syslog_socket);
/* The pid syslog records carry: the service's. */
void log_set_pid(pid_t pid);

/* Bytes the service wrote on one of its streams; the end of that stream. */
void log_put(LogStream stream, const char *data, size_t n);
void log_end(LogStream stream);
/* One line of the supervisor's own (printf format, no newline). */
void log_own(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes what the destination takes now, never waiting. */
void log_flush(SteadyClock::time_point now);
/* The descriptor to poll for POLLOUT while the destination is full, else -1. */
int log_wait_fd(void);
/* When log_flush should run again at the latest (a reopen, a retry); the
 * time point's max() when nothing is due. */
SteadyClock::time_point log_due(void);
/* Nothing waits to be written. */
bool log_idle(void);

#endif
