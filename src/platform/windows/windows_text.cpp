/*
 * Converts between Windows-specific text and plain values without calling the system. For the boot
 * history, event_query builds the filter, system_time_of_event cuts the time out of an event's
 * XML, parse_event_time makes it a timestamp, and stats_from_events sums up the three lists. A
 * hotkey text goes through parse_hotkey, which hands its parts to modifier and virtual_key.
 * Hotkeys and XML that cannot be read yield an empty optional, while parse_event_time throws
 * RuntimeError. The remaining functions build version names, log paths, the taskkill command and
 * event types.
 */
#include "platform/windows/windows_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "models/errors.h"

namespace platform::windows {

namespace {

// Reads exactly count decimal digits; a sign or a blank fails. After a failure out may hold a
// partial number, so it is usable only on true. Callers ask for at most six digits, which keeps
// the value far inside int.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Names are compared with exact case. Several may share a code, as Prior and Page_Up do with 0x21,
// so a code does not lead back to one name.
struct KeyName {
    std::string_view name;
    unsigned virtual_key;
};

// X11 keysym names of the keys a Windows keyboard has, with their virtual-key codes.
constexpr std::array<KeyName, 43> KEY_NAMES{{
    {"BackSpace", 0x08}, {"Tab", 0x09},      {"Clear", 0x0C},     {"Return", 0x0D},    {"Pause", 0x13},
    {"Break", 0x03},     {"Escape", 0x1B},   {"space", 0x20},     {"Prior", 0x21},     {"Page_Up", 0x21},
    {"Next", 0x22},      {"Page_Down", 0x22}, {"End", 0x23},      {"Home", 0x24},      {"Left", 0x25},
    {"Up", 0x26},        {"Right", 0x27},    {"Down", 0x28},      {"Select", 0x29},    {"Print", 0x2C},
    {"Execute", 0x2B},   {"Insert", 0x2D},   {"Delete", 0x2E},    {"Help", 0x2F},      {"Menu", 0x5D},
    {"KP_Multiply", 0x6A}, {"KP_Add", 0x6B}, {"KP_Separator", 0x6C}, {"KP_Subtract", 0x6D},
    {"KP_Decimal", 0x6E}, {"KP_Divide", 0x6F}, {"Num_Lock", 0x90}, {"Scroll_Lock", 0x91},
    {"Sys_Req", 0x2C},   {"Cancel", 0x03},   {"KP_Enter", 0x0D},  {"KP_Home", 0x24},   {"KP_End", 0x23},
    {"KP_Prior", 0x21},  {"KP_Next", 0x22},  {"KP_Insert", 0x2D}, {"KP_Delete", 0x2E}, {"Caps_Lock", 0x14},
}};

// Tries a single character, then F keys, then keypad digits and last the table. The name must not
// be empty, because its first character is read unchecked; parse_hotkey makes sure of that.
std::optional<unsigned> virtual_key(std::string_view name)
{
    if (name.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(name[0]);
        if (std::isalpha(c))
            return static_cast<unsigned>(std::toupper(c)); // VK_A..VK_Z are the upper-case letters
        if (std::isdigit(c))
            return c; // VK_0..VK_9 are the digits
        return std::nullopt;
    }
    int number = 0;
    // F5 gives 0x70 + 4 = 0x74. F05 is refused for its leading zero and F25 for its range, and the
    // table has neither.
    if (name[0] == 'F' && name.size() <= 3 && digits(name, 1, name.size() - 1, number) && name[1] != '0' &&
        number >= 1 && number <= 24)
        return 0x70u + static_cast<unsigned>(number - 1); // VK_F1..VK_F24
    if (name.size() == 4 && name.substr(0, 3) == "KP_" && digits(name, 3, 1, number))
        return 0x60u + static_cast<unsigned>(number); // VK_NUMPAD0..VK_NUMPAD9
    for (const auto& key : KEY_NAMES)
        if (key.name == name)
            return key.virtual_key;
    return std::nullopt;
}

std::optional<unsigned> modifier(std::string_view name)
{
    const std::string text = lower(name);
    if (text == "ctrl" || text == "control")
        return MOD_CONTROL_FLAG;
    if (text == "alt")
        return MOD_ALT_FLAG;
    if (text == "shift")
        return MOD_SHIFT_FLAG;
    if (text == "win" || text == "super")
        return MOD_WIN_FLAG;
    return std::nullopt;
}

} // namespace

std::string event_query(std::uint32_t event_id)
{
    return "Event/System[EventID=" + std::to_string(event_id) + "]";
}

std::optional<std::string> system_time_of_event(std::string_view xml)
{
    const auto element = xml.find("<TimeCreated");
    if (element == std::string_view::npos)
        return std::nullopt;
    const auto end = xml.find('>', element);
    const std::string_view tag = xml.substr(element, end == std::string_view::npos ? xml.npos : end - element);
    // An occurrence counts only when a quoted value follows; otherwise the search goes on behind
    // it. The 10 below is the length of the word SystemTime.
    for (auto at = tag.find("SystemTime"); at != std::string_view::npos; at = tag.find("SystemTime", at + 1)) {
        auto value = at + 10;
        while (value < tag.size() && (tag[value] == ' ' || tag[value] == '='))
            ++value;
        if (value >= tag.size() || (tag[value] != '\'' && tag[value] != '"'))
            continue;
        const auto close = tag.find(tag[value], value + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return std::string(tag.substr(value + 1, close - value - 1));
    }
    return std::nullopt;
}

LocalTimestamp parse_event_time(std::string_view system_time)
{
    const auto fail = [&]() -> LocalTimestamp {
        throw RuntimeError("Cannot parse the event time '" + std::string(system_time) + "'");
    };
    // Without this check the unsigned subtraction below would wrap around for shorter text.
    if (system_time.size() < 2)
        return fail();
    const std::string_view text = system_time.substr(0, system_time.size() - 2);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order of the tests protects the indexing: text[4] and text[7] are read only once the
    // size is known to be at least 10.
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day))
        return fail();
    // The position moves past each part that was read: 10 after the date, 16 after the minutes, 19
    // after the seconds.
    std::size_t at = 10;
    if (at < text.size()) {
        if ((text[at] != 'T' && text[at] != ' ') || !digits(text, at + 1, 2, hour) || text.size() < at + 6 ||
            text[at + 3] != ':' || !digits(text, at + 4, 2, minute))
            return fail();
        at += 6;
        if (at < text.size()) {
            if (text[at] != ':' || !digits(text, at + 1, 2, second))
                return fail();
            at += 3;
        }
    }
    std::int64_t micros = 0;
    if (at < text.size()) {
        const std::size_t count = text.size() - at - 1;
        int fraction = 0;
        if (text[at] != '.' || count < 1 || count > 6 || !digits(text, at + 1, count, fraction))
            return fail();
        micros = fraction;
        // Scales the fraction to six places: .25 is read as 25 with a count of 2 and multiplied by
        // ten four times, giving 250000 microseconds.
        for (std::size_t i = count; i < 6; ++i)
            micros *= 10;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    // Digits alone would admit a date such as February 30, which ok() refuses.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return fail();
    return local_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

ShutdownReason last_shutdown_reason(const std::vector<LocalTimestamp>& power_failures,
                                    const std::vector<LocalTimestamp>& shutdowns)
{
    if (power_failures.empty() || shutdowns.empty())
        return ShutdownReason::UNKNOWN;
    // Taking the maximum makes the order of the lists irrelevant here; equal times count as a
    // proper shutdown.
    const auto newest_failure = *std::max_element(power_failures.begin(), power_failures.end());
    const auto newest_shutdown = *std::max_element(shutdowns.begin(), shutdowns.end());
    return newest_failure > newest_shutdown ? ShutdownReason::POWER_FAILURE : ShutdownReason::PROPER_SHUTDOWN;
}

SystemStats stats_from_events(const std::vector<LocalTimestamp>& startups,
                              const std::vector<LocalTimestamp>& shutdowns,
                              const std::vector<LocalTimestamp>& power_failures)
{
    SystemStats stats;
    stats.last_shutdown_reason = last_shutdown_reason(power_failures, shutdowns);
    stats.total_startups = static_cast<std::int64_t>(startups.size());
    stats.power_failures = static_cast<std::int64_t>(power_failures.size());
    // The first entry is the earliest only because the list comes oldest first; without startups
    // the field keeps its default.
    if (!startups.empty())
        stats.commission_datetime = startups.front();
    return stats;
}

std::string windows_release(unsigned major, unsigned minor, unsigned build)
{
    // Windows 11 still reports version 10.0, so the build decides: 22631 gives 11 and 19045 gives
    // 10.
    if (major == 10 && minor == 0)
        return build >= 22000 ? "11" : "10";
    if (major == 6) {
        switch (minor) {
        case 0: return "Vista";
        case 1: return "7";
        case 2: return "8";
        case 3: return "8.1";
        default: break;
        }
    }
    if (major == 5)
        return minor == 0 ? "2000" : "XP";
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string os_description(unsigned major, unsigned minor, unsigned build, unsigned service_pack)
{
    return "Windows-" + windows_release(major, minor, build) + "-" + std::to_string(major) + "." +
           std::to_string(minor) + "." + std::to_string(build) + "-SP" + std::to_string(service_pack);
}

// Peels modifiers off the front until no separator is left; the rest is the key. Ctrl+Alt+Delete
// sets 0x0002, then 0x0001, together 0x0003, and leaves Delete, which is 0x2E.
std::optional<Hotkey> parse_hotkey(std::string_view text)
{
    Hotkey hotkey;
    while (true) {
        const auto plus = text.find('+');
        // A lone "+" or one at the end is not a separator but nothing we can name either.
        if (plus == std::string_view::npos || plus + 1 == text.size())
            break;
        const auto flag = modifier(text.substr(0, plus));
        // A modifier named twice is refused as well, so Ctrl+Control+A has no value.
        if (!flag || (hotkey.modifiers & *flag))
            return std::nullopt;
        hotkey.modifiers |= *flag;
        text.remove_prefix(plus + 1);
    }
    if (text.empty())
        return std::nullopt;
    const auto key = virtual_key(text);
    if (!key)
        return std::nullopt;
    hotkey.virtual_key = *key;
    return hotkey;
}

StreamFiles stream_files(std::string_view appdata)
{
    std::string folder(appdata);
    // Trailing separators go first, so that exactly one stands before the added folder.
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    folder += "\\VUDEVuzerizo";
    return {folder, folder + "\\error.log", folder + "\\output.log"};
}

ToolCommand taskkill_command(std::string_view system_directory, std::int64_t pid)
{
    std::string dir(system_directory);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    // /T ends the child processes along with pid, and /F forces the end, so the target gets no
    // chance to clean up.
    return {dir + "taskkill.exe", {"/PID", std::to_string(pid), "/T", "/F"}};
}

std::uint16_t event_type(spdlog::level::level_enum level)
{
    // Relies on spdlog's ascending level order, in which critical lies above err.
    if (level >= spdlog::level::err)
        return EVENT_TYPE_ERROR;
    if (level == spdlog::level::warn)
        return EVENT_TYPE_WARNING;
    return EVENT_TYPE_INFORMATION;
}

} // namespace platform::windows
