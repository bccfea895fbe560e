/*
 * The two senders of records to the real-time side's program.
 */
#ifndef RTMP_SEND_H
#define RTMP_SEND_H

#include <stdint.h>

#include "rtmp_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One RPC call of the peer's procedure 1 with a client of its own. Returns
 * the call's result, 0 on success; -1 when no client could be made. */
int AmbaRpcProg_Send_RTMPCmd(const RtmpMsg *msg, uint32_t len, void *reply, uint32_t reply_len);

/* Sends a bare notice (RTMP_CMD_READY or RTMP_CMD_SCAN_DONE). */
int rtmp_send_cmd(int32_t cmd);

#ifdef __cplusplus
}
#endif

#endif /* RTMP_SEND_H */
