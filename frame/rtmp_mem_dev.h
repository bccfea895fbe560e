/*
 * The device through which the luma plane is mapped. This is the one place
 * where the camera build and the development-host build differ in the
 * service's own code, and the choice is made when the service is built.
 */
#ifndef RTMP_MEM_DEV_H
#define RTMP_MEM_DEV_H

#include <stddef.h>

/* Writes the path of the physical-memory device into buf; 0, or -1 when it
 * does not fit. */
int rtmp_mem_device(char *buf, size_t len);

#endif /* RTMP_MEM_DEV_H */
