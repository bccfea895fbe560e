/*
 * Serving one incoming call: from the raw call record to the raw reply record.
 *
 * No sockets and no allocation: the server loop calls this with buffers it
 * owns, and a fuzz target can call it with any bytes at all.
 */
#ifndef AMBAIPC_HOST_SERVE_H
#define AMBAIPC_HOST_SERVE_H

#include <cstddef>
#include <cstdint>

#include "ambaipc.h"
#include "wire.h"

namespace ambaipc {

/* Sizes of the buffers a procedure sees. A request is copied into a
 * zero-filled buffer this large, so a short or empty request reads as zeros
 * and no procedure can read outside it; the reply buffer bounds what a
 * procedure may put in its descriptor. */
constexpr size_t kRequestBufferSize = kMaxRequest; /* at least 4096 */
constexpr size_t kReplyBufferSize = kMaxReply;     /* at least 4096 */

/* Working memory of serve_call, reused from call to call. */
struct ServeBuffers {
    alignas(16) uint8_t request[kRequestBufferSize];
    alignas(16) uint8_t reply[kReplyBufferSize];
};

/* Serves the call record rec[0..n) for a program whose table is `info`:
 * malformed record -> status 2; procedure 0, past the table or a null entry ->
 * status 1; otherwise the procedure runs on the zero-padded request and a
 * zeroed reply buffer, and the reply carries the first
 * min(descriptor length, reply capacity) bytes of it; a descriptor whose length
 * exceeds the buffer or whose address was changed -> status 2. Every reply
 * echoes the call's number (call_number_of). Writes the reply record into out and returns its size;
 * returns 0 only when out_cap is below kMaxReplyRecord (nothing is served then). */
size_t serve_call(const RtmpSvcProgInfo &info, const uint8_t *rec, size_t n, ServeBuffers *bufs,
                  uint8_t *out, size_t out_cap);

/* The reply record to call number `call` answered with `status` and no
 * payload (the server's answer to injected failures). Its size, 0 when
 * out_cap < kReplyHeaderSize. */
size_t status_reply(int32_t status, uint32_t call, uint8_t *out, size_t out_cap);

} // namespace ambaipc

#endif /* AMBAIPC_HOST_SERVE_H */
