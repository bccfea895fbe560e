/*
 * The client's handling of a record received while a call is pending: its
 * pairing with the call (the answer, a stray reply to an earlier call, or
 * something that cannot be paired), the parsing of the answer against the
 * call's reply capacity, and the copy of its payload into the caller's
 * buffer of that capacity.
 *
 * Input: u32 reply capacity, u32 number of the pending call (little-endian),
 * one flag byte (bit 0: the connection's numbers have wrapped), then the
 * record.
 *
 * Invariants: parse_reply accepts exactly the well-formed records (judged here
 * independently: header, magic, length field equal to the bytes that follow,
 * at most the capacity and at most 65536), reads nothing past the record (it
 * sits in a heap block of its exact size) and resets its view on refusal;
 * pair_reply calls a record the answer exactly when it is well-formed and
 * echoes the pending call's number, a stray exactly when its header is
 * well-formed and names an earlier call, and resets its view unless it is the
 * answer; stray_reply, on the header alone, agrees with both; an accepted
 * payload fits the caller's buffer, and build_reply rebuilds the record byte
 * for byte from the parsed parts.
 */
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "wire.h"

using namespace ambaipc;

namespace {
uint8_t g_rebuilt[kMaxReplyRecord];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9)
        return 0;
    const uint32_t capacity = fuzz_get_u32(data);
    CallNumbers calls;
    calls.last = fuzz_get_u32(data + 4);
    calls.wrapped = (data[8] & 1) != 0;
    const size_t n = size - 9;
    uint8_t *rec = static_cast<uint8_t *>(std::malloc(n));
    if (n > 0)
        std::memcpy(rec, data + 9, n);

    /* Pairing, judged independently: the header and its length first. */
    const bool header_ok = n >= kReplyHeaderSize && fuzz_get_u32(rec) == kMagic &&
                           fuzz_get_u32(rec + 8) == n - kReplyHeaderSize &&
                           n - kReplyHeaderSize <= kMaxReply;
    const uint32_t number = n >= kReplyHeaderSize ? fuzz_get_u32(rec + 12) : 0;
    const bool sent = number != 0 && (calls.wrapped || number <= calls.last);
    const bool answer =
        header_ok && calls.last != 0 && number == calls.last && n - kReplyHeaderSize <= capacity;
    const bool stray = header_ok && sent && number != calls.last;
    ReplyView paired;
    paired.len = 777;
    const Pairing pairing = pair_reply(rec, n, capacity, calls, &paired);
    FUZZ_CHECK((pairing == Pairing::Answer) == answer);
    FUZZ_CHECK((pairing == Pairing::Stray) == stray);
    if (pairing == Pairing::Answer)
        FUZZ_CHECK(paired.call == number && paired.data == rec + kReplyHeaderSize &&
                   paired.len == n - kReplyHeaderSize);
    else
        FUZZ_CHECK(paired.data == nullptr && paired.len == 0 && paired.call == 0);
    /* The header alone, the rest of the record left unread. */
    const size_t got = n < kReplyHeaderSize ? n : kReplyHeaderSize;
    FUZZ_CHECK(stray_reply(n > 0 ? rec : nullptr, got, n, calls) == (header_ok && sent));

    const bool well_formed = n >= kReplyHeaderSize && fuzz_get_u32(rec) == kMagic &&
                             fuzz_get_u32(rec + 8) == n - kReplyHeaderSize &&
                             n - kReplyHeaderSize <= kMaxReply && n - kReplyHeaderSize <= capacity;

    ReplyView view;
    view.status = 99;
    view.len = 12345;
    int r = parse_reply(rec, n, capacity, &view);
    FUZZ_CHECK((r == 0) == well_formed);
    if (r != 0) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(view.status == 0 && view.data == nullptr && view.len == 0);
        std::free(rec);
        return 0;
    }

    FUZZ_CHECK(view.data == rec + kReplyHeaderSize);
    FUZZ_CHECK(view.len == n - kReplyHeaderSize);
    FUZZ_CHECK(view.status == int32_t(fuzz_get_u32(rec + 4)));
    FUZZ_CHECK(view.call == number);

    /* The caller's buffer is exactly `capacity` bytes (no call ever offers
     * more than the longest reply, so a larger capacity is capped there). */
    const size_t out_len = capacity < kMaxReply ? capacity : kMaxReply;
    FUZZ_CHECK(view.len <= out_len);
    uint8_t *out = static_cast<uint8_t *>(std::malloc(out_len));
    if (view.len > 0)
        std::memcpy(out, view.data, view.len);
    FUZZ_CHECK(view.len == 0 || std::memcmp(out, rec + kReplyHeaderSize, view.len) == 0);
    std::free(out);

    FUZZ_CHECK(
        build_reply(g_rebuilt, sizeof g_rebuilt, view.status, view.call, view.data, view.len) == n);
    FUZZ_CHECK(std::memcmp(g_rebuilt, rec, n) == 0);
    std::free(rec);
    return 0;
}
