/*
 * The service's start-up after its first line: registration, the frame
 * source and the readiness notice. rtmp_client's main, the benchmarks'
 * harness and the in-process tests all start the service through it.
 */
#ifndef RTMP_START_H
#define RTMP_START_H

/* Registers the service procedure under RTMP_SVC_PROG_ID, runs
 * rtmp_var_init and sends RTMP_CMD_READY. 0 when the service is up and the
 * command loop may run; -1 when start-up failed (no readiness notice was
 * sent). The caller writes the start line before and the init-error line
 * after a failure. */
int rtmp_start(void);

#endif /* RTMP_START_H */
