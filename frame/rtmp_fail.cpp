#include "rtmp_fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "rtmp_base.h"

void rtmp_fail(const char *fmt, ...) {
    int saved = errno;
    // Formatted on the stack: a failed allocation is one of the reasons
    // this reports.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    size_t len = strnlen(text, sizeof text);

    static const char prefix[] = "rtmp_client: ";
    char line[sizeof prefix + RTMP_HEX_ESCAPE_LEN * sizeof text + 1];
    size_t at = sizeof prefix - 1;
    memcpy(line, prefix, at);
    at += rtmp_escape_controls(text, len, line + at);
    line[at++] = '\n';
    // Nobody reads standard error when this fails: nothing more to do.
    (void)rtmp_write_all(STDERR_FILENO, line, at);
    errno = saved;
}
