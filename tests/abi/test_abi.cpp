// The records that cross from this program to the RPC library or to the
// real-time side, checked on the ABI this binary is built for. The vendor's
// library is built for the camera's ABI from its own declarations, so ours
// must lay the records out the same way there: pointer-sized address fields,
// 32-bit words, natural alignment and no packing.
#include "ambaipc.h"
#include "rtmp_msg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kPtr = sizeof(void *);

// The command record travels as it lies in memory, so it has the same 1036
// bytes on every ABI, with no padding.
static_assert(sizeof(RtmpMsg) == 1036, "RtmpMsg size");
static_assert(offsetof(RtmpMsg, reserved) == 0, "RtmpMsg.reserved");
static_assert(offsetof(RtmpMsg, cmd) == 4, "RtmpMsg.cmd");
static_assert(offsetof(RtmpMsg, param) == 8, "RtmpMsg.param");
static_assert(offsetof(RtmpMsg, msg) == 12, "RtmpMsg.msg");
static_assert(alignof(RtmpMsg) == 4, "RtmpMsg alignment");

// The procedure's address sits in a data-pointer-sized field.
static_assert(sizeof(ambaipc_proc_t) == kPtr, "procedure address size");

// Procedure entry: the procedure's address, then a 32-bit word.
static_assert(offsetof(RtmpSvcProc, proc) == 0, "RtmpSvcProc.proc");
static_assert(offsetof(RtmpSvcProc, flag) == kPtr, "RtmpSvcProc.flag");
static_assert(sizeof(RtmpSvcProc) == 2 * kPtr, "RtmpSvcProc size");

// Program info: the procedure count, then the table's address.
static_assert(offsetof(RtmpSvcProgInfo, proc_num) == 0, "RtmpSvcProgInfo.proc_num");
static_assert(offsetof(RtmpSvcProgInfo, proc_table) == kPtr, "RtmpSvcProgInfo.proc_table");
static_assert(sizeof(RtmpSvcProgInfo) == 2 * kPtr, "RtmpSvcProgInfo size");

// Reply descriptor: length, buffer address, two 32-bit words, and no tail
// padding (24 bytes on a 64-bit ABI, 16 on 32-bit ARM).
static_assert(offsetof(ambaipc_reply_t, len) == 0, "reply.len");
static_assert(offsetof(ambaipc_reply_t, addr) == kPtr, "reply.addr");
static_assert(offsetof(ambaipc_reply_t, flag0) == 2 * kPtr, "reply.flag0");
static_assert(offsetof(ambaipc_reply_t, flag1) == 2 * kPtr + 4, "reply.flag1");
static_assert(sizeof(ambaipc_reply_t) == 2 * kPtr + 8, "ambaipc_reply_t size");

// The ABIs the service is built for: 32-bit ARM (ILP32), 64-bit ARM and
// x86-64 (LP64). The data model "yuv_addr:%ld" and the 64-bit mapping offset
// depend on: long is as wide as a pointer (32 bits on the camera's 32-bit
// ARM).
static_assert(kPtr == 4 || kPtr == 8, "an ILP32 or LP64 ABI");
static_assert(sizeof(long) == kPtr, "long as wide as a pointer");

// Both processors are little-endian and the record is sent as it lies in
// memory: the words must come out least significant byte first.
TEST(Abi, RecordWordsAreLittleEndian) {
    RtmpMsg m;
    std::memset(&m, 0, sizeof m);
    m.reserved = 0x11223344u;
    m.cmd = -1;
    m.param = 1080;
    std::memcpy(m.msg, "ab", 3);
    unsigned char b[sizeof m];
    std::memcpy(b, &m, sizeof m);
    const unsigned char head[12] = {0x44, 0x33, 0x22, 0x11, 0xff, 0xff,
                                    0xff, 0xff, 0x38, 0x04, 0x00, 0x00};
    for (size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(b[i], head[i]) << "byte " << i;
    EXPECT_EQ(std::memcmp(b + 12, "ab\0", 3), 0);
}

} // namespace
