/* A peer of one's own, built against an installed tree with
 * `cc client.c $(pkg-config --cflags --libs libambaipc)`: sends the scan
 * request (cmd 4, param 1080) to the service in $AMBAIPC_DIR and checks its
 * all-zero 1036-byte reply. */
#include <ambaipc.h>
#include <ambaipc_host.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char dir[4096];
    if (!ambaipc_host_dir(dir, sizeof dir))
        return 1;
    ambaipc_clnt_t *c = ambaipc_clnt_create(1, 0x2000000e, 1);
    if (c == NULL)
        return 1;
    unsigned char req[1036] = {0}, reply[1036];
    req[4] = 4;                        /* cmd 4, little-endian */
    req[8] = 1080 & 0xff, req[9] = 1080 >> 8; /* param 1080 */
    memset(reply, 0xaa, sizeof reply);
    int rc = ambaipc_clnt_call(c, 1, req, sizeof req, reply, sizeof reply, 5000);
    if (rc != 0) {
        printf("call returned %d\n", rc);
        return 1;
    }
    ambaipc_clnt_destroy(c);
    for (size_t i = 0; i < sizeof reply; ++i)
        if (reply[i] != 0)
            return 1;
    printf("scan request to %s answered\n", dir);
    return 0;
}
