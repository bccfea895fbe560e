// One scan request: snapshot the plane, decode it, relay every text.
#include <stdio.h>
#include <string.h>

#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"
#include "rtmp_text.h"

using namespace zbar;

// zbar 0.23.92 (Debian 12) keeps a record of every QR code it decodes in a
// recycle list that it never reuses while the scanner lives, about 192 bytes
// per code per scan. A scanner kept for months would grow without bound, so
// the scan replaces it every rtmp_scanner_renew_scans scans with a fresh one
// configured the same way. Making one costs microseconds; what the peer sees
// is unchanged.
unsigned rtmp_scanner_renew_scans = 64;

static unsigned rtmp_scans_on_scanner;

static void rtmp_scanner_renew(void) {
    zbar_image_scanner_t *fresh = rtmp_scanner_make();
    if (fresh == NULL)
        return; // keep scanning with the old one; try again next time
    zbar_image_scanner_destroy(rtmp_scanner);
    rtmp_scanner = fresh;
    rtmp_scans_on_scanner = 0;
}

int rtmp_scan_frame(int32_t img_h) {
    if (img_h != RTMP_YUV_HEIGHT)
        return -1;

    if (++rtmp_scans_on_scanner > rtmp_scanner_renew_scans)
        rtmp_scanner_renew();

    // Source and destination share the 1920-byte pitch, so the rows form
    // one contiguous block: a single sequential pass takes the snapshot, and
    // the decoder never reads the window the real-time side keeps writing.
    memcpy(rtmp_yuv_copy, rtmp_yuv_map, RTMP_YUV_SIZE);

    zbar_image_t *image = rtmp_y800_image(rtmp_yuv_copy);

    int n = zbar_scan_image(rtmp_scanner, image);
    printf("zbar_scan_image n = %d, img_h = %d.\n", n, RTMP_YUV_HEIGHT);

    RtmpMsg rtm_data;
    uint8_t reply[RTMP_SEND_REPLY_SIZE];
    memset(reply, 0, sizeof reply);

    for (const zbar_symbol_t *sym = zbar_image_first_symbol(image); sym != NULL;
         sym = zbar_symbol_next(sym)) {
        zbar_symbol_type_t type = zbar_symbol_get_type(sym);
        const char *text = zbar_symbol_get_data(sym);

        printf("decoded %s symbol \"", zbar_get_symbol_name(type));
        rtmp_log_text(stdout, text);
        fputs("\"\n", stdout);

        rtmp_msg_put_text(&rtm_data, text);

        fputs("rtm_data.msg:", stdout);
        rtmp_log_text(stdout, rtm_data.msg);
        fputc('\n', stdout);

        AmbaRpcProg_Send_RTMPCmd(&rtm_data, RTMP_MSG_SIZE, reply, sizeof reply);
    }

    zbar_image_destroy(image);
    return 0;
}
