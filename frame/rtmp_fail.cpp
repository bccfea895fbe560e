#include "rtmp_fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
    // Each byte of the text takes at most four in the line (\xHH).
    char line[sizeof prefix + 4 * sizeof text + 1];
    size_t at = sizeof prefix - 1;
    memcpy(line, prefix, at);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            line[at++] = '\\';
            line[at++] = 'x';
            line[at++] = hex[c >> 4];
            line[at++] = hex[c & 0xf];
        } else {
            line[at++] = static_cast<char>(c);
        }
    }
    line[at++] = '\n';

    const char *p = line;
    while (at > 0) {
        ssize_t w = write(STDERR_FILENO, p, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break; // nobody reads standard error: nothing more to do
        p += w;
        at -= static_cast<size_t>(w);
    }
    errno = saved;
}
