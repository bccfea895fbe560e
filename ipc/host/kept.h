/*
 * The connections the client keeps between handles.
 *
 * The service makes a fresh client for every call, and a new connection
 * (socket, connect, accept and a credential check on both ends, close) costs
 * far more than the call itself. So when a handle is destroyed after a good
 * call its connection is kept, one per (program, version), and the next
 * handle of that program takes it over once it has checked that the
 * connection is still good and still leads to the server that the socket
 * file names today.
 *
 * Each program the process has called keeps one descriptor number for good:
 * the kept connection, or while there is none a placeholder open on
 * /dev/null, which the next new connection replaces in place (dup3). A
 * process's descriptor count therefore does not move with its peer's health:
 * a peer that fails, hangs up or goes away costs its callers no descriptor,
 * and leaves no connection of theirs open on its side.
 *
 * A kept connection goes to at most one handle at a time; a second thread
 * that creates a client meanwhile gets a connection of its own, closed when
 * its handle goes. A child made by fork() closes what it inherited from the
 * table, so parent and child never share a connection.
 */
#ifndef AMBAIPC_HOST_KEPT_H
#define AMBAIPC_HOST_KEPT_H

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

#include "wire.h"

namespace ambaipc {

/* The socket file a connection was made through, as lstat saw it just before
 * and just after connect. `known` is false when the two differ (the file was
 * replaced meanwhile) or either lstat failed: such a connection is used for
 * its handle and not kept. */
struct SocketFileId {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

/* Whose a handle's descriptor is: slot -1 for a connection of the handle's
 * own, otherwise the program's kept descriptor, lent in `epoch` (a fork
 * starts a new one, so a child never returns what its parent lent). A
 * connection of the handle's own carries what it was made to, so that it can
 * become the program's kept one when its handle goes. */
struct Lease {
    int slot = -1;
    uint32_t epoch = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    SocketFileId id;
    char path[sizeof(sockaddr_un::sun_path)] = {};
    /* The receive time-out (SO_RCVTIMEO, ms) set on the connection, 0 while
     * none is: kept with the connection, so that a caller passing the same
     * time-out call after call sets it once. */
    uint32_t receive_timeout_ms = 0;
    /* The numbers given to the calls on the connection so far, kept with it
     * too: a reply is paired with its call by number (wire.h). */
    CallNumbers calls;
};

/* Lends the kept connection of prog/vers to a new handle, when there is one,
 * nobody else holds it and it is still good: same socket path `path` (the
 * caller has just checked the directory), the socket file there still the
 * one connected through (st_dev, st_ino), no hang-up, no error and nothing
 * pending but stray replies to calls already answered, which are read and
 * dropped with a line on stderr each. Returns its
 * descriptor and fills *lease; -1 otherwise. A connection that failed a check
 * is ended here. */
int take_kept(uint32_t prog, uint32_t vers, const char *path, Lease *lease);

/* A handle's new connection `fd`, made to `path` through the socket file
 * `id`. When the program has a kept descriptor that nobody holds, the
 * connection moves into it and is lent to the handle; otherwise the handle
 * keeps `fd` as its own. Returns the descriptor the handle is to use and
 * fills *lease. */
int adopt_new(uint32_t prog, uint32_t vers, int fd, const char *path, const SocketFileId &id,
              Lease *lease);

/* A handle is done with `fd`. `good`: its last call succeeded (or it made
 * none), so the connection is kept for the next handle: a lent one in its
 * place, a handle's own one when the program has no kept connection yet (the
 * program's descriptor comes into being with its first good call). Otherwise,
 * and for a connection that cannot be checked later, a lent connection is
 * ended and a handle's own one closed. */
void give_back(int fd, const Lease &lease, bool good);

} // namespace ambaipc

#endif /* AMBAIPC_HOST_KEPT_H */
