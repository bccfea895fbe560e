// rtmp_client: the barcode-reading service of the camera's Linux side.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "rtmp_cmd_box.h"
#include "rtmp_start.h"

int main(void) {
    // Standard output usually goes to a pipe into a log collector. When the
    // collector goes away the next line would otherwise kill the service
    // with SIGPIPE; ignored, that write just fails (EPIPE), and the scans,
    // the results and the notices go on as before.
    signal(SIGPIPE, SIG_IGN);

    // Each progress line must reach a pipe or a log collector as it is
    // written, not when a block buffer fills.
    setvbuf(stdout, NULL, _IOLBF, 0);

    puts("Rtmp Client Start ......");

    if (rtmp_start() < 0) {
        puts("ZEM Rtmp Client Init error!");
        // A non-zero status lets a supervisor see that the service did not
        // come up.
        return 1;
    }

    uint32_t last_seen = 0;
    for (;;) {
        rtmp_cmd_poll(&last_seen);
        usleep(RTMP_POLL_PERIOD_US);
    }
}
