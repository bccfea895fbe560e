/*
 * The supervisor's settings, from its environment: the init script exports
 * the settings file (/etc/default/rtmp_client) to it, systemd reads the same
 * file through EnvironmentFile=. Each is checked against its range before
 * the service starts, so a bad value fails the start with one line naming it.
 */
#ifndef SUPERVISE_SETTINGS_H
#define SUPERVISE_SETTINGS_H

#include <stddef.h>

struct SuperviseSettings {
    const char *daemon;        // RTMP_DAEMON: the service binary
    const char *syslog_socket; // RTMP_SYSLOG_SOCKET: where syslog records go
    unsigned line_max;         // RTMP_LOG_LINE_MAX: bytes of a log record
    unsigned keep_kib;         // RTMP_LOG_KEEP_KIB: room for lines the log has not taken
    unsigned hang_limit;       // RTMP_HANG_LIMIT: seconds a scan pass may take, 0: unwatched
    unsigned stop_wait;        // RTMP_STOP_WAIT: seconds from a stop to SIGKILL
};

/* Reads and checks the settings. On a bad one, writes one line naming it
 * and its allowed range into err and returns -1. */
int supervise_settings_read(SuperviseSettings *s, const char *default_daemon, char *err,
                            size_t err_size);

#endif
