/*
 * Reads the limit pair with getrlimit and writes it back with setrlimit only when the soft and
 * hard values differ.
 */
#include "app/descriptor_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

std::optional<DescriptorLimit> raise_descriptor_limit()
{
#ifdef _WIN32
    return std::nullopt;
#else
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    // Taken before rlim_cur is overwritten, so that before keeps the old soft limit.
    const DescriptorLimit result{limit.rlim_cur, limit.rlim_max};
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::nullopt;
    }
    return result;
#endif
}
