// Camera builds map the plane through /dev/mem. Development-host builds map
// the emulated physical memory instead: the file "physmem" in the RPC
// stand-in's rendezvous directory, whose byte offset is the physical
// address, with the very same open and mmap calls.
#include "rtmp_mem_dev.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int rtmp_mem_device(char *buf, size_t len) {
#if defined(RTMP_HOST_PHYSMEM)
    // Same rule as the stand-in uses for its sockets. The stand-in has
    // already checked the directory's owner and mode by the time this runs:
    // the frame-address query goes through it first.
    const char *dir = getenv("AMBAIPC_DIR");
    int n;
    if (dir != NULL && dir[0] != '\0')
        n = snprintf(buf, len, "%s/physmem", dir);
    else
        n = snprintf(buf, len, "/tmp/ambaipc-%u/physmem", (unsigned)geteuid());
#else
    int n = snprintf(buf, len, "/dev/mem");
#endif
    return (n < 0 || (size_t)n >= len) ? -1 : 0;
}
