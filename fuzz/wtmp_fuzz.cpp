// The login-accounting file's reader and the boot-history statistics worked out from it. The first
// byte chooses the layout (odd: the aarch64 one), the rest is the file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/errors.h"
#include "models/json_writer.h"
#include "models/records.h"
#include "platform/linux/system_stats_linux.h"
#include "platform/linux/utmp_reader.h"

namespace {

using nlohmann::ordered_json;
using platform::utmp::UTmpLayout;

// The user field sits at byte 44, 32 bytes long, in both layouts.
constexpr std::size_t USER_OFFSET = 44;
constexpr std::size_t USER_WIDTH = 32;

bool user_is(std::string_view record, std::string_view name)
{
    const std::string_view user = record.substr(USER_OFFSET, USER_WIDTH);
    return user.substr(0, name.size()) == name && user.find_first_not_of('\0', name.size()) == std::string_view::npos;
}

// The record's time: seconds and microseconds at 340 and 344 (4 bytes each), or at 344 and 352
// (8 bytes each) in the aarch64 layout; in the host's byte order.
double seconds_of(std::string_view record, UTmpLayout layout)
{
    if (layout == UTmpLayout::AARCH64) {
        std::int64_t sec = 0;
        std::int64_t usec = 0;
        std::memcpy(&sec, record.data() + 344, 8);
        std::memcpy(&usec, record.data() + 352, 8);
        return static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
    }
    std::int32_t sec = 0;
    std::int32_t usec = 0;
    std::memcpy(&sec, record.data() + 340, 4);
    std::memcpy(&usec, record.data() + 344, 4);
    return static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
}

// The year a written time stamp starts with.
std::optional<double> year_of(const std::string& text)
{
    const std::size_t dash = text.find('-', 1);
    if (dash == std::string::npos)
        return std::nullopt;
    return std::strtod(text.substr(0, dash).c_str(), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const UTmpLayout layout = data[0] % 2 ? UTmpLayout::AARCH64 : UTmpLayout::STANDARD;
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t record_size = platform::utmp::record_size(layout);
    const std::size_t complete = file.size() / record_size;

    // Every complete record is handed out, with readable text fields; an incomplete last one ends
    // the walk with an error.
    std::size_t walked = 0;
    bool refused = false;
    try {
        for (const auto& record : platform::utmp::read(file, layout)) {
            ++walked;
            for (const std::string* text : {&record.line, &record.id, &record.user, &record.host})
                FUZZ_REQUIRE(fuzz::is_valid_utf8(*text), "a text field that is not UTF-8");
        }
    } catch (const RuntimeError&) {
        refused = true;
    }
    FUZZ_REQUIRE(walked == complete, std::to_string(walked) + " of " + std::to_string(complete) + " records");
    FUZZ_REQUIRE(refused == (file.size() % record_size != 0), "an incomplete record is an error");

    std::int64_t boots = 0;
    std::int64_t kept = 0;
    double first_kept_seconds = 0;
    for (std::size_t i = 0; i < complete; ++i) {
        const std::string_view record = file.substr(i * record_size, record_size);
        boots += user_is(record, "reboot");
        if (!user_is(record, "reboot") && !user_is(record, "shutdown"))
            continue;
        if (kept++ == 0)
            first_kept_seconds = seconds_of(record, layout);
    }

    SystemStats stats;
    try {
        stats = platform::system_stats_from_wtmp(file, layout);
    } catch (const RuntimeError& error) {
        // An incomplete record, or a first boot or shutdown time the system cannot convert.
        FUZZ_REQUIRE(refused || kept > 0, error.what());
        return 0;
    }
    FUZZ_REQUIRE(!refused, "an incomplete record was passed over");
    FUZZ_REQUIRE(stats.total_startups == boots, std::to_string(stats.total_startups) + " of " + std::to_string(boots));
    FUZZ_REQUIRE(stats.power_failures >= 0 && stats.power_failures <= std::max<std::int64_t>(boots - 1, 0),
                 std::to_string(stats.power_failures));
    FUZZ_REQUIRE(stats.commission_datetime.has_value() == (kept > 0), "the first kept record is the commission");
    if (kept <= 2)
        FUZZ_REQUIRE(stats.last_shutdown_reason == ShutdownReason::UNKNOWN, "too few records to tell");
    if (boots == 0)
        FUZZ_REQUIRE(stats.average_uptime == 0.0 && stats.total_uptime == 0.0, "no boot, no uptime");
    else if (std::isfinite(stats.total_uptime))
        FUZZ_REQUIRE(std::abs(stats.average_uptime * static_cast<double>(boots) - stats.total_uptime) <=
                         1e-9 * std::abs(stats.total_uptime) + 1e-9,
                     "average times startups is the total");

    const std::string written = to_json(stats);
    ordered_json expected{{"last_shutdown_reason", std::string(enum_name(stats.last_shutdown_reason))},
                          {"total_startups", stats.total_startups},
                          {"total_uptime", fuzz::number(stats.total_uptime)},
                          {"average_uptime", fuzz::number(stats.average_uptime)},
                          {"power_failures", stats.power_failures},
                          {"commission_datetime", nullptr}};
    if (stats.commission_datetime) {
        // Whatever the local zone, the commission's year is the one of the first kept record.
        const ordered_json parsed = ordered_json::parse(written, nullptr, false);
        FUZZ_REQUIRE(!parsed.is_discarded() && parsed["commission_datetime"].is_string(), written);
        const std::optional<double> year = year_of(parsed["commission_datetime"].get<std::string>());
        const double years = first_kept_seconds / (365.2425 * 86400);
        FUZZ_REQUIRE(year && std::abs(*year - (1970 + years)) <= 1.5,
                     written + " for " + std::to_string(first_kept_seconds) + " s");
        const std::optional<std::string> text = fuzz::iso_text(stats.commission_datetime->time_since_epoch().count());
        if (!text)
            return 0;
        expected["commission_datetime"] = *text;
    }
    FUZZ_REQUIRE_JSON(written, expected);
    return 0;
}
