#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit: the servers, the children's pipes
// and the log files share one table, and the usual soft default of 1024 is the first to run out.
// Gives the limit before and after; none where the system has no such limit or refused.
struct DescriptorLimit {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};
std::optional<DescriptorLimit> raise_descriptor_limit();

} // namespace platform
