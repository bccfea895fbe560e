/*
 * The device through which the luma plane is mapped. This is where the
 * camera build and the development-host build differ in the service's own
 * code: CMake compiles rtmp_mem_dev_target.cpp (/dev/mem) or
 * rtmp_mem_dev_host.cpp (the emulated physical memory) into the frame source.
 */
#ifndef RTMP_MEM_DEV_H
#define RTMP_MEM_DEV_H

#include <stdint.h>

/* Opens the memory device read-write with O_SYNC, without following a
 * symbolic link, and checks with fstat that what it opened can back the
 * window of RTMP_YUV_MAP_SIZE bytes at yuv_addr. A descriptor, or -1 after
 * one line on stderr saying what it opened and why it will not do. */
int rtmp_mem_open(uint32_t yuv_addr);

#endif /* RTMP_MEM_DEV_H */
