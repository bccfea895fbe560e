/*
 * The wire protocol between the service and the camera's real-time side:
 * program numbers, command codes, the 1036-byte record and the frame
 * geometry of the luma plane in physical memory. The service, the simulator,
 * the tests and the benchmarks all include this one header.
 */
#ifndef RTMP_MSG_H
#define RTMP_MSG_H

#include <stdint.h>

#define RTMP_SVC_PROG_ID 0x2000000e  /* this service's program */
#define RTMP_PEER_PROG_ID 0x1000000f /* the real-time side's program */
#define RTMP_PROG_VERS 1
#define RTMP_PEER_PROC 1 /* the one procedure of either program */
/* The host number ambaipc_clnt_create is given for the other OS of the SoC:
 * the service's calls to the real-time side, and the simulated real-time
 * side's calls back (the stand-in reaches every program through its
 * directory, whatever the number). */
#define RTMP_PEER_HOST 1

#define RTMP_CMD_QUERY_FRAME 1
#define RTMP_CMD_READY 2
#define RTMP_CMD_SCAN 4
#define RTMP_CMD_SCAN_DONE 5

#define RTMP_MSG_HEADER_SIZE 12 /* reserved, cmd, param */
#define RTMP_MSG_TEXT_SIZE 1024
#define RTMP_MSG_SIZE 1036

/* Reply sizes and time-outs (in the RPC library's unit) of the service's
 * calls to the real-time side. */
#define RTMP_SEND_REPLY_SIZE 64
#define RTMP_SEND_TIMEOUT 50000
#define RTMP_QUERY_TIMEOUT 100

/* Where the simulated real-time side keeps the plane unless told otherwise
 * (on the camera the address is whatever the real-time side answers). The
 * simulator, its tests and the benchmarks start from it. */
#define RTMP_SIM_YUV_ADDR 0x10000000u

/* The luma plane the real-time side keeps at the address it answers to the
 * frame-address query: 1920x1080, one byte per pixel, rows 1920 bytes apart,
 * at the start of a 4 MiB window. */
#define RTMP_YUV_WIDTH 1920
#define RTMP_YUV_HEIGHT 1080
#define RTMP_YUV_SIZE (RTMP_YUV_WIDTH * RTMP_YUV_HEIGHT)
#define RTMP_YUV_MAP_SIZE 0x400000

/* 1036 bytes as they travel: little-endian words, then the NUL-terminated
 * text. Both processors are little-endian, so the record is sent as it lies
 * in memory. */
typedef struct RtmpMsg {
    uint32_t reserved;
    int32_t cmd;
    int32_t param;
    char msg[RTMP_MSG_TEXT_SIZE];
} RtmpMsg;

#ifdef __cplusplus
static_assert(sizeof(RtmpMsg) == RTMP_MSG_SIZE, "RtmpMsg must be 1036 bytes");
static_assert(RTMP_MSG_HEADER_SIZE + RTMP_MSG_TEXT_SIZE == RTMP_MSG_SIZE, "record layout");
#endif

#endif /* RTMP_MSG_H */
