/*
 * Claiming a program's socket name in the rendezvous directory.
 */
#ifndef AMBAIPC_HOST_LISTENER_H
#define AMBAIPC_HOST_LISTENER_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace ambaipc {

/* Binds and listens on `addr` (mode 0600, non-blocking, close-on-exec). A
 * socket file left by a server that died (connecting to it is refused) is
 * replaced; one that a live server accepts on, or a path that is not a socket,
 * is refused. Registrations in other processes sharing `dir` are serialised
 * with a lock on the directory, so two of them cannot both take the stale name.
 * Returns the listening descriptor and the socket file's identity in *id, or
 * -1 after writing one line to stderr. */
int open_listener(const char *dir, const sockaddr_un &addr, socklen_t addr_len, struct stat *id);

} // namespace ambaipc

#endif /* AMBAIPC_HOST_LISTENER_H */
