/*
 * The stand-in's messages. They go to standard error only, one line each,
 * written with a single write so that lines of several threads never mix;
 * standard output belongs to the program that links us.
 */
#ifndef AMBAIPC_HOST_LOG_H
#define AMBAIPC_HOST_LOG_H

namespace ambaipc {

/* Writes "ambaipc: <formatted text>\n" to standard error. Keeps errno. */
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ambaipc

#endif /* AMBAIPC_HOST_LOG_H */
