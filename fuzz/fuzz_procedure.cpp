/*
 * The service procedure on arbitrary request bytes, called the way the RPC
 * library calls it: the request copied into a 4096-byte zero-filled buffer,
 * a 4096-byte reply buffer in the descriptor.
 *
 * Input: the mailbox's starting count, cmd and param (three little-endian
 * words, so the wrap of count is reached too), then the request bytes.
 *
 * Invariants: the reply is exactly 1036 zero bytes (descriptor length 1036,
 * both further words 0, the buffer untouched beyond); the mailbox changes only
 * for command 4, and then count advances by one (wrapping) and cmd and param
 * become 4 and the request's param.
 */
#include <cstring>

#include "fuzz_check.h"
#include "rtmp_cmd_box.h"
#include "rtmp_msg.h"

namespace {
constexpr size_t kBuffer = 4096;
alignas(16) uint8_t g_request[kBuffer];
alignas(16) uint8_t g_reply[kBuffer];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 12)
        return 0;
    const uint32_t count0 = fuzz_get_u32(data);
    const int32_t cmd0 = int32_t(fuzz_get_u32(data + 4));
    const int32_t param0 = int32_t(fuzz_get_u32(data + 8));
    data += 12;
    size -= 12;

    std::memset(g_request, 0, sizeof g_request);
    std::memcpy(g_request, data, size < kBuffer ? size : kBuffer);
    const int32_t req_cmd = int32_t(fuzz_get_u32(g_request + 4));
    const int32_t req_param = int32_t(fuzz_get_u32(g_request + 8));

    rtmp_cmd_box.count.store(count0);
    rtmp_cmd_box.cmd.store(cmd0);
    rtmp_cmd_box.param.store(param0);

    /* Stale bytes and words where the procedure must write its own. */
    std::memset(g_reply, 0xa5, sizeof g_reply);
    ambaipc_reply_t desc;
    desc.len = 0xdeadbeef;
    desc.addr = g_reply;
    desc.flag0 = 0xdeadbeef;
    desc.flag1 = 0xdeadbeef;

    AmbaRpcProg_LU_RTMPCmd(g_request, &desc);

    FUZZ_CHECK(desc.len == RTMP_MSG_SIZE);
    FUZZ_CHECK(desc.addr == g_reply);
    FUZZ_CHECK(desc.flag0 == 0 && desc.flag1 == 0);
    for (size_t i = 0; i < RTMP_MSG_SIZE; i++)
        FUZZ_CHECK(g_reply[i] == 0);
    for (size_t i = RTMP_MSG_SIZE; i < kBuffer; i++)
        FUZZ_CHECK(g_reply[i] == 0xa5);

    const uint32_t count = rtmp_cmd_box.count.load();
    const int32_t cmd = rtmp_cmd_box.cmd.load();
    const int32_t param = rtmp_cmd_box.param.load();
    if (req_cmd == RTMP_CMD_SCAN) {
        FUZZ_CHECK(count == uint32_t(count0 + 1));
        FUZZ_CHECK(cmd == RTMP_CMD_SCAN && param == req_param);
    } else {
        FUZZ_CHECK(count == count0 && cmd == cmd0 && param == param0);
    }
    return 0;
}
