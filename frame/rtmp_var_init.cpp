// Start-up of the frame source: staging buffer, scanner, the plane's
// physical address from the real-time side, and the mapped window.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "rtmp_fail.h"
#include "rtmp_frame.h"
#include "rtmp_mem_dev.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

using namespace zbar;

uint8_t *rtmp_yuv_copy = NULL;
zbar_image_scanner_t *rtmp_scanner = NULL;
uint8_t *rtmp_yuv_map = NULL;
void (*rtmp_frame_clear_box)(void) = NULL;

int rtmp_var_init(void) {
    rtmp_yuv_copy = static_cast<uint8_t *>(malloc(RTMP_YUV_SIZE));
    if (rtmp_yuv_copy == NULL) {
        rtmp_fail("cannot allocate the %u-byte staging buffer: %s", (unsigned)RTMP_YUV_SIZE,
                  strerror(ENOMEM));
        return -1;
    }

    rtmp_scanner = rtmp_scanner_make();
    if (rtmp_scanner == NULL) {
        rtmp_fail("cannot create the barcode scanner: zbar_image_scanner_create returned null");
        return -1;
    }

    // The mailbox belongs to the service above; it has handed in how to
    // clear it. Here, before the query, is where start-up must empty it.
    if (rtmp_frame_clear_box != NULL)
        rtmp_frame_clear_box();

    RtmpMsg req;
    memset(&req, 0, sizeof req);
    req.cmd = RTMP_CMD_QUERY_FRAME;
    // Cleared so that a peer answering with fewer bytes than the record
    // leaves zeros (a refused query) rather than stale stack content in the
    // fields read below.
    RtmpMsg reply;
    memset(&reply, 0, sizeof reply);
    int no_client = 0;
    int status =
        rtmp_call_peer(&req, RTMP_MSG_SIZE, &reply, RTMP_MSG_SIZE, RTMP_QUERY_TIMEOUT, &no_client);
    if (no_client) {
        rtmp_fail("frame-address query: no RPC client for the real-time side's program 0x%08X",
                  (unsigned)RTMP_PEER_PROG_ID);
        return -1;
    }
    if (status != 0) {
        rtmp_fail("frame-address query failed: ambaipc_clnt_call returned %d", status);
        return -1;
    }

    if (reply.cmd != RTMP_CMD_QUERY_FRAME) {
        rtmp_fail("frame-address query refused: the reply carries cmd %d, not %d", (int)reply.cmd,
                  RTMP_CMD_QUERY_FRAME);
        return -1;
    }

    uint32_t yuv_addr;
    memcpy(&yuv_addr, reply.msg, sizeof yuv_addr);

    // The camera's long is 32 bits wide, so the address prints as a signed
    // 32-bit number there; print it the same way on every build.
    printf("yuv_addr:%ld\n", (long)(int32_t)yuv_addr);
    printf("rtmp_var_init status = %d, result = %08X.\n", status, (unsigned)yuv_addr);

    int fd = rtmp_mem_open(yuv_addr);
    if (fd < 0) {
        rtmp_yuv_map = NULL;
        return -1;
    }
    // Zero-extended: an address at or above 2 GiB is a positive offset.
    void *map = mmap64(NULL, RTMP_YUV_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                       (off64_t)(uint64_t)yuv_addr);
    int map_errno = errno;
    close(fd);
    if (map == MAP_FAILED) {
        long page = sysconf(_SC_PAGESIZE);
        if (page > 0 && yuv_addr % (unsigned long)page != 0)
            rtmp_fail("cannot map the frame window at 0x%08X: not page aligned (page size %ld)",
                      (unsigned)yuv_addr, page);
        else
            rtmp_fail("cannot map the frame window of %u bytes at 0x%08X: %s",
                      (unsigned)RTMP_YUV_MAP_SIZE, (unsigned)yuv_addr, strerror(map_errno));
        rtmp_yuv_map = NULL;
        return -1;
    }
    rtmp_yuv_map = static_cast<uint8_t *>(map);
    return 0;
}
