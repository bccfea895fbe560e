// An interposer (LD_PRELOAD) whose zbar_scan_image never returns, once: the
// first call that finds the file named by RTMP_TEST_HANG_ONCE removes it and
// loops for ever, as zbar's QR decoder can on some frames; every other call
// is zbar's own. The service started next thus serves again.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int zbar_scan_image(void *scanner, void *image) {
    const char *once = getenv("RTMP_TEST_HANG_ONCE");
    if (once != nullptr && unlink(once) == 0)
        for (;;)
            __asm__ volatile("" ::: "memory"); // busy, like a decoder in a loop
    using Scan = int (*)(void *, void *);
    static Scan real = reinterpret_cast<Scan>(dlsym(RTLD_NEXT, "zbar_scan_image"));
    return real != nullptr ? real(scanner, image) : -1;
}
