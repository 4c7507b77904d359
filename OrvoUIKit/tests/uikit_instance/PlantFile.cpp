// Preloaded into a launch: when it opens the file that $FERRO_PLANT_AT names so as to create
// it, while "<that path>.plant" exists, that file is first moved to the path, as if another
// program had put its own file there a moment before. Elsewhere open() works as usual.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

void plant(const char *path, int flags)
{
    const char *target = std::getenv("FERRO_PLANT_AT");
    if (!(flags & O_CREAT) || !path || !target || std::strcmp(path, target) != 0)
        return;
    const int saved = errno;
    // Without a marker there is nothing to put there.
    std::rename((std::string(target) + ".plant").c_str(), target);
    errno = saved;
}

using Open = int (*)(const char *, int, ...);

int forward(const char *symbol, const char *path, int flags, mode_t mode)
{
    plant(path, flags);
    auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return forward("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return forward("open64", path, flags, mode);
}
