/*
 * The stand-in server's handling of one incoming call record, from the raw
 * bytes a peer sent to the raw reply record, through serve_call (the very
 * function the serving thread runs) with a small procedure table.
 *
 * Input: one flag byte, then the call record.
 *   bit 0  make the magic and the length field right, so the fuzzer spends
 *          its time in the procedures as well as in the parser;
 *   bit 1  serve a program whose table pointer is null;
 *   bit 2  offer a reply buffer one byte short of the longest reply record.
 *
 * Invariants: the reply is a well-formed record whose length field matches
 * its size, its status is 0..3, it echoes the call's number (when the record
 * is long enough to hold one, well-formed or not), its payload is at most the
 * call's reply capacity; a malformed call gets status 2 and runs no procedure; procedure
 * 0, one past the table or a null entry gets status 1 and runs none; a
 * procedure sees the request followed by zeros up to at least 4096 bytes and
 * a zeroed reply buffer, and its reply comes back as min(length, capacity)
 * of its bytes, or status 2 when its descriptor is bad.
 */
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "serve.h"
#include "wire.h"

using namespace ambaipc;

namespace {

constexpr size_t kSeen = 4096; /* what every procedure is promised, at least */

struct Observed {
    int runs = 0;
    uint32_t chosen = 0; /* reply length the procedure put in its descriptor */
};
Observed g_obs;

const uint8_t *g_payload; /* the call's payload as sent */
uint32_t g_payload_len;

ServeBuffers g_bufs;
uint8_t g_out[kMaxReplyRecord];
uint8_t g_rebuilt[kMaxCallRecord];
uint8_t g_elsewhere[64];

uint8_t pattern(size_t i) {
    return uint8_t(i * 31 + 7);
}

/* Checks what it was handed, then answers with a length taken from the first
 * word of its request: anything from 0 to far past the buffer. */
void proc_reply(const void *req, ambaipc_reply_t *reply) {
    g_obs.runs++;
    const uint8_t *rq = static_cast<const uint8_t *>(req);
    /* A full record and more must be readable: the payload, then zeros up to
     * the promised size (reading them is what would trip the sanitizer). */
    FUZZ_CHECK(g_payload_len == 0 || std::memcmp(rq, g_payload, g_payload_len) == 0);
    for (size_t i = g_payload_len; i < kSeen; i++)
        FUZZ_CHECK(rq[i] == 0);

    FUZZ_CHECK(reply->len == 0 && reply->flag0 == 0 && reply->flag1 == 0);
    uint8_t *out = static_cast<uint8_t *>(reply->addr);
    for (size_t i = 0; i < kSeen; i++)
        FUZZ_CHECK(out[i] == 0);

    uint32_t chosen = fuzz_get_u32(rq);
    size_t fill = chosen < kReplyBufferSize ? chosen : kReplyBufferSize;
    for (size_t i = 0; i < fill; i++)
        out[i] = pattern(i);
    reply->len = chosen;
    g_obs.chosen = chosen;
}

/* Points its descriptor at memory the server does not own. */
void proc_moves_buffer(const void *, ambaipc_reply_t *reply) {
    g_obs.runs++;
    reply->addr = g_elsewhere;
    reply->len = sizeof g_elsewhere;
}

RtmpSvcProc g_table[3] = {{proc_reply, 0}, {nullptr, 0}, {proc_moves_buffer, 0}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const size_t n = size - 1;

    /* Exactly n bytes on the heap, so any read past the record is caught. */
    uint8_t *rec = static_cast<uint8_t *>(std::malloc(n));
    if (n > 0)
        std::memcpy(rec, data + 1, n);
    if ((flags & 1) && n >= kCallHeaderSize) {
        fuzz_put_u32(rec, kMagic);
        fuzz_put_u32(rec + 12, uint32_t(n - kCallHeaderSize));
    }

    /* What the record is, judged here independently of parse_call. */
    const bool well_formed = n >= kCallHeaderSize && n - kCallHeaderSize <= kMaxRequest &&
                             fuzz_get_u32(rec) == kMagic &&
                             fuzz_get_u32(rec + 12) == n - kCallHeaderSize;
    const uint32_t proc = well_formed ? fuzz_get_u32(rec + 4) : 0;
    const uint32_t capacity = well_formed ? fuzz_get_u32(rec + 8) : 0;
    g_payload = rec + kCallHeaderSize;
    g_payload_len = well_formed ? uint32_t(n - kCallHeaderSize) : 0;

    RtmpSvcProgInfo info;
    info.proc_num = 3;
    info.proc_table = (flags & 2) ? nullptr : g_table;
    const size_t out_cap = (flags & 4) ? sizeof g_out - 1 : sizeof g_out;

    g_obs = Observed();
    size_t r = serve_call(info, rec, n, &g_bufs, g_out, out_cap);

    if (out_cap < kMaxReplyRecord) {
        FUZZ_CHECK(r == 0 && g_obs.runs == 0);
        std::free(rec);
        return 0;
    }

    /* The reply record, judged independently of parse_reply first. */
    FUZZ_CHECK(r >= kReplyHeaderSize && r <= kMaxReplyRecord);
    FUZZ_CHECK(fuzz_get_u32(g_out) == kMagic);
    const int32_t status = int32_t(fuzz_get_u32(g_out + 4));
    const uint32_t len = fuzz_get_u32(g_out + 8);
    FUZZ_CHECK(len == r - kReplyHeaderSize);
    FUZZ_CHECK(status >= 0 && status <= 3);
    FUZZ_CHECK(len <= capacity);
    ReplyView view;
    FUZZ_CHECK(parse_reply(g_out, r, capacity, &view) == 0);
    FUZZ_CHECK(view.status == status && view.len == len);
    /* Every answer echoes the call's number, when the record holds one. */
    const uint32_t number = n >= kCallHeaderSize ? fuzz_get_u32(rec + 16) : 0;
    FUZZ_CHECK(view.call == number);

    if (well_formed) {
        /* The client's writer produces exactly this record from its parts. */
        CallView call;
        FUZZ_CHECK(parse_call(rec, n, &call) == kStatusOk);
        FUZZ_CHECK(call.proc == proc && call.capacity == capacity && call.len == g_payload_len &&
                   call.call == number);
        FUZZ_CHECK(build_call(g_rebuilt, sizeof g_rebuilt, number, proc, capacity, call.data,
                              call.len) == n);
        FUZZ_CHECK(std::memcmp(g_rebuilt, rec, n) == 0);
    }

    if (!well_formed) {
        FUZZ_CHECK(status == kStatusMalformed && len == 0 && g_obs.runs == 0);
    } else if (proc == 0 || proc > 3 || info.proc_table == nullptr || proc == 2) {
        FUZZ_CHECK(status == kStatusNoProc && len == 0 && g_obs.runs == 0);
    } else if (proc == 3) {
        FUZZ_CHECK(status == kStatusMalformed && len == 0 && g_obs.runs == 1);
    } else {
        FUZZ_CHECK(g_obs.runs == 1);
        if (g_obs.chosen > kReplyBufferSize) {
            FUZZ_CHECK(status == kStatusMalformed && len == 0);
        } else {
            const uint32_t want = g_obs.chosen < capacity ? g_obs.chosen : capacity;
            FUZZ_CHECK(status == kStatusOk && len == want);
            for (uint32_t i = 0; i < len; i++)
                FUZZ_CHECK(g_out[kReplyHeaderSize + i] == pattern(i));
        }
    }
    std::free(rec);
    return 0;
}
