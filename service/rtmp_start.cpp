// Start-up, in the order the real-time side relies on: register, set up the
// frame source, announce readiness.
#include "rtmp_start.h"

#include <stdlib.h>

#include "ambaipc.h"
#include "rtmp_cmd_box.h"
#include "rtmp_frame.h"
#include "rtmp_msg.h"
#include "rtmp_send.h"

int rtmp_start(void) {
    // The library keeps pointers to both records for the life of the
    // process, so neither is ever released.
    RtmpSvcProc *table = static_cast<RtmpSvcProc *>(malloc(sizeof(RtmpSvcProc)));
    if (table == NULL)
        return -1;
    table[0].proc = AmbaRpcProg_LU_RTMPCmd;
    table[0].flag = 0;
    static RtmpSvcProgInfo prog_info;
    prog_info.proc_num = 1;
    prog_info.proc_table = table;

    ambaipc_svc_register(RTMP_SVC_PROG_ID, RTMP_PROG_VERS, "linux_svc_rtmp", &prog_info, 1);

    if (rtmp_var_init() < 0)
        return -1;

    rtmp_send_cmd(RTMP_CMD_READY);
    return 0;
}
