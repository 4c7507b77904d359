/*
 * Reads both descriptor limits and writes them back, changing only the soft one.
 */
#include "Platform/Process/DescriptorLimit.h"

#include <sys/resource.h>

namespace DescriptorLimit {

void raiseToHard()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    // An unprivileged process may go up to rlim_max.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace DescriptorLimit
