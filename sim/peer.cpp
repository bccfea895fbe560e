/*
 * The real-time side's RPC program as the simulator plays it, and the sender
 * of commands to the service.
 */
#include "rtsim.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ambaipc.h"
#include "ambaipc_host.h"

namespace rtsim {

namespace {

constexpr uint32_t kSendTimeoutMs = 1000;

/* Where the fields of a record lie as it travels (rtmp_msg.h's layout). */
constexpr size_t kCmdAt = offsetof(RtmpMsg, cmd);
constexpr size_t kParamAt = offsetof(RtmpMsg, param);
constexpr size_t kTextAt = offsetof(RtmpMsg, msg);

/* A 32-bit field of a record as it lies in memory: the service sends its
 * RtmpMsg as it is, so the peer reads and writes the words as this machine
 * lays them out, through the record's own declaration. */
int32_t get_field(const uint8_t *rec, size_t at) {
    int32_t v;
    std::memcpy(&v, rec + at, sizeof v);
    return v;
}

void put_field(uint8_t *rec, size_t at, uint32_t v) {
    std::memcpy(rec + at, &v, sizeof v);
}
const char kPeerName[] = "rtsim_peer";

} // namespace

int32_t Record::cmd() const {
    return get_field(bytes.data(), kCmdAt);
}

int32_t Record::param() const {
    return get_field(bytes.data(), kParamAt);
}

std::string Record::text() const {
    const uint8_t *msg = bytes.data() + kTextAt;
    const size_t cap = RTMP_MSG_TEXT_SIZE;
    const void *nul = std::memchr(msg, 0, cap);
    size_t n = nul ? size_t(static_cast<const uint8_t *>(nul) - msg) : cap;
    return std::string(reinterpret_cast<const char *>(msg), n);
}

struct Peer::Impl {
    PeerConfig cfg;
    bool registered = false;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Record> records;
    Clock::time_point last_call{};
    std::function<void(const Record &)> on_record;
    /* The library keeps pointers to both for as long as the program is
     * registered. */
    RtmpSvcProc table[1]{};
    RtmpSvcProgInfo info{};
};

namespace {

/* The stand-in calls procedures without a user pointer, so the one peer of
 * the process is found here. g_peer_mu is held for the whole of a call so a
 * Peer is never destroyed under a running procedure. */
std::mutex g_peer_mu;
Peer::Impl *g_peer = nullptr;

void answer_zero(ambaipc_reply_t *reply, uint32_t len) {
    std::memset(reply->addr, 0, len);
    reply->len = len;
    reply->flag0 = 0;
    reply->flag1 = 0;
}

void peer_proc(const void *req, ambaipc_reply_t *reply) {
    std::lock_guard<std::mutex> peer_lock(g_peer_mu);
    Peer::Impl *p = g_peer;
    if (!p) {
        answer_zero(reply, RTMP_SEND_REPLY_SIZE);
        return;
    }
    /* The library hands over a zero-filled buffer of at least 4096 bytes, so
     * reading a whole record is safe whatever length arrived. It does not
     * tell the procedure that length (so a Record holds none); every record
     * the service sends is whole. */
    Record rec;
    std::memcpy(rec.bytes.data(), req, RTMP_MSG_SIZE);
    rec.at = Clock::now();

    std::function<void(const Record &)> fn;
    uint32_t yuv_addr;
    int32_t reply_cmd;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        fn = p->on_record;
        yuv_addr = p->cfg.yuv_addr;
        reply_cmd = p->cfg.reply_cmd;
    }

    if (rec.cmd() == RTMP_CMD_QUERY_FRAME) {
        /* The answer is a whole record: the frame address in the first
         * word of its text. */
        answer_zero(reply, RTMP_MSG_SIZE);
        uint8_t *out = static_cast<uint8_t *>(reply->addr);
        put_field(out, kCmdAt, uint32_t(reply_cmd));
        put_field(out, kTextAt, yuv_addr);
    } else {
        answer_zero(reply, RTMP_SEND_REPLY_SIZE);
    }

    if (fn)
        fn(rec);
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->records.push_back(rec);
        p->last_call = Clock::now();
    }
    p->cv.notify_all();
}

/* The library writes a reply after the procedure has returned, and closing
 * the program closes its connections at once. A waiter that saw the record
 * and went straight on to unregister would cut off that reply and the caller
 * would see its call fail, so the last call is given a moment to be
 * answered first. */
int unregister_peer(Peer::Impl *impl) {
    constexpr std::chrono::milliseconds kReplyGrace(100);
    Clock::time_point last;
    {
        std::lock_guard<std::mutex> lk(impl->mu);
        last = impl->last_call;
    }
    std::this_thread::sleep_until(last + kReplyGrace);
    impl->registered = false;
    return ambaipc_host_svc_unregister(RTMP_PEER_PROG_ID, RTMP_PROG_VERS);
}

int register_peer(Peer::Impl *impl) {
    impl->table[0].proc = peer_proc;
    impl->table[0].flag = 0;
    impl->info.proc_num = sizeof impl->table / sizeof impl->table[0];
    impl->info.proc_table = impl->table;
    if (ambaipc_svc_register(RTMP_PEER_PROG_ID, RTMP_PROG_VERS, kPeerName, &impl->info, 1) != 0)
        return -1;
    impl->registered = true;
    return 0;
}

} // namespace

Peer::Peer(const PeerConfig &cfg) : impl_(new Impl) {
    impl_->cfg = cfg;
    {
        std::lock_guard<std::mutex> lk(g_peer_mu);
        if (g_peer) {
            std::fprintf(stderr, "rtsim: only one Peer per process\n");
            return;
        }
        g_peer = impl_;
    }
    if (cfg.do_register)
        register_peer(impl_);
}

Peer::~Peer() {
    if (impl_->registered)
        unregister_peer(impl_);
    {
        std::lock_guard<std::mutex> lk(g_peer_mu);
        if (g_peer == impl_)
            g_peer = nullptr;
    }
    delete impl_;
}

bool Peer::registered() const {
    return impl_->registered;
}

int Peer::unregister() {
    if (!impl_->registered)
        return -1;
    return unregister_peer(impl_);
}

int Peer::reregister() {
    {
        std::lock_guard<std::mutex> lk(g_peer_mu);
        if (g_peer != impl_)
            return -1;
    }
    if (impl_->registered)
        return 0;
    return register_peer(impl_);
}

int Peer::fault(int mode, int count) {
    return ambaipc_host_svc_fault(RTMP_PEER_PROG_ID, RTMP_PROG_VERS, mode, count);
}

void Peer::set_reply_cmd(int32_t cmd) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->cfg.reply_cmd = cmd;
}

void Peer::set_yuv_addr(uint32_t addr) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->cfg.yuv_addr = addr;
}

std::vector<Record> Peer::records() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records;
}

size_t Peer::count() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records.size();
}

bool Peer::wait_for(const std::function<bool(const std::vector<Record> &)> &pred,
                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, scaled(timeout), [&] { return pred(impl_->records); });
}

bool Peer::wait_cmd(int32_t cmd, size_t nth, std::chrono::milliseconds timeout) const {
    return wait_for(
        [cmd, nth](const std::vector<Record> &recs) {
            size_t n = 0;
            for (const Record &r : recs)
                if (r.cmd() == cmd && ++n >= nth)
                    return true;
            return false;
        },
        timeout);
}

void Peer::clear() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->records.clear();
}

void Peer::on_record(std::function<void(const Record &)> fn) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->on_record = std::move(fn);
}

int send_command(int32_t cmd, int32_t param, std::vector<uint8_t> *reply) {
    uint8_t req[RTMP_MSG_SIZE] = {};
    put_field(req, kCmdAt, uint32_t(cmd));
    put_field(req, kParamAt, uint32_t(param));
    std::vector<uint8_t> local;
    std::vector<uint8_t> &out = reply ? *reply : local;
    out.assign(RTMP_MSG_SIZE, 0);

    ambaipc_clnt_t *clnt = ambaipc_clnt_create(RTMP_PEER_HOST, RTMP_SVC_PROG_ID, RTMP_PROG_VERS);
    if (!clnt)
        return -1;
    int rc = ambaipc_clnt_call(clnt, RTMP_PEER_PROC, req, RTMP_MSG_SIZE, out.data(), RTMP_MSG_SIZE,
                               kSendTimeoutMs);
    /* A failed call has already released the handle. */
    if (rc == 0)
        ambaipc_clnt_destroy(clnt);
    return rc;
}

} // namespace rtsim
