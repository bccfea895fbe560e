// Start-up, in the order the real-time side relies on: register, set up the
// frame source, announce readiness.
#include "rtmp_start.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ambaipc.h"
#include "rtmp_cmd_box.h"
#include "rtmp_fail.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

static const char rtmp_svc_name[] = "linux_svc_rtmp";

int rtmp_start(void) {
    // The frame source clears the mailbox at its place in start-up; it
    // cannot reach the service's mailbox itself.
    rtmp_frame_clear_box = rtmp_cmd_box_clear;

    // The library keeps pointers to both records for the life of the
    // process, so neither is ever released.
    RtmpSvcProc *table = static_cast<RtmpSvcProc *>(malloc(sizeof(RtmpSvcProc)));
    if (table == NULL) {
        rtmp_fail("cannot allocate the procedure table: %s", strerror(ENOMEM));
        return -1;
    }
    table[0].proc = AmbaRpcProg_LU_RTMPCmd;
    table[0].flag = 0;
    static RtmpSvcProgInfo prog_info;
    prog_info.proc_num = 1;
    prog_info.proc_table = table;

    // A service that is not registered cannot be reached, yet would run for
    // ever after READY; ending here lets a supervisor see it and retry.
    int rc = ambaipc_svc_register(RTMP_SVC_PROG_ID, RTMP_PROG_VERS, rtmp_svc_name, &prog_info, 1);
    if (rc != 0) {
        rtmp_fail("cannot register %s as program 0x%08X version %u: ambaipc_svc_register "
                  "returned %d",
                  rtmp_svc_name, (unsigned)RTMP_SVC_PROG_ID, (unsigned)RTMP_PROG_VERS, rc);
        return -1;
    }

    if (rtmp_var_init() < 0)
        return -1;

    rtmp_send_cmd(RTMP_CMD_READY);
    return 0;
}
