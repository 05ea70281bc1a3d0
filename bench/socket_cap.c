// Loaded with LD_PRELOAD by the relay benchmark: socket buffer sizes asked of setsockopt() are
// capped at a stock system's net.core.wmem_max and rmem_max (212992 bytes), as the kernel does
// there, so a machine with larger limits can measure what users of a stock system get.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

enum { stockCap = 212992 };

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    static int (*real)(int, int, int, const void*, socklen_t);
    if (!real) {
        real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    }
    if (level == SOL_SOCKET && length == sizeof(int) &&
        (name == SO_SNDBUF || name == SO_RCVBUF || name == SO_SNDBUFFORCE || name == SO_RCVBUFFORCE)) {
        int capped = *(const int*)value;
        if (capped > stockCap) {
            capped = stockCap;
        }
        return real(fd, level, name, &capped, length);
    }
    return real(fd, level, name, value, length);
}
