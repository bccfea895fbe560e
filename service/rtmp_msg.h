/*
 * The command record exchanged with the real-time side, and the two senders.
 */
#ifndef RTMP_MSG_H
#define RTMP_MSG_H

#include <stdint.h>

#define RTMP_SVC_PROG_ID 0x2000000e  /* this service's program */
#define RTMP_PEER_PROG_ID 0x1000000f /* the real-time side's program */
#define RTMP_PROG_VERS 1
#define RTMP_PEER_PROC 1

#define RTMP_CMD_QUERY_FRAME 1
#define RTMP_CMD_READY 2
#define RTMP_CMD_SCAN 4
#define RTMP_CMD_SCAN_DONE 5

#define RTMP_MSG_TEXT_SIZE 1024
#define RTMP_MSG_SIZE 1036

#define RTMP_SEND_REPLY_SIZE 64
#define RTMP_SEND_TIMEOUT 50000

/* 1036 bytes as they travel: little-endian words, then the NUL-terminated
 * text. Both processors are little-endian, so the record is sent as it lies
 * in memory. */
typedef struct RtmpMsg {
    uint32_t reserved;
    int32_t cmd;
    int32_t param;
    char msg[RTMP_MSG_TEXT_SIZE];
} RtmpMsg;

#ifdef __cplusplus
static_assert(sizeof(RtmpMsg) == RTMP_MSG_SIZE, "RtmpMsg must be 1036 bytes");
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

#endif /* RTMP_MSG_H */
