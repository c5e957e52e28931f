#include "platform/descriptor_limit.h"

namespace platform {

// The C runtime's descriptors are not what the sockets and handles use up.
std::optional<DescriptorLimit> raise_descriptor_limit()
{
    return std::nullopt;
}

} // namespace platform
