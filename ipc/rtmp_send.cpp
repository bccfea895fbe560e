// Outgoing calls to the real-time side's program: one fresh client per record.
#include <stdio.h>
#include <string.h>

#include "ambaipc.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

int rtmp_call_peer(const RtmpMsg *msg, uint32_t len, void *reply, uint32_t reply_len,
                   uint32_t timeout, int *no_client) {
    if (no_client != NULL)
        *no_client = 0;
    ambaipc_clnt_t *clnt = ambaipc_clnt_create(RTMP_PEER_HOST, RTMP_PEER_PROG_ID, RTMP_PROG_VERS);
    if (clnt == NULL) {
        puts("ambaipc_clnt_create error.");
        if (no_client != NULL)
            *no_client = 1;
        return -1;
    }
    int status = ambaipc_clnt_call(clnt, RTMP_PEER_PROC, msg, len, reply, reply_len, timeout);
    // After a failed call the handle is the library's to dispose of; touching
    // it again is not allowed.
    if (status == 0)
        ambaipc_clnt_destroy(clnt);
    return status;
}

int AmbaRpcProg_Send_RTMPCmd(const RtmpMsg *msg, uint32_t len, void *reply, uint32_t reply_len) {
    return rtmp_call_peer(msg, len, reply, reply_len, RTMP_SEND_TIMEOUT, NULL);
}

int rtmp_send_cmd(int32_t cmd) {
    // Zero-filled so that none of this stack frame's old content reaches the
    // peer in the bytes a notice does not define.
    RtmpMsg rec;
    memset(&rec, 0, sizeof rec);
    rec.cmd = cmd;
    rec.param = 0;
    uint8_t reply[RTMP_SEND_REPLY_SIZE];
    return AmbaRpcProg_Send_RTMPCmd(&rec, RTMP_MSG_SIZE, reply, sizeof reply);
}
