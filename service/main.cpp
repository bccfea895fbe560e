// rtmp_client: the barcode-reading service of the camera's Linux side.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "ambaipc.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

int main(void) {
    // Each progress line must reach a pipe or a log collector as it is
    // written, not when a block buffer fills.
    setvbuf(stdout, NULL, _IOLBF, 0);

    puts("Rtmp Client Start ......");

    // The library keeps pointers to both records for the life of the
    // process, so neither is ever released.
    RtmpSvcProc *table = static_cast<RtmpSvcProc *>(malloc(sizeof(RtmpSvcProc)));
    if (table == NULL) {
        puts("ZEM Rtmp Client Init error!");
        return 1;
    }
    table[0].proc = AmbaRpcProg_LU_RTMPCmd;
    table[0].flag = 0;
    static RtmpSvcProgInfo prog_info;
    prog_info.proc_num = 1;
    prog_info.proc_table = table;

    ambaipc_svc_register(RTMP_SVC_PROG_ID, RTMP_PROG_VERS, "linux_svc_rtmp", &prog_info, 1);

    if (rtmp_var_init() < 0) {
        puts("ZEM Rtmp Client Init error!");
        // A non-zero status lets a supervisor see that the service did not
        // come up.
        return 1;
    }

    rtmp_send_cmd(RTMP_CMD_READY);

    uint32_t last_seen = 0;
    for (;;) {
        rtmp_cmd_poll(&last_seen);
        usleep(RTMP_POLL_PERIOD_US);
    }
}
