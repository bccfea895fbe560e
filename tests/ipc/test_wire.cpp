/*
 * The socket-free record handling: parsing and building records, and serving
 * one call from raw bytes to raw bytes. Records are written byte by byte in the
 * tests, so they check the documented layout and not the code against itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc_test_util.h"
#include "serve.h"
#include "wire.h"

using ipctest::Bytes;
using ipctest::call_record;
using ipctest::get32;
using ipctest::proc_own_buffer;
using ipctest::proc_zeros;
using ipctest::reply_record;

namespace {

Bytes filled(size_t n, uint8_t v) {
    return Bytes(n, v);
}

/* -------- parse_call -------- */

struct CallCase {
    const char *name;
    Bytes rec;
    // What parse_call must return: 0 for an accepted record, 2 for a refused one.
    int32_t status;
    // Expected fields of the view. They are all 0 for a refused record, so nothing read from a bad
    // header may show through.
    uint32_t proc, capacity, len;
};

// A record passes only if it holds the full 20-byte header, the right magic, a length field equal
// to the bytes that follow the header, and at most 65536 payload bytes. The length has to match
// exactly: with 5 payload bytes, both 4 and 6 are refused.
TEST(WireParseCall, EdgeCases) {
    const Bytes payload = {1, 2, 3, 4, 5};
    // Without a payload the record is just its 20-byte header, so dropping one byte gives the
    // longest record that is still too short.
    Bytes header19 = call_record(1, 64, {});
    header19.pop_back();
    const std::vector<CallCase> cases = {
        {"well formed", call_record(7, 64, payload), 0, 7, 64, 5},
        {"no payload", call_record(1, 0, {}), 0, 1, 0, 0},
        {"largest payload", call_record(1, 64, filled(65536, 9)), 0, 1, 64, 65536},
        {"empty record", {}, 2, 0, 0, 0},
        {"one byte", {0x41}, 2, 0, 0, 0},
        {"19 bytes", header19, 2, 0, 0, 0},
        {"wrong magic", call_record(1, 64, payload, 5, 0x41495043), 2, 0, 0, 0},
        {"length field above the bytes", call_record(1, 64, payload, 6), 2, 0, 0, 0},
        {"length field below the bytes", call_record(1, 64, payload, 4), 2, 0, 0, 0},
        {"length field huge", call_record(1, 64, payload, 0xffffffff), 2, 0, 0, 0},
        {"oversize payload 65537", call_record(1, 64, filled(65537, 9)), 2, 0, 0, 0},
    };
    for (const CallCase &c : cases) {
        SCOPED_TRACE(c.name);
        ambaipc::CallView v;
        // A stale value that no case expects, so the check on proc below fails if parse_call
        // leaves the field untouched, on a refusal as well.
        v.proc = 99;
        EXPECT_EQ(ambaipc::parse_call(c.rec.data(), c.rec.size(), &v), c.status);
        EXPECT_EQ(v.proc, c.proc);
        EXPECT_EQ(v.capacity, c.capacity);
        EXPECT_EQ(v.len, c.len);
        // The view points into the caller's record instead of holding a copy, so the record has to
        // outlive it. The payload starts at 20, after five 4-byte words: magic, procedure,
        // capacity, length and call number.
        if (c.status == 0)
            EXPECT_EQ(v.data, c.rec.data() + 20);
        else
            EXPECT_EQ(v.data, nullptr);
    }
    ambaipc::CallView v;
    EXPECT_EQ(ambaipc::parse_call(nullptr, 0, &v), 2);
}

/* -------- parse_reply -------- */

struct ReplyCase {
    const char *name;
    Bytes rec;
    uint32_t capacity;
    // What parse_reply returns: 0 if the record is usable, -1 if not. It is separate from the
    // status the record carries, so a reply with status -5 still parses with result 0.
    int result;
    int32_t status;
    uint32_t len;
};

// Besides the header checks, a reply must fit the capacity its caller gave: 10 bytes pass with
// capacity 10 and fail with 9. The 65536-byte limit holds on its own, which the last two cases
// show by passing the largest possible capacity.
TEST(WireParseReply, EdgeCases) {
    const Bytes p10 = filled(10, 7);
    const std::vector<ReplyCase> cases = {
        {"ok", reply_record(0, p10, 10), 64, 0, 0, 10},
        {"ok, exactly the capacity", reply_record(0, p10, 10), 10, 0, 0, 10},
        {"status kept", reply_record(3, {}, 0), 64, 0, 3, 0},
        {"negative status kept", reply_record(-5, {}, 0), 0, 0, -5, 0},
        {"capacity 0, no payload", reply_record(0, {}, 0), 0, 0, 0, 0},
        {"longer than the capacity", reply_record(0, p10, 10), 9, -1, 0, 0},
        {"length field above the bytes", reply_record(0, p10, 11), 64, -1, 0, 0},
        {"length field below the bytes", reply_record(0, p10, 9), 64, -1, 0, 0},
        {"wrong magic", reply_record(0, p10, 10, 0), 64, -1, 0, 0},
        {"15 bytes", Bytes(15, 0x41), 64, -1, 0, 0},
        {"empty", {}, 64, -1, 0, 0},
        {"longest", reply_record(0, filled(65536, 1), 65536), 0xffffffff, 0, 0, 65536},
        {"too long", reply_record(0, filled(65537, 1), 65537), 0xffffffff, -1, 0, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ambaipc::ReplyView v;
        EXPECT_EQ(ambaipc::parse_reply(c.rec.data(), c.rec.size(), c.capacity, &v), c.result);
        // In the refused cases both fields are expected to be 0, so a caller can't mistake
        // leftovers of a bad record for an answer.
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.len, c.len);
    }
}

/* -------- pairing a reply with its call -------- */

struct PairCase {
    const char *name;
    Bytes rec;
    uint32_t last; /* the pending call's number */
    // Set once the numbering has passed its 32-bit maximum. From then on a number above `last` may
    // also belong to an earlier call, so 9 is a stray while 5 is pending.
    bool wrapped;
    ambaipc::Pairing want;
};

// An answer carries the pending number and fits the capacity of 64. A stray is a well-formed reply
// to an earlier call, and its size isn't held against this capacity: 100 bytes still make a stray.
// The rest is unpaired, including a record whose number would match but whose magic or length is
// wrong.
TEST(WirePairReply, AnswerStrayOrUnpaired) {
    using ambaipc::Pairing;
    const uint32_t kM = ipctest::kMagic;
    const Bytes p10 = filled(10, 7);
    const std::vector<PairCase> cases = {
        {"the pending call's answer", reply_record(0, p10, 10, kM, 5), 5, false, Pairing::Answer},
        {"a status answers too", reply_record(3, {}, 0, kM, 5), 5, false, Pairing::Answer},
        {"an earlier call's", reply_record(0, p10, 10, kM, 4), 5, false, Pairing::Stray},
        {"the first call's", reply_record(0, p10, 10, kM, 1), 5, false, Pairing::Stray},
        {"an earlier call's, longer than this capacity",
         reply_record(0, filled(100, 1), 100, kM, 4), 5, false, Pairing::Stray},
        {"a call never made", reply_record(0, p10, 10, kM, 6), 5, false, Pairing::Unpaired},
        {"number 0", reply_record(0, p10, 10, kM, 0), 5, false, Pairing::Unpaired},
        {"any earlier number once wrapped", reply_record(0, p10, 10, kM, 9), 5, true,
         Pairing::Stray},
        {"0 even once wrapped", reply_record(0, p10, 10, kM, 0), 5, true, Pairing::Unpaired},
        {"answer longer than the capacity", reply_record(0, filled(65, 1), 65, kM, 5), 5, false,
         Pairing::Unpaired},
        {"answer with a lying length", reply_record(0, p10, 11, kM, 5), 5, false,
         Pairing::Unpaired},
        {"stray with a lying length", reply_record(0, p10, 9, kM, 4), 5, false, Pairing::Unpaired},
        {"wrong magic", reply_record(0, p10, 10, 0, 5), 5, false, Pairing::Unpaired},
        {"old 12-byte header", Bytes{0x41, 0x49, 0x50, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}, 1, false,
         Pairing::Unpaired},
        {"empty", {}, 5, false, Pairing::Unpaired},
    };
    for (const PairCase &c : cases) {
        SCOPED_TRACE(c.name);
        ambaipc::CallNumbers calls;
        // Puts the counter where it would stand after that many calls, without making them.
        calls.last = c.last;
        calls.wrapped = c.wrapped;
        ambaipc::ReplyView v;
        // A stale length that must be gone unless the record turns out to be the answer.
        v.len = 99;
        EXPECT_EQ(ambaipc::pair_reply(c.rec.data(), c.rec.size(), 64, calls, &v), c.want);
        if (c.want == Pairing::Answer) {
            EXPECT_EQ(v.call, c.last);
            EXPECT_EQ(v.data, c.rec.data() + 16);
        } else {
            EXPECT_EQ(v.data, nullptr);
            EXPECT_EQ(v.len, 0u);
        }
        /* With nothing pending, every reply to a numbered call is a stray,
         * judged from its header and its length alone. */
        bool header_ok =
            c.rec.size() >= 16 && get32(c.rec, 0) == kM && get32(c.rec, 8) == c.rec.size() - 16;
        // With no call pending, the latest number counts as answered too, hence `<=`. The 65-byte
        // reply to call 5 shows the difference: pair_reply finds it unpaired because it exceeds
        // 64, yet here it is a stray, since its header is sound and 5 <= 5.
        uint32_t number = c.rec.size() >= 16 ? get32(c.rec, 12) : 0;
        bool want_stray = header_ok && number != 0 && (c.wrapped || number <= c.last);
        // Only the first 16 bytes are handed over, with the full record size passed separately, so
        // the verdict can be reached without having the payload at hand.
        EXPECT_EQ(ambaipc::stray_reply(c.rec.data(), std::min<size_t>(c.rec.size(), 16),
                                       c.rec.size(), calls),
                  want_stray);
    }
}

// Number 0 is never given to a call; replies to records too short to hold a number carry it
// instead. The counter therefore goes from 0xffffffff straight to 1.
TEST(WirePairReply, NumbersSkipZeroWhenTheyWrap) {
    ambaipc::CallNumbers calls;
    EXPECT_EQ(calls.next(), 1u);
    EXPECT_EQ(calls.next(), 2u);
    // The latest call is not earlier than itself, and 3 has not been used yet.
    EXPECT_FALSE(calls.earlier(2));
    EXPECT_TRUE(calls.earlier(1));
    EXPECT_FALSE(calls.earlier(3));
    calls.last = 0xffffffff;
    EXPECT_EQ(calls.next(), 1u);
    EXPECT_TRUE(calls.wrapped);
    // After the wrap `last` is 1, so a plain comparison would call 0xffffffff a future number. The
    // wrapped flag is what makes it count as earlier.
    EXPECT_TRUE(calls.earlier(0xffffffff));
    EXPECT_FALSE(calls.earlier(1));
    EXPECT_FALSE(calls.sent(0));
}

/* -------- builders -------- */

TEST(WireBuild, LayoutIsLittleEndianAndMatchesParsers) {
    // Each multi-byte field gets distinct bytes, so a swapped field or a wrong byte order changes
    // the expected record. Parsing the same buffer afterwards ties the builders to the parsers.
    const Bytes payload = {0xde, 0xad};
    uint8_t buf[64];
    size_t n =
        ambaipc::build_call(buf, sizeof buf, 0x11223344, 0x01020304, 0x0a0b0c0d, payload.data(), 2);
    Bytes got(buf, buf + n);
    EXPECT_EQ(got, (Bytes{0x41, 0x49, 0x50, 0x43, 0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b,
                          0x0a, 0x02, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xde, 0xad}));
    ambaipc::CallView cv;
    ASSERT_EQ(ambaipc::parse_call(buf, n, &cv), 0);
    EXPECT_EQ(cv.call, 0x11223344u);
    EXPECT_EQ(ambaipc::call_number_of(buf, n), 0x11223344u);

    // A negative status travels as two's complement: -2 becomes fe ff ff ff and must come back as
    // -2.
    n = ambaipc::build_reply(buf, sizeof buf, -2, 0x55667788, payload.data(), 2);
    got.assign(buf, buf + n);
    EXPECT_EQ(got, (Bytes{0x41, 0x49, 0x50, 0x43, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00,
                          0x88, 0x77, 0x66, 0x55, 0xde, 0xad}));
    ambaipc::ReplyView v;
    ASSERT_EQ(ambaipc::parse_reply(buf, n, 2, &v), 0);
    EXPECT_EQ(v.status, -2);
    EXPECT_EQ(v.call, 0x55667788u);
    EXPECT_EQ(Bytes(v.data, v.data + v.len), payload);
}

// A builder returns the record's size, or 0 when it builds nothing. In 24 bytes a call has room
// for 20 + 4 and a reply for 16 + 8; one payload byte more is refused.
TEST(WireBuild, RefusesWhatDoesNotFit) {
    std::vector<uint8_t> big(70000);
    uint8_t small[24];
    EXPECT_EQ(ambaipc::build_call(small, sizeof small, 1, 1, 0, big.data(), 5), 0u);
    EXPECT_EQ(ambaipc::build_call(small, sizeof small, 1, 1, 0, big.data(), 4), 24u);
    // A null payload is accepted only together with length 0.
    EXPECT_EQ(ambaipc::build_call(small, sizeof small, 1, 1, 0, nullptr, 1), 0u);
    EXPECT_EQ(ambaipc::build_call(small, 19, 1, 1, 0, nullptr, 0), 0u);
    // The 70000-byte buffer has room for 20 + 65537, so it is the payload limit of 65536 that
    // refuses this one.
    EXPECT_EQ(ambaipc::build_call(big.data(), big.size(), 1, 1, 0, big.data(), 65537), 0u);
    EXPECT_EQ(ambaipc::build_reply(small, sizeof small, 0, 1, big.data(), 9), 0u);
    EXPECT_EQ(ambaipc::build_reply(small, sizeof small, 0, 1, big.data(), 8), 24u);
    EXPECT_EQ(ambaipc::build_reply(small, 15, 0, 1, nullptr, 0), 0u);
    EXPECT_EQ(ambaipc::build_reply(big.data(), big.size(), 0, 1, big.data(), 65537), 0u);
    EXPECT_EQ(ambaipc::status_reply(3, 1, small, 15), 0u);
    EXPECT_EQ(ambaipc::status_reply(3, 1, small, 16), 16u);
}

/* -------- serve_call -------- */

/* Replies with the first N bytes of its request buffer, N being the request's
 * first word; the descriptor says N even when that is more than fits. */
void proc_echo(const void *req, ambaipc_reply_t *r) {
    uint32_t n;
    std::memcpy(&n, req, sizeof n);
    // The copy is capped so that it stays inside the request buffer, while the length below is
    // reported uncapped. A first word of 65537 thus copies 65536 bytes and claims one more, which
    // serve_call must answer with status 2.
    std::memcpy(r->addr, req, std::min<uint32_t>(n, uint32_t(ambaipc::kRequestBufferSize)));
    r->len = n;
}

/* Scribbles over both buffers and replies nothing. */
void proc_scribble(const void *req, ambaipc_reply_t *r) {
    // Writes through the const pointer on purpose: the request buffer is used again by the next
    // call, and whatever is left here must not reach it.
    std::memset(const_cast<void *>(req), 0xff, ambaipc::kRequestBufferSize);
    std::memset(r->addr, 0xff, ambaipc::kReplyBufferSize);
    r->len = 0;
}

// -1 means that proc_flags has not run, which tells a skipped call apart from a cleared
// descriptor.
int g_flags_seen = -1;
void proc_flags(const void *, ambaipc_reply_t *r) {
    // Combined with OR, so a single nonzero field is enough to make the result nonzero.
    g_flags_seen = int(r->flag0 | r->flag1 | r->len);
}

class ServeCall : public ::testing::Test {
  protected:
    // Passes one raw record through serve_call and returns just the bytes it produced. Buffers are
    // shared by all calls within a test, so an earlier call can affect a later one if serve_call
    // doesn't clear them.
    Bytes serve(const Bytes &rec) {
        size_t n = ambaipc::serve_call(info_, rec.data(), rec.size(), bufs_.get(), out_.data(),
                                       out_.size());
        return Bytes(out_.begin(), out_.begin() + long(n));
    }
    static Bytes word(uint32_t v) {
        Bytes b;
        ipctest::put32(b, v);
        return b;
    }

    // Procedures are numbered from one: call 1 reaches table_[0], call 3 the null entry, and call
    // 7 lies past the end.
    RtmpSvcProc table_[6] = {{proc_echo, 0},       {proc_scribble, 0}, {nullptr, 0},
                             {proc_own_buffer, 0}, {proc_zeros, 0},    {proc_flags, 0}};
    RtmpSvcProgInfo info_{6, table_};
    std::unique_ptr<ambaipc::ServeBuffers> bufs_ = std::make_unique<ambaipc::ServeBuffers>();
    std::vector<uint8_t> out_ = std::vector<uint8_t>(ambaipc::kMaxReplyRecord);
};

struct ServeCase {
    const char *name;
    Bytes call;
    Bytes reply; /* whole expected reply record */
};

// Whole records are compared, header included. Status 1 means there is no such procedure; status 2
// means a malformed record or a bad reply descriptor. The call's number comes back even with
// status 2, as 77 does, provided that the record was long enough to hold one; otherwise it is 0.
TEST_F(ServeCall, AnswersEachCallWithItsStatusAndPayload) {
    // The first word asks for 8 bytes and the request is 4 + 4 bytes long, so the echo returns
    // exactly the request.
    Bytes echo8 = word(8);
    echo8.insert(echo8.end(), {1, 2, 3, 4});
    const Bytes zeros1036(1036, 0);
    const uint32_t kM = ipctest::kMagic;
    const std::vector<ServeCase> cases = {
        {"echo", call_record(1, 64, echo8), reply_record(0, echo8, 8)},
        {"reply cut to the capacity", call_record(1, 5, echo8),
         reply_record(0, Bytes(echo8.begin(), echo8.begin() + 5), 5)},
        {"capacity 0", call_record(1, 0, echo8), reply_record(0, {}, 0)},
        {"procedure 0", call_record(0, 64, echo8), reply_record(1, {}, 0)},
        {"null table entry", call_record(3, 64, echo8), reply_record(1, {}, 0)},
        {"past the table", call_record(7, 64, echo8), reply_record(1, {}, 0)},
        {"last word", call_record(0xffffffff, 64, echo8), reply_record(1, {}, 0)},
        {"malformed: short", Bytes{0x41, 0x49, 0x50, 0x43}, reply_record(2, {}, 0, kM, 0)},
        {"malformed: empty", {}, reply_record(2, {}, 0, kM, 0)},
        {"malformed: number echoed", call_record(1, 64, echo8, 9, kM, 77),
         reply_record(2, {}, 0, kM, 77)},
        {"number echoed", call_record(1, 64, echo8, 8, kM, 0xfffffffe),
         reply_record(0, echo8, 8, kM, 0xfffffffe)},
        {"malformed: wrong magic", call_record(1, 64, echo8, 8, 0), reply_record(2, {}, 0)},
        {"malformed: length mismatch", call_record(1, 64, echo8, 9), reply_record(2, {}, 0)},
        {"malformed: oversize", call_record(1, 64, filled(65537, 0)), reply_record(2, {}, 0)},
        {"descriptor longer than the buffer", call_record(1, 0xffffffff, word(65537)),
         reply_record(2, {}, 0)},
        {"descriptor pointed elsewhere", call_record(4, 64, {}), reply_record(2, {}, 0)},
        {"reply buffer comes zeroed", call_record(5, 1036, {}), reply_record(0, zeros1036, 1036)},
    };
    for (const ServeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.call), c.reply);
    }
}

TEST_F(ServeCall, ShortRequestReadsAsZerosAfterAScribble) {
    // Has to come first: it leaves 0xff in both buffers, which would show up below if the tail of
    // the request buffer were not cleared.
    serve(call_record(2, 64, {}));
    // The request is 5 bytes long but asks for 4096 back, so the other 4091 bytes of the reply
    // show what the procedure finds behind a short request.
    Bytes req = word(4096);
    req.push_back(0x5a);
    Bytes reply = serve(call_record(1, 4096, req));
    ASSERT_EQ(reply.size(), 16u + 4096u);
    Bytes want = req;
    want.resize(4096, 0);
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), want);

    /* An empty request: even its first word reads as zero. */
    EXPECT_EQ(serve(call_record(1, 64, {})), reply_record(0, {}, 0));
}

// Request, reply and capacity are all exactly 65536 bytes, the most that each side's payload may
// hold.
TEST_F(ServeCall, LargestRequestAndReply) {
    Bytes req = word(65536);
    req.resize(65536, 0x33);
    Bytes reply = serve(call_record(1, 65536, req));
    EXPECT_EQ(reply, reply_record(0, req, 65536));
}

TEST_F(ServeCall, DescriptorStartsClearedAndRefusesASmallOutput) {
    g_flags_seen = -1;
    serve(call_record(6, 64, {}));
    EXPECT_EQ(g_flags_seen, 0);
    // The answer would take only 16 + 4 = 20 bytes, yet 100 are refused: the output has to meet a
    // fixed minimum, whatever the size of this reply.
    uint8_t small[100];
    Bytes rec = call_record(1, 64, word(4));
    EXPECT_EQ(ambaipc::serve_call(info_, rec.data(), rec.size(), bufs_.get(), small, sizeof small),
              0u);
}

TEST_F(ServeCall, EmptyTable) {
    // With a count of 0 even procedure 1 is past the end, so the call must get status 1 without
    // the null table being read.
    RtmpSvcProgInfo none{0, nullptr};
    Bytes rec = call_record(1, 64, {});
    size_t n =
        ambaipc::serve_call(none, rec.data(), rec.size(), bufs_.get(), out_.data(), out_.size());
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + long(n)), reply_record(1, {}, 0));
}

} // namespace
