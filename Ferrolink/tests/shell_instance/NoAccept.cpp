// Preloaded into a launch: while the file that $FERRO_NO_ACCEPT names exists, accept() and
// accept4() fail with EMFILE, as when the process has run out of descriptors, and each refusal
// adds a byte to that file. (Really running a sanitized program out of descriptors ends it: the
// sanitizers' own checks need a pipe.)
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool refuse()
{
    const char *marker = std::getenv("FERRO_NO_ACCEPT");
    if (!marker || !*marker)
        return false;
    const int fd = ::open(marker, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = ::write(fd, "x", 1);
    ::close(fd);
    if (written != 1)
        return false;
    errno = EMFILE;
    return true;
}

} // namespace

extern "C" int accept4(int fd, sockaddr *address, socklen_t *length, int flags)
{
    if (refuse())
        return -1;
    auto *next = reinterpret_cast<int (*)(int, sockaddr *, socklen_t *, int)>(dlsym(RTLD_NEXT, "accept4"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length, flags);
}

extern "C" int accept(int fd, sockaddr *address, socklen_t *length)
{
    if (refuse())
        return -1;
    auto *next = reinterpret_cast<int (*)(int, sockaddr *, socklen_t *)>(dlsym(RTLD_NEXT, "accept"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length);
}
