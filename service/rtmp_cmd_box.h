/*
 * The command mailbox between the RPC library's thread and the main thread,
 * the service procedure that fills it and the command loop that empties it.
 */
#ifndef RTMP_CMD_BOX_H
#define RTMP_CMD_BOX_H

#include <atomic>
#include <cstdint>

#include "ambaipc.h"

#define RTMP_POLL_PERIOD_US 500000

/* Lock-free: the procedure stores cmd, then param, then increments count
 * with release ordering; the loop reads count with acquire ordering before
 * it reads cmd and param, so a changed count always comes with its request. */
struct RtmpCmdBox {
    std::atomic<uint32_t> count;
    std::atomic<int32_t> cmd;
    std::atomic<int32_t> param;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the mailbox must be lock-free");

extern RtmpCmdBox rtmp_cmd_box;

/* Stores 0 into all three fields. */
void rtmp_cmd_box_clear(void);

/* The service procedure: posts scan requests, answers every command with
 * 1036 zero bytes at once. Runs on the RPC library's thread. */
extern "C" void AmbaRpcProg_LU_RTMPCmd(const void *req, ambaipc_reply_t *reply);

/* One look at the mailbox: when count differs from *last_seen, logs the
 * request, runs one scan pass for all the requests counted since the last
 * look (with the latest parameter) and sends one completion notice. Returns
 * 1 when it ran a pass, 0 otherwise. */
int rtmp_cmd_poll(uint32_t *last_seen);

#endif /* RTMP_CMD_BOX_H */
