/*
 * The public declarations, with default visibility. The library is built with
 * -fvisibility=hidden and a version script, so the functions declared in these
 * two headers are its only exported symbols; every source file that defines
 * one of them includes this instead of the headers themselves.
 */
#ifndef AMBAIPC_HOST_EXPORT_H
#define AMBAIPC_HOST_EXPORT_H

#pragma GCC visibility push(default)
#include "ambaipc.h"
#include "ambaipc_host.h"
#pragma GCC visibility pop

#endif /* AMBAIPC_HOST_EXPORT_H */
