/*
 * Turns byte counts into the short GB texts of the host summary; both formatters divide by 2^30
 * and share fixed() for the digits.
 */
#include "platform/host_text.h"

#include <charconv>
#include <system_error>

namespace {

constexpr double GIB = 1073741824.0;

// Fixed-point digits, correctly rounded; unlike printf, independent of LC_NUMERIC.
std::string fixed(double value, int decimals)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // Fails only if the digits outgrow the buffer; even the largest 64-bit byte count gives just
    // 11 digits before the point.
    if (result.ec != std::errc())
        return "nan";
    return std::string(buffer, result.ptr);
}

} // namespace

namespace platform {

std::string format_ram_stats(std::uint64_t available_bytes, std::uint64_t total_bytes)
{
    return fixed(static_cast<double>(available_bytes) / GIB, 2) + "GB/" +
           fixed(static_cast<double>(total_bytes) / GIB, 2) + "GB";
}

std::string format_free_space(std::uint64_t bytes)
{
    return fixed(static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0, 3) + " GB";
}

} // namespace platform
