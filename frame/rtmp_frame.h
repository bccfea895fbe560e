/*
 * The frame source (set up once at start-up) and the scan-and-relay job.
 */
#ifndef RTMP_FRAME_H
#define RTMP_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <zbar.h>

#include "rtmp_msg.h"

#define RTMP_Y800_FOURCC 0x30303859 /* 'Y','8','0','0' from the low byte */

extern uint8_t *rtmp_yuv_copy;                   /* staging copy of the plane */
extern zbar::zbar_image_scanner_t *rtmp_scanner; /* the one scanner */
extern uint8_t *rtmp_yuv_map;                    /* mapped window, or null */

/* A scan replaces the scanner with a fresh one after this many scans on it
 * (64), because zbar keeps a record of every QR code a scanner decoded until
 * the scanner is destroyed. Only the soak's comparison run changes it, to
 * show the growth the renewal prevents; the service never does. */
extern unsigned rtmp_scanner_renew_scans;

/* How rtmp_var_init clears the command mailbox, which belongs to the service
 * above this layer: the service hands its clearing function in before start-up
 * (rtmp_start does), and rtmp_var_init calls it at the one point of start-up
 * where the mailbox must be emptied. Null: there is no mailbox to clear. */
extern void (*rtmp_frame_clear_box)(void);

/* A new scanner with every symbology the library decodes switched on, or
 * null. */
zbar::zbar_image_scanner_t *rtmp_scanner_make(void);

/* A new Y800 image of 1920x1080 over `plane` (RTMP_YUV_SIZE bytes), which
 * zbar reads but never frees; the caller destroys the image. */
zbar::zbar_image_t *rtmp_y800_image(const uint8_t *plane);

/* Allocates the staging buffer, makes the scanner, clears the mailbox
 * (rtmp_frame_clear_box), asks the real-time side for the plane's address
 * and maps the window. 0, or -1 after one line on stderr saying what failed
 * (rtmp_fail). */
int rtmp_var_init(void);

/* Scans the current frame and relays every decoded text. -1 when img_h is
 * not 1080 (nothing else happens), else 0. */
int rtmp_scan_frame(int32_t img_h);

#endif /* RTMP_FRAME_H */
