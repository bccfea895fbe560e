// The supervisor's settings and their ranges (see supervise_settings.h).
#include "supervise_settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "logcut.h"

namespace {

struct Range {
    const char *name;
    unsigned SuperviseSettings::*field;
    unsigned def, min, max;
    bool zero_ok; // 0 switches it off
    const char *unit;
};

// The longest log record is the cut's; the room for waiting lines is at
// least one staged line of the service's and at most what a camera can spare;
// a scan pass takes well under a second on the camera, so the hang limit's
// default leaves a wide margin.
const Range kRanges[] = {
    {"RTMP_LOG_LINE_MAX", &SuperviseSettings::line_max, 200, LOGCUT_MIN, LOGCUT_MAX, false,
     "bytes"},
    {"RTMP_LOG_KEEP_KIB", &SuperviseSettings::keep_kib, 256, 32, 65536, false, "KiB"},
    {"RTMP_HANG_LIMIT", &SuperviseSettings::hang_limit, 30, 1, 3600, true, "seconds"},
    {"RTMP_STOP_WAIT", &SuperviseSettings::stop_wait, 5, 1, 300, false, "seconds"},
};

// Unset or empty: the default. Else a plain decimal number in range.
int read_range(const Range &r, SuperviseSettings *s, char *err, size_t err_size) {
    const char *v = getenv(r.name);
    if (v == nullptr || *v == '\0') {
        s->*r.field = r.def;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long n = *v >= '0' && *v <= '9' ? strtoul(v, &end, 10) : 0;
    bool ok = end != nullptr && *end == '\0' && errno == 0 &&
              ((n >= r.min && n <= r.max) || (r.zero_ok && n == 0));
    if (!ok) {
        snprintf(err, err_size, "%s=%.40s%s: must be a whole number from %u to %u (%s)%s", r.name,
                 v, strlen(v) > 40 ? "..." : "", r.min, r.max, r.unit,
                 r.zero_ok ? ", or 0 for none" : "");
        return -1;
    }
    s->*r.field = static_cast<unsigned>(n);
    return 0;
}

} // namespace

int supervise_settings_read(SuperviseSettings *s, const char *default_daemon, char *err,
                            size_t err_size) {
    for (const Range &r : kRanges)
        if (read_range(r, s, err, err_size) < 0)
            return -1;
    const char *d = getenv("RTMP_DAEMON");
    s->daemon = d != nullptr && *d != '\0' ? d : default_daemon;
    const char *sock = getenv("RTMP_SYSLOG_SOCKET");
    s->syslog_socket = sock != nullptr && *sock != '\0' ? sock : "/dev/log";
    return 0;
}
