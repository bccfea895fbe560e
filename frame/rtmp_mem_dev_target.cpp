// The camera: the window is mapped out of /dev/mem, the whole of physical
// memory.
#include "rtmp_mem_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtmp_fail.h"

int rtmp_mem_open(uint32_t yuv_addr) {
    (void)yuv_addr; // every physical address lies inside the device
    static const char dev[] = "/dev/mem";
    int fd = open64(dev, O_RDWR | O_SYNC | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        rtmp_fail("cannot open %s: %s%s", dev, strerror(e),
                  e == EACCES || e == EPERM ? " (it needs root or CAP_SYS_RAWIO)" : "");
        return -1;
    }
    struct stat64 st;
    if (fstat64(fd, &st) != 0) {
        rtmp_fail("cannot check %s: %s", dev, strerror(errno));
        close(fd);
        return -1;
    }
    // Anything else there (a file left by a botched image build, say) would
    // be mapped as if it were the frame.
    if (!S_ISCHR(st.st_mode)) {
        rtmp_fail("refusing %s: it is not a character device", dev);
        close(fd);
        return -1;
    }
    return fd;
}
