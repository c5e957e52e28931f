#pragma once

#include <cstdint>
#include <string>

// Text forms of the host figures. Sizes are divided by 2^30 but labelled "GB"; the digits never
// depend on the process locale.

namespace platform {

// "<available>GB/<total>GB", two decimals each, e.g. "3.21GB/7.66GB".
std::string format_ram_stats(std::uint64_t available_bytes, std::uint64_t total_bytes);
// Three decimals and " GB", e.g. "41.872 GB".
std::string format_free_space(std::uint64_t bytes);

} // namespace platform
