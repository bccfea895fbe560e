/*
 * A service of known timing (measurements.h, stub_service_main): what the
 * completion measurement is tested against. It registers the service's
 * program, announces readiness and runs the command loop's shape, with a
 * pass that is a busy wait of a fixed length instead of a scan, and writes
 * down its own times of every request, so a test can hold each figure of the
 * measurement against what the service really did.
 */
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ambaipc.h"
#include "measurements.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

namespace measure {

namespace {

std::atomic<uint32_t> g_count{0};
std::atomic<int64_t> g_arrival{0};

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void stub_proc(const void *req, ambaipc_reply_t *reply) {
    int32_t cmd;
    std::memcpy(&cmd, static_cast<const uint8_t *>(req) + offsetof(RtmpMsg, cmd), sizeof cmd);
    if (cmd == RTMP_CMD_SCAN) {
        g_arrival.store(now_ns(), std::memory_order_relaxed);
        g_count.fetch_add(1, std::memory_order_release);
    }
    reply->len = RTMP_MSG_SIZE;
    std::memset(reply->addr, 0, RTMP_MSG_SIZE);
    reply->flag0 = 0;
    reply->flag1 = 0;
}

void sleep_until_ns(int64_t t) {
    timespec ts;
    ts.tv_sec = time_t(t / 1000000000);
    ts.tv_nsec = long(t % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

} // namespace

int stub_service_main(double poll_ms, double work_ms, int results, const std::string &stamps) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    FILE *log = std::fopen(stamps.c_str(), "w");
    if (!log)
        return 1;
    std::setvbuf(log, nullptr, _IOLBF, 0);
    std::puts("Rtmp Client Start ......");
    static RtmpSvcProc table[1] = {{stub_proc, 0}};
    static RtmpSvcProgInfo info;
    info.proc_num = 1;
    info.proc_table = table;
    if (ambaipc_svc_register(RTMP_SVC_PROG_ID, RTMP_PROG_VERS, "linux_svc_rtmp", &info, 1) != 0)
        return 1;
    rtmp_send_cmd(RTMP_CMD_READY);

    const int64_t poll = int64_t(poll_ms * 1e6), work = int64_t(work_ms * 1e6);
    uint32_t seen = 0;
    int64_t wake = now_ns();
    for (;;) {
        uint32_t c = g_count.load(std::memory_order_acquire);
        if (c != seen) {
            int64_t look = now_ns();
            std::printf("Rtmp client recieve cmd = %d.\n", RTMP_CMD_SCAN);
            int64_t arrival = g_arrival.load(std::memory_order_relaxed);
            while (now_ns() - look < work) {
            }
            std::printf("zbar_scan_image n = %d, img_h = %d.\n", results, RTMP_YUV_HEIGHT);
            for (int i = 0; i < results; i++) {
                RtmpMsg m;
                std::memset(&m, 0, sizeof m);
                std::snprintf(m.msg, sizeof m.msg, "stub result %d", i);
                uint8_t reply[RTMP_SEND_REPLY_SIZE];
                AmbaRpcProg_Send_RTMPCmd(&m, RTMP_MSG_SIZE, reply, sizeof reply);
            }
            // Written before the notice: once the notice is out, whoever
            // reads the stamps may stop this process at any moment.
            int64_t notice = now_ns();
            std::fprintf(log, "%lld %lld %lld\n", (long long)arrival, (long long)look,
                         (long long)notice);
            rtmp_send_cmd(RTMP_CMD_SCAN_DONE);
            seen = c;
            wake = now_ns();
        }
        wake += poll;
        sleep_until_ns(wake);
    }
}

} // namespace measure
