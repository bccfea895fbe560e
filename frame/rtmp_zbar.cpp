// The scanner as the service configures it, and a luma plane as zbar sees
// it. Everything that hands a frame to zbar (the service, the fixtures, the
// benchmarks) goes through these two, so all of them decode alike.
#include "rtmp_frame.h"

using namespace zbar;

zbar_image_scanner_t *rtmp_scanner_make(void) {
    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    if (scanner == NULL)
        return NULL;
    // One call switches on every symbology the installed library decodes,
    // including those it leaves off by default.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    return scanner;
}

zbar_image_t *rtmp_y800_image(const uint8_t *plane) {
    zbar_image_t *image = zbar_image_create();
    zbar_image_set_format(image, RTMP_Y800_FOURCC);
    zbar_image_set_size(image, RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT);
    // No cleanup handler: the plane belongs to the caller, never to zbar.
    zbar_image_set_data(image, plane, RTMP_YUV_SIZE, NULL);
    return image;
}
