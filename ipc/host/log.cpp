#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "rtmp_base.h"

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
    size_t len = size_t(n) + size_t(m);
    if (len > sizeof line - 2)
        len = sizeof line - 2; /* cut, but still one line */
    line[len++] = '\n';
    (void)rtmp_write_all(STDERR_FILENO, line, len); /* nobody to tell when it fails */
    errno = saved;
}

} // namespace ambaipc
