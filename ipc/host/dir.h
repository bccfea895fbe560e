/*
 * The rendezvous directory and the socket names in it.
 *
 * Every program's socket lives in one directory that only its owner may
 * change, so nobody else can plant a socket that our clients would talk to or
 * remove ours. The directory is checked on every registration and every client
 * creation, not cached: tests and the simulator change $AMBAIPC_DIR at run time.
 */
#ifndef AMBAIPC_HOST_DIR_H
#define AMBAIPC_HOST_DIR_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

namespace ambaipc {

/* $AMBAIPC_DIR when set and not empty (trailing slashes dropped), else
 * <runtime>/ambaipc in the user's runtime directory ($XDG_RUNTIME_DIR, then
 * /run/user/<euid>) when that is the user's and nobody else may write it,
 * else <$TMPDIR or /tmp>/ambaipc-<euid>. Creates it with mode 0700 when missing, then refuses it
 * unless it is a real directory (not a symbolic link) owned by our effective
 * uid that neither group nor others may write. Writes the path into buf and
 * returns true, or writes one line to stderr and returns false. */
bool rendezvous_dir(char *buf, size_t len);

/* The socket address of program prog, version vers: <dir>/<prog %08x>.<vers>.
 * False, with a message, when the path does not fit in sun_path. */
bool program_address(const char *dir, uint32_t prog, uint32_t vers, sockaddr_un *addr,
                     socklen_t *addr_len);

} // namespace ambaipc

#endif /* AMBAIPC_HOST_DIR_H */
