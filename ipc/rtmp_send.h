/*
 * The senders of records to the real-time side's program.
 */
#ifndef RTMP_SEND_H
#define RTMP_SEND_H

#include <stdint.h>

#include "rtmp_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One RPC call of the real-time side's procedure with a client of its own,
 * waiting `timeout` (the library's unit) for a reply of `reply_len` bytes: the
 * one sequence of every outgoing call (create, call, destroy after a success;
 * after a failure the library has released the client). Returns the call's
 * result, 0 on success; -1 when no client could be made, after the line
 * "ambaipc_clnt_create error." on stdout and with *no_client (when not null)
 * set to 1 to tell that apart from a failed call. */
int rtmp_call_peer(const RtmpMsg *msg, uint32_t len, void *reply, uint32_t reply_len,
                   uint32_t timeout, int *no_client);

/* rtmp_call_peer with the time-out of a result record or notice. */
int AmbaRpcProg_Send_RTMPCmd(const RtmpMsg *msg, uint32_t len, void *reply, uint32_t reply_len);

/* Sends a bare notice (RTMP_CMD_READY or RTMP_CMD_SCAN_DONE). */
int rtmp_send_cmd(int32_t cmd);

#ifdef __cplusplus
}
#endif

#endif /* RTMP_SEND_H */
