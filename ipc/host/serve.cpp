#include "serve.h"

#include <algorithm>
#include <cstring>

namespace ambaipc {

size_t status_reply(int32_t status, uint32_t call, uint8_t *out, size_t out_cap) {
    return build_reply(out, out_cap, status, call, nullptr, 0);
}

size_t serve_call(const RtmpSvcProgInfo &info, const uint8_t *rec, size_t n, ServeBuffers *bufs,
                  uint8_t *out, size_t out_cap) {
    if (out == nullptr || bufs == nullptr || out_cap < kMaxReplyRecord)
        return 0;

    /* Every answer echoes the call's number, a malformed call's too when its
     * record holds one, so that its client can pair it. */
    const uint32_t number = call_number_of(rec, n);
    CallView call;
    if (parse_call(rec, n, &call) != kStatusOk)
        return status_reply(kStatusMalformed, number, out, out_cap);

    if (call.proc == 0 || call.proc > info.proc_num || info.proc_table == nullptr)
        return status_reply(kStatusNoProc, number, out, out_cap);
    ambaipc_proc_t proc = info.proc_table[call.proc - 1].proc;
    if (proc == nullptr)
        return status_reply(kStatusNoProc, number, out, out_cap);

    /* Whole buffers are cleared on every call: a procedure must never see a
     * previous caller's bytes, whichever of them it reads or writes. Clearing
     * only up to the longest request and reply seen would not do: a procedure
     * may write anywhere in either buffer, and finding out where it wrote
     * means reading both buffers, which costs as much as clearing them. */
    if (call.len > 0)
        std::memcpy(bufs->request, call.data, call.len);
    std::memset(bufs->request + call.len, 0, kRequestBufferSize - call.len);
    std::memset(bufs->reply, 0, kReplyBufferSize);

    ambaipc_reply_t desc;
    desc.len = 0;
    desc.addr = bufs->reply;
    desc.flag0 = 0;
    desc.flag1 = 0;
    proc(bufs->request, &desc);

    /* The procedure fills the buffer it was given; anything else in the
     * descriptor would make us copy memory we know nothing about. */
    if (desc.addr != bufs->reply || desc.len > kReplyBufferSize)
        return status_reply(kStatusMalformed, number, out, out_cap);

    uint32_t len = std::min(desc.len, call.capacity);
    return build_reply(out, out_cap, kStatusOk, number, bufs->reply, len);
}

} // namespace ambaipc
