/*
 * Converts between raw record bytes and the call and reply views, checking every length before a
 * payload pointer is handed out. On the serving side a record passes through parse_call and its
 * answer is written by build_reply. On the calling side pair_reply runs parse_reply first, then
 * uses the caller's CallNumbers to decide which call the reply belongs to. Views borrow the
 * record's memory, so they hold only while that buffer is unchanged.
 */
#include "wire.h"

#include <cstring>

namespace ambaipc {

int32_t parse_call(const uint8_t *rec, size_t n, CallView *view) {
    *view = CallView();
    if (rec == nullptr || n < kCallHeaderSize || n > kMaxCallRecord)
        return kStatusMalformed;
    if (get_u32(rec) != kMagic)
        return kStatusMalformed;
    uint32_t len = get_u32(rec + 12);
    // The size check above keeps this subtraction from wrapping. A 24-byte record must state a
    // length of exactly 4; 3 or 5 is malformed.
    if (len > kMaxRequest || size_t(len) != n - kCallHeaderSize)
        return kStatusMalformed;
    view->call = get_u32(rec + kCallNumberAt);
    view->proc = get_u32(rec + 4);
    view->capacity = get_u32(rec + 8);
    view->data = rec + kCallHeaderSize;
    view->len = len;
    return kStatusOk;
}

int parse_reply(const uint8_t *rec, size_t n, uint32_t capacity, ReplyView *view) {
    *view = ReplyView();
    if (rec == nullptr || n < kReplyHeaderSize || n > kMaxReplyRecord)
        return -1;
    if (get_u32(rec) != kMagic)
        return -1;
    uint32_t len = get_u32(rec + 8);
    if (len > kMaxReply || len > capacity || size_t(len) != n - kReplyHeaderSize)
        return -1;
    view->status = int32_t(get_u32(rec + 4));
    view->call = get_u32(rec + kReplyNumberAt);
    view->data = rec + kReplyHeaderSize;
    view->len = len;
    return 0;
}

uint32_t call_number_of(const uint8_t *rec, size_t n) {
    return rec != nullptr && n >= kCallNumberAt + 4 ? get_u32(rec + kCallNumberAt) : 0;
}

Pairing pair_reply(const uint8_t *rec, size_t n, uint32_t capacity, const CallNumbers &calls,
                   ReplyView *view) {
    /* The header first, whatever the capacity: a stray reply answered a
     * call with a capacity of its own. */
    if (parse_reply(rec, n, kMaxReply, view) != 0)
        return Pairing::Unpaired;
    // Before any call is numbered, last is 0, and without the first test a reply numbered 0 would
    // pass as an answer. With last 5 and no wrap, number 3 is a stray and 6 is unpaired; number 5
    // with too long a payload falls through to unpaired.
    if (calls.last != 0 && view->call == calls.last) {
        if (view->len <= capacity)
            return Pairing::Answer;
    } else if (calls.earlier(view->call)) {
        *view = ReplyView();
        return Pairing::Stray;
    }
    *view = ReplyView();
    return Pairing::Unpaired;
}

bool stray_reply(const uint8_t *hdr, size_t got, size_t record_len, const CallNumbers &calls) {
    if (hdr == nullptr || got < kReplyHeaderSize || record_len < kReplyHeaderSize ||
        record_len > kMaxReplyRecord || get_u32(hdr) != kMagic)
        return false;
    // The length is compared with the whole record's size, not with got, because the payload may
    // not be in hdr.
    return size_t(get_u32(hdr + 8)) == record_len - kReplyHeaderSize &&
           calls.sent(get_u32(hdr + kReplyNumberAt));
}

void write_call_header(uint8_t *hdr, uint32_t call, uint32_t proc, uint32_t capacity,
                       uint32_t len) {
    put_u32(hdr, kMagic);
    put_u32(hdr + 4, proc);
    put_u32(hdr + 8, capacity);
    put_u32(hdr + 12, len);
    put_u32(hdr + kCallNumberAt, call);
}

size_t build_call(uint8_t *buf, size_t cap, uint32_t call, uint32_t proc, uint32_t capacity,
                  const void *data, uint32_t len) {
    // Testing len against the limit first keeps the header-plus-length sum small enough never to
    // overflow.
    if (len > kMaxRequest || (data == nullptr && len > 0) || buf == nullptr ||
        cap < kCallHeaderSize + len)
        return 0;
    write_call_header(buf, call, proc, capacity, len);
    if (len > 0)
        std::memcpy(buf + kCallHeaderSize, data, len);
    return kCallHeaderSize + len;
}

size_t build_reply(uint8_t *buf, size_t cap, int32_t status, uint32_t call, const void *data,
                   uint32_t len) {
    if (len > kMaxReply || (data == nullptr && len > 0) || buf == nullptr ||
        cap < kReplyHeaderSize + len)
        return 0;
    put_u32(buf, kMagic);
    put_u32(buf + 4, uint32_t(status));
    put_u32(buf + 8, len);
    put_u32(buf + kReplyNumberAt, call);
    // The payload may overlap its destination, but the header is already written, so data must not
    // start within buf's first 16 bytes.
    if (len > 0)
        std::memmove(buf + kReplyHeaderSize, data, len);
    return kReplyHeaderSize + len;
}

} // namespace ambaipc
