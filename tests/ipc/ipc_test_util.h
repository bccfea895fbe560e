/*
 * Small helpers for the stand-in's tests: a private rendezvous directory,
 * records written byte by byte (independently of the library's own code, so
 * the tests check the documented layout) and raw SOCK_SEQPACKET connections.
 */
#ifndef TESTS_IPC_TEST_UTIL_H
#define TESTS_IPC_TEST_UTIL_H

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ambaipc.h"
#include "ambaipc_host.h"
#include "rtsim.h"

namespace ipctest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x43504941;

/* A directory of our own, exported as AMBAIPC_DIR while it lives: the
 * simulator's, which every other test and tool uses too. */
using TempDir = rtsim::RendezvousDir;

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

/* Procedures both stand-in test files register. */
/* Points the descriptor at memory of its own: a bad reply descriptor. */
inline void proc_own_buffer(const void *, ambaipc_reply_t *r) {
    static uint8_t mine[16];
    r->addr = mine;
    r->len = 4;
}

/* Sets only the length: the reply is the zeroed buffer, as the service's. */
inline void proc_zeros(const void *, ambaipc_reply_t *r) {
    r->len = 1036;
}

/* A call record with an explicit length field, so tests can lie in it. Its
 * call number is 1, the first a client gives on a connection, unless told. */
inline Bytes call_record(uint32_t proc, uint32_t capacity, const Bytes &payload,
                         uint32_t length_field, uint32_t magic = kMagic, uint32_t number = 1) {
    Bytes b;
    put32(b, magic);
    put32(b, proc);
    put32(b, capacity);
    put32(b, length_field);
    put32(b, number);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes call_record(uint32_t proc, uint32_t capacity, const Bytes &payload) {
    return call_record(proc, capacity, payload, uint32_t(payload.size()));
}

/* A reply record answering call `number` (1 unless told). */
inline Bytes reply_record(int32_t status, const Bytes &payload, uint32_t length_field,
                          uint32_t magic = kMagic, uint32_t number = 1) {
    Bytes b;
    put32(b, magic);
    put32(b, uint32_t(status));
    put32(b, length_field);
    put32(b, number);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline std::string socket_path(const std::string &dir, uint32_t prog, uint32_t vers) {
    char name[32];
    std::snprintf(name, sizeof name, "/" AMBAIPC_HOST_SOCKET_NAME, unsigned(prog), unsigned(vers));
    return dir + name;
}

inline sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

/* A raw connection to a socket path, or -1. */
inline int raw_connect(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a = unix_addr(path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/* Sends one record; true when all of it went. */
inline bool raw_send(int fd, const Bytes &rec) {
    return ::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) == ssize_t(rec.size());
}

/* Receives one record within timeout_ms; false on time-out, error or EOF. */
inline bool raw_recv(int fd, Bytes *rec, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    rec->assign(70000, 0);
    ssize_t n = ::recv(fd, rec->data(), rec->size(), MSG_DONTWAIT);
    if (n <= 0)
        return false;
    rec->resize(size_t(n));
    return true;
}

} // namespace ipctest

#endif /* TESTS_IPC_TEST_UTIL_H */
