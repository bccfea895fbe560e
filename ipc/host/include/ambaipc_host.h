/*
 * Development-host extensions of the stand-in libambaipc.
 *
 * The simulator and the tests use these, and of the service only the frame
 * source's host build (frame/rtmp_mem_dev_host.cpp) does; the camera build
 * never includes this header, so it links against the vendor's library
 * unchanged.
 */
#ifndef AMBAIPC_HOST_H
#define AMBAIPC_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a registered program's socket in the rendezvous directory, from
 * its program and version numbers: printf's format with (unsigned) prog,
 * (unsigned) vers, e.g. "2000000e.1". */
#define AMBAIPC_HOST_SOCKET_NAME "%08x.%u"

/* Resolves the rendezvous directory ($AMBAIPC_DIR when set and not empty,
 * else ambaipc in the user's runtime directory, $XDG_RUNTIME_DIR or
 * /run/user/<uid>, when that is the user's and nobody else may write it,
 * else /tmp/ambaipc-<uid>), creates it with mode 0700 when missing and checks
 * that the caller owns it and that group and others cannot write it. Writes
 * the path into buf and returns buf, or writes a message to stderr and
 * returns null. */
char *ambaipc_host_dir(char *buf, size_t len);

/* Opens the file `name` (one path component) in the rendezvous directory,
 * with `flags` plus O_NOFOLLOW and O_CLOEXEC, relative to a descriptor of the
 * very directory that was checked as above: nothing renamed or linked into
 * place after the check can redirect the open. When path is not null it
 * receives "<directory>/<name>" for messages (empty when the directory's path
 * cannot be made). A descriptor, or -1 with errno set: EPERM after the
 * directory was refused (with a line on stderr saying why), EINVAL for a name
 * that is not a single component, else the open's own error. */
int ambaipc_host_dir_open(const char *name, int flags, char *path, size_t path_len);

/* Stops serving a program registered by this process: closes its socket and
 * every open connection to it and removes the socket file. 0 or -1.
 * When it returns, no procedure of the program is running or will run again,
 * so the caller may free what the procedures use; it waits for a call in
 * progress to finish, so it must not be called while holding a lock that one
 * of the program's procedures takes (a procedure may call it, though). */
int ambaipc_host_svc_unregister(uint32_t prog, uint32_t vers);

/* Faults a registered program shows its callers, for testing them. */
enum ambaipc_host_fault {
    AMBAIPC_HOST_FAULT_NONE = 0,  /* serve normally */
    AMBAIPC_HOST_FAULT_FAIL = 1,  /* answer with status 3, procedure not run */
    AMBAIPC_HOST_FAULT_DROP = 2,  /* read the call, never answer it */
    AMBAIPC_HOST_FAULT_CLOSE = 3, /* read the call, close the connection */
};

/* Applies `mode` to the next `count` calls of the program (count < 0: until
 * changed again; every record read counts, well-formed or not). 0, or -1 when
 * the program is not registered here or the mode is unknown. */
int ambaipc_host_svc_fault(uint32_t prog, uint32_t vers, int mode, int count);

#ifdef __cplusplus
}
#endif

#endif /* AMBAIPC_HOST_H */
