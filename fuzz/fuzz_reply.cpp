/*
 * The client's parsing of a reply record, against a reply capacity taken from
 * the input, followed by what the client does with an accepted reply: copy
 * its payload into the caller's buffer of that capacity.
 *
 * Input: u32 reply capacity (little-endian), then the reply record.
 *
 * Invariants: parse_reply accepts exactly the well-formed records (judged here
 * independently: header, magic, length field equal to the bytes that follow,
 * at most the capacity and at most 65536), reads nothing past the record (it
 * sits in a heap block of its exact size) and resets its view on refusal; an
 * accepted payload fits the caller's buffer, and build_reply rebuilds the
 * record byte for byte from the parsed parts.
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
    if (size < 4)
        return 0;
    const uint32_t capacity = fuzz_get_u32(data);
    const size_t n = size - 4;
    uint8_t *rec = static_cast<uint8_t *>(std::malloc(n));
    if (n > 0)
        std::memcpy(rec, data + 4, n);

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

    /* The caller's buffer is exactly `capacity` bytes (no call ever offers
     * more than the longest reply, so a larger capacity is capped there). */
    const size_t out_len = capacity < kMaxReply ? capacity : kMaxReply;
    FUZZ_CHECK(view.len <= out_len);
    uint8_t *out = static_cast<uint8_t *>(std::malloc(out_len));
    if (view.len > 0)
        std::memcpy(out, view.data, view.len);
    FUZZ_CHECK(view.len == 0 || std::memcmp(out, rec + kReplyHeaderSize, view.len) == 0);
    std::free(out);

    FUZZ_CHECK(build_reply(g_rebuilt, sizeof g_rebuilt, view.status, view.data, view.len) == n);
    FUZZ_CHECK(std::memcmp(g_rebuilt, rec, n) == 0);
    std::free(rec);
    return 0;
}
