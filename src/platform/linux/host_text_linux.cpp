/*
 * Parses and formats the Linux host facts from texts handed in, without system calls of its own.
 * parse_meminfo splits the text into lines and leaves the number and unit to size_in_bytes, while
 * the two other functions shape the processor type and the joined system description.
 */
#include "platform/linux/host_text_linux.h"

#include <charconv>
#include <limits>
#include <optional>

#include "models/errors.h"
#include "models/text_helpers.h"

namespace {

// The value of a "<key>:   <number> kB" line in bytes; throws when the line has another form.
std::uint64_t size_in_bytes(std::string_view key, std::string_view value)
{
    // "  8032912 kB" is trimmed, read up to the blank, and its rest trimmed to "kB", giving
    // 8225701888 bytes.
    const std::string_view text = trimmed(value);
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kib);
    const std::string_view unit = trimmed(text.substr(static_cast<std::size_t>(end - text.data())));
    // The last test comes before the multiplication, which would otherwise wrap around for huge
    // values.
    if (ec != std::errc() || end == text.data() || unit != "kB" ||
        kib > std::numeric_limits<std::uint64_t>::max() / 1024)
        throw RuntimeError("Unexpected " + std::string(key) + " value in /proc/meminfo: '" + std::string(text) + "'");
    return kib * 1024;
}

} // namespace

namespace platform {

MemInfo parse_meminfo(std::string_view text)
{
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> total;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack a line feed; the rest then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, colon);
        // Only these two keys are parsed, so lines with other units or forms cannot make the call
        // throw. A repeated key overwrites the earlier value.
        if (key == "MemAvailable")
            available = size_in_bytes(key, line.substr(colon + 1));
        else if (key == "MemTotal")
            total = size_in_bytes(key, line.substr(colon + 1));
    }
    if (!available)
        throw RuntimeError("No MemAvailable in /proc/meminfo");
    if (!total)
        throw RuntimeError("No MemTotal in /proc/meminfo");
    return {*available, *total};
}

std::string cpu_from_uname_output(std::string_view output)
{
    const std::string_view value = trimmed(output);
    // An empty result lets format_os_version leave the processor out.
    return value == "unknown" ? std::string() : std::string(value);
}

std::string format_os_version(std::string_view system, std::string_view release, std::string_view machine,
                              std::string_view processor, std::string_view libc)
{
    std::string result;
    const auto append = [&result](std::string_view part) {
        if (part.empty())
            return;
        // The separator is written only before a non-empty part that follows another, so empty
        // parts leave no doubled or leading dash.
        if (!result.empty())
            result += '-';
        for (const char c : part)
            result += c == ' ' ? '_' : c;
    };
    append(system);
    append(release);
    append(machine);
    // With machine and processor both "x86_64" the name appears once, as in
    // "Linux-6.1-x86_64-with-glibc2.36".
    if (processor != machine)
        append(processor);
    append("with");
    append(libc);
    return result;
}

} // namespace platform
