#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace platform {

std::optional<DescriptorLimit> raise_descriptor_limit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    const DescriptorLimit result{limit.rlim_cur, limit.rlim_max};
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::nullopt;
    }
    return result;
}

} // namespace platform
