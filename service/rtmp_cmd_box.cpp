// The command mailbox, the service procedure and one pass of the command loop.
#include "rtmp_cmd_box.h"

#include <stdio.h>
#include <string.h>

#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

RtmpCmdBox rtmp_cmd_box;

void rtmp_cmd_box_clear(void) {
    rtmp_cmd_box.cmd.store(0, std::memory_order_relaxed);
    rtmp_cmd_box.param.store(0, std::memory_order_relaxed);
    rtmp_cmd_box.count.store(0, std::memory_order_release);
}

extern "C" void AmbaRpcProg_LU_RTMPCmd(const void *req, ambaipc_reply_t *reply) {
    // The library hands us at least a full record's worth of readable bytes;
    // copy the two words out rather than trusting the buffer's alignment.
    int32_t cmd;
    int32_t param;
    memcpy(&cmd, static_cast<const uint8_t *>(req) + offsetof(RtmpMsg, cmd), sizeof cmd);
    memcpy(&param, static_cast<const uint8_t *>(req) + offsetof(RtmpMsg, param), sizeof param);

    if (cmd == RTMP_CMD_SCAN) {
        rtmp_cmd_box.cmd.store(RTMP_CMD_SCAN, std::memory_order_relaxed);
        rtmp_cmd_box.param.store(param, std::memory_order_relaxed);
        // Publishes cmd and param: whoever sees this count sees them too.
        rtmp_cmd_box.count.fetch_add(1, std::memory_order_release);
    }

    // Every command gets the same empty answer; what came of a scan request
    // travels later, as result messages and the completion notice.
    reply->len = RTMP_MSG_SIZE;
    memset(reply->addr, 0, RTMP_MSG_SIZE);
    reply->flag0 = 0;
    reply->flag1 = 0;
}

int rtmp_cmd_poll(uint32_t *last_seen) {
    if (rtmp_cmd_box.count.load(std::memory_order_acquire) == *last_seen)
        return 0;

    printf("Rtmp client recieve cmd = %d.\n", rtmp_cmd_box.cmd.load(std::memory_order_relaxed));

    // This read of count decides which requests the pass serves: every one
    // counted so far, with the parameter of the latest stored after it.
    uint32_t count = rtmp_cmd_box.count.load(std::memory_order_acquire);
    int32_t cmd = rtmp_cmd_box.cmd.load(std::memory_order_relaxed);
    int32_t param = rtmp_cmd_box.param.load(std::memory_order_relaxed);

    if (cmd == RTMP_CMD_SCAN) {
        rtmp_scan_frame(param);
        rtmp_send_cmd(RTMP_CMD_SCAN_DONE);
    }
    *last_seen = count;
    return 1;
}
