/*
 * Records of the host RPC transport, as plain bytes.
 *
 * One call is one SOCK_SEQPACKET record each way, integers little-endian:
 *   call:  u32 magic, u32 procedure, u32 reply capacity, u32 length, u32 call number, payload
 *   reply: u32 magic, i32 status,    u32 length,         u32 call number,             payload
 * The server echoes the call number, so a client pairs every reply with the
 * call it answers: a server that answers a call twice, or late, can never
 * make one call's reply pass for the next one's.
 * These functions only look at and write memory the caller hands them; they
 * touch no socket, allocate nothing and never read past `n`, so the server,
 * the client and the fuzz targets share exactly the same parsing.
 */
#ifndef AMBAIPC_HOST_WIRE_H
#define AMBAIPC_HOST_WIRE_H

#include <cstddef>
#include <cstdint>

namespace ambaipc {

/* Little-endian words, byte by byte, so that the layout is the same on any
 * host and no unaligned access happens whatever address a record sits at. */
inline uint32_t get_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_u32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kMagic = 0x43504941; /* "AIPC" read as little-endian bytes */
constexpr size_t kCallHeaderSize = 20;
constexpr size_t kReplyHeaderSize = 16;
constexpr size_t kCallNumberAt = 16;    /* offset of a call's number */
constexpr size_t kReplyNumberAt = 12;   /* offset of the number a reply echoes */
constexpr uint32_t kMaxRequest = 65536; /* longest call payload */
constexpr uint32_t kMaxReply = 65536;   /* longest reply payload */
constexpr size_t kMaxCallRecord = kCallHeaderSize + kMaxRequest;
constexpr size_t kMaxReplyRecord = kReplyHeaderSize + kMaxReply;

/* Reply statuses. */
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusNoProc = 1;    /* procedure 0 or past the table */
constexpr int32_t kStatusMalformed = 2; /* bad call record, or a bad reply descriptor */
constexpr int32_t kStatusFailed = 3;    /* failed on purpose (fault injection) */

/* A well-formed call, pointing into the record it was parsed from. */
struct CallView {
    uint32_t call = 0; /* the call number, echoed in the reply */
    uint32_t proc = 0;
    uint32_t capacity = 0;
    const uint8_t *data = nullptr;
    uint32_t len = 0;
};

/* A well-formed reply, pointing into the record it was parsed from. */
struct ReplyView {
    int32_t status = 0;
    uint32_t call = 0; /* the number of the call it answers */
    const uint8_t *data = nullptr;
    uint32_t len = 0;
};

/* Parses the `n` bytes of an incoming call record. kStatusOk and *view filled
 * when it is well-formed: at least a header, the magic, a length field equal
 * to the bytes that follow and at most kMaxRequest. kStatusMalformed
 * otherwise, *view reset. `rec` may be null when n is 0. */
int32_t parse_call(const uint8_t *rec, size_t n, CallView *view);

/* Parses a reply record for a call made with reply capacity `capacity`. 0 and
 * *view filled when it is well-formed (header, magic, length field equal to the
 * bytes that follow, at most the capacity and at most kMaxReply), whatever its
 * status and call number; -1 otherwise, *view reset. */
int parse_reply(const uint8_t *rec, size_t n, uint32_t capacity, ReplyView *view);

/* The number a server echoes for the call record rec[0..n): the call's
 * number when the record is long enough to hold one, well-formed or not, else
 * 0 (which no client uses). */
uint32_t call_number_of(const uint8_t *rec, size_t n);

/* The numbers a client has given the calls on one connection: 1, 2, 3...,
 * 0 skipped when they wrap. `last` is the pending call's while one is. */
struct CallNumbers {
    uint32_t last = 0;
    bool wrapped = false;

    /* Numbers the next call. */
    uint32_t next() {
        if (++last == 0) {
            last = 1;
            wrapped = true;
        }
        return last;
    }
    /* A number given to a call on the connection, the last one included. */
    bool sent(uint32_t n) const { return n != 0 && (wrapped || n <= last); }
    /* A call made on the connection before the last one. */
    bool earlier(uint32_t n) const { return n != last && sent(n); }
};

/* What a record received while call `calls.last` is pending is. */
enum class Pairing {
    Answer,   /* the well-formed reply to the pending call; *view filled */
    Stray,    /* a well-formed reply to an earlier call: discard it, wait on */
    Unpaired, /* anything else: the connection can no longer be trusted */
};

/* Pairs the reply record rec[0..n) with the pending call, made with reply
 * capacity `capacity`. A stray is judged by its header alone, since the
 * call it answers had a capacity of its own; an answer longer than the
 * pending call's capacity is Unpaired. *view is reset unless Answer. */
Pairing pair_reply(const uint8_t *rec, size_t n, uint32_t capacity, const CallNumbers &calls,
                   ReplyView *view);

/* Whether a record of `record_len` bytes that begins with hdr[0..got) (at
 * least its header: the rest may have been left unread) is a well-formed
 * reply to a call that `calls` has numbered, pending or not: a stray when
 * no call is pending. Reads only hdr[0..got). */
bool stray_reply(const uint8_t *hdr, size_t got, size_t record_len, const CallNumbers &calls);

/* Writes the 20-byte header of a call (the payload follows separately, e.g.
 * from a second iovec). */
void write_call_header(uint8_t *hdr, uint32_t call, uint32_t proc, uint32_t capacity, uint32_t len);

/* Writes a whole call record into buf. Its size, or 0 when len exceeds
 * kMaxRequest, data is null with len > 0, or it does not fit in `cap`. */
size_t build_call(uint8_t *buf, size_t cap, uint32_t call, uint32_t proc, uint32_t capacity,
                  const void *data, uint32_t len);

/* Writes a whole reply record to call number `call` into buf. Its size, or 0
 * when len exceeds kMaxReply, data is null with len > 0, or it does not fit
 * in `cap`. */
size_t build_reply(uint8_t *buf, size_t cap, int32_t status, uint32_t call, const void *data,
                   uint32_t len);

} // namespace ambaipc

#endif /* AMBAIPC_HOST_WIRE_H */
