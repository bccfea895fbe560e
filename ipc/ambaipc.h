/*
 * Inter-processor RPC library interface, as the service uses it.
 *
 * The same declarations serve the vendor's libambaipc on the camera and the
 * development-host stand-in in ipc/host/. Fields that carry an address are
 * pointer-sized, so one header fits 32- and 64-bit ARM as well as x86-64.
 */
#ifndef AMBAIPC_H
#define AMBAIPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reply descriptor handed to a service procedure. The library supplies the
 * buffer in `addr`; the procedure fills it, sets `len` to the number of reply
 * bytes and sets the two further words to 0. */
typedef struct ambaipc_reply {
    uint32_t len;
    void *addr;
    uint32_t flag0;
    uint32_t flag1;
} ambaipc_reply_t;

/* A service procedure: the request as received, and the reply descriptor. */
typedef void (*ambaipc_proc_t)(const void *req, ambaipc_reply_t *reply);

/* One entry of a program's procedure table: entry i serves procedure i + 1. */
typedef struct RtmpSvcProc {
    ambaipc_proc_t proc;
    uint32_t flag;
} RtmpSvcProc;

/* Program-info record given to registration. */
typedef struct RtmpSvcProgInfo {
    uint32_t proc_num;
    RtmpSvcProc *proc_table;
} RtmpSvcProgInfo;

/* Opaque client handle; null means failure. */
typedef struct ambaipc_clnt ambaipc_clnt_t;

/* Registers program `prog`, version `vers` under `name`; from then on the
 * library calls the program's procedures on a thread of its own. 0 or -1. */
int ambaipc_svc_register(uint32_t prog, uint32_t vers, const char *name,
                         const RtmpSvcProgInfo *info, int32_t flag);

/* A client for program `prog`, version `vers` on processor `host`, or null. */
ambaipc_clnt_t *ambaipc_clnt_create(int32_t host, uint32_t prog, uint32_t vers);

/* One synchronous call of procedure `proc`. 0 when the peer's reply is in
 * `out`; any other value is a failure. `timeout` is in the library's unit. */
int ambaipc_clnt_call(ambaipc_clnt_t *clnt, uint32_t proc, const void *in, uint32_t in_len,
                      void *out, uint32_t out_len, uint32_t timeout);

/* Releases a client after a successful call. */
int ambaipc_clnt_destroy(ambaipc_clnt_t *clnt);

#ifdef __cplusplus
}
#endif

#endif /* AMBAIPC_H */
