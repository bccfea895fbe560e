/*
 * The supervisor's watch over the service's scan passes, and the systemd
 * watchdog it feeds.
 *
 * A pass begins with the line "Rtmp client recieve cmd = 4." and, when it
 * scans, goes on with "zbar_scan_image n = ..." as soon as zbar returns.
 * zbar's QR decoder can loop for ever on some frames; the camera would then
 * serve nothing while the RPC thread still answers every request at once. A
 * pass that has not scanned RTMP_HANG_LIMIT seconds after its request line
 * counts as hung, unless its main thread has gone back to the command loop's
 * sleeps (a request for a height the service refuses logs no scan line): the
 * loop sleeps twice a second, a hung decoder not at all. Such a pass is
 * watched on, window by window, until the next request or scan line.
 *
 * Under systemd with WatchdogSec= (NOTIFY_SOCKET and WATCHDOG_USEC set), the
 * watchdog is fed at half its period while no pass is overdue; without
 * them nothing is sent.
 */
#ifndef SUPERVISE_WATCH_H
#define SUPERVISE_WATCH_H

#include <stddef.h>
#include <sys/types.h>

#include "supervise_log.h"

enum WatchResult { WATCH_OK, WATCH_HUNG };

/* limit: seconds, 0 for no watch. Takes the watchdog settings out of the
 * environment (the service does not need them). */
void watch_setup(unsigned limit, const char *name);
void watch_start(pid_t pid);
void watch_stop(void);
/* Output of the service's standard output, as read. */
void watch_output(const char *data, size_t n, SteadyClock::time_point now);
/* WATCH_HUNG (once the line saying so is logged) when the pass is overdue
 * and the service is to be ended. */
WatchResult watch_check(pid_t pid, SteadyClock::time_point now);
/* Whether the last run of the service was ended as hung. */
bool watch_hung(void);
/* Feeds the systemd watchdog when it is due. */
void watch_notify(SteadyClock::time_point now);
/* The next time watch_check or watch_notify has something to do. */
SteadyClock::time_point watch_due(void);

#endif
