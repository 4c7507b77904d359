// Preloaded into a launch: flock() fails with ENOLCK on every file below a folder named
// "no-flock", as it does on some network file systems, and works as usual elsewhere.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length > 0) {
        target[length] = '\0';
        if (std::strstr(target, "/no-flock/")) {
            errno = ENOLCK;
            return -1;
        }
    }
    auto *next = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, operation);
}
