// A development host: the window is mapped out of the emulated physical
// memory, the file "physmem" in the RPC stand-in's rendezvous directory,
// whose byte offset is the physical address, with the same open flags and
// mmap as on the camera.
#include "rtmp_mem_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ambaipc_host.h"
#include "rtmp_base.h"
#include "rtmp_fail.h"
#include "rtmp_msg.h"

int rtmp_mem_open(uint32_t yuv_addr) {
    // The stand-in opens the file relative to the very directory it has
    // checked, so neither its path rule nor a swap of the directory after
    // the check can make this open something else.
    char path[PATH_MAX];
    int fd = ambaipc_host_dir_open("physmem", O_RDWR | O_SYNC, path, sizeof path);
    if (fd < 0) {
        rtmp_fail("cannot open %s: %s", path[0] != '\0' ? path : "physmem", strerror(errno));
        return -1;
    }
    // 64-bit sizes on every ABI: the emulated memory of a plane at 2 GiB or
    // above is larger than a 32-bit off_t can tell.
    struct stat64 st;
    if (fstat64(fd, &st) != 0) {
        rtmp_fail("cannot check %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    // What another user could change under us, or what would end the
    // service with SIGBUS at a scan (a window past the file's end), is
    // refused here instead.
    const char *why = NULL;
    char reason[160];
    uid_t euid = geteuid();
    unsigned long long end = (unsigned long long)yuv_addr + RTMP_YUV_MAP_SIZE;
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (rtmp_owner_check((unsigned)st.st_uid, (unsigned)st.st_mode, (unsigned)euid, reason,
                                sizeof reason) != 0) {
        why = reason;
    } else if ((unsigned long long)st.st_size < end) {
        snprintf(reason, sizeof reason,
                 "%lld bytes, short of the window's end at %llu (0x%08X + %u)",
                 (long long)st.st_size, end, (unsigned)yuv_addr, (unsigned)RTMP_YUV_MAP_SIZE);
        why = reason;
    }
    if (why != NULL) {
        rtmp_fail("refusing %s: %s", path, why);
        close(fd);
        return -1;
    }
    return fd;
}
