/*
 * Formats a prefixed message in a fixed stack buffer and writes it straight to standard error,
 * bypassing stdio's buffering.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace ambaipc {

void log_line(const char *fmt, ...) {
    int saved = errno;
    char line[512];
    int n = std::snprintf(line, sizeof line, "ambaipc: ");
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(line + n, sizeof line - size_t(n) - 1, fmt, ap);
    va_end(ap);
    if (m < 0)
        m = 0;
    // vsnprintf returns the untruncated length: a 600-byte message gives 9 + 600 = 609, cut to
    // 510, so the newline replaces the terminating NUL.
    size_t len = size_t(n) + size_t(m);
    if (len > sizeof line - 2)
        len = sizeof line - 2; /* cut, but still one line */
    line[len++] = '\n';
    const char *p = line;
    while (len > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        // After a short write, continue with the unsent rest.
        p += w;
        len -= size_t(w);
    }
    errno = saved;
}

} // namespace ambaipc
