#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "models/enums.h"
#include "models/records.h"
#include "models/timestamps.h"

// The Windows platform layer's pure logic: the text forms and rules that need no system call,
// so that they build and are tested on every system.

namespace platform::windows {

// --- Boot-history statistics from the System event log ---

inline constexpr std::uint32_t EVENT_STARTUP = 6005;       // the event log service started
inline constexpr std::uint32_t EVENT_SHUTDOWN = 6006;      // the event log service stopped
inline constexpr std::uint32_t EVENT_POWER_FAILURE = 41;   // restarted without an orderly shutdown

// The event filter of one event id, e.g. "Event/System[EventID=6005]".
std::string event_query(std::uint32_t event_id);

// The SystemTime attribute of the TimeCreated element of an event's XML form, as written.
std::optional<std::string> system_time_of_event(std::string_view xml);

// An event's creation time: the SystemTime text of TimeCreated (UTC) without its last two
// characters, so "2024-03-01T09:30:05.1234567Z" becomes 2024-03-01 09:30:05.123456. Accepts a
// date, 'T' or a blank, hours and minutes, optional seconds and up to six fractional digits.
// Throws RuntimeError naming the text for anything else.
LocalTimestamp parse_event_time(std::string_view system_time);

// POWER_FAILURE when the newest power failure is later than the newest orderly shutdown,
// PROPER_SHUTDOWN otherwise; UNKNOWN when either list is empty.
ShutdownReason last_shutdown_reason(const std::vector<LocalTimestamp>& power_failures,
                                    const std::vector<LocalTimestamp>& shutdowns);

// The statistics of the three event lists (each oldest first). The uptimes stay 0.
SystemStats stats_from_events(const std::vector<LocalTimestamp>& startups,
                              const std::vector<LocalTimestamp>& shutdowns,
                              const std::vector<LocalTimestamp>& power_failures);

// --- Host facts ---

// "Windows-<release>-<major>.<minor>.<build>-SP<service pack>", e.g. Windows-10-10.0.19045-SP0.
// The release is the marketing name of the version (7, 8, 8.1, 10, 11, ...).
std::string os_description(unsigned major, unsigned minor, unsigned build, unsigned service_pack);
std::string windows_release(unsigned major, unsigned minor, unsigned build);

// --- Hotkeys ---

// RegisterHotKey's modifier flags and the virtual keys the parser knows (the system's values).
inline constexpr unsigned MOD_ALT_FLAG = 0x0001;
inline constexpr unsigned MOD_CONTROL_FLAG = 0x0002;
inline constexpr unsigned MOD_SHIFT_FLAG = 0x0004;
inline constexpr unsigned MOD_WIN_FLAG = 0x0008;
inline constexpr unsigned MOD_NOREPEAT_FLAG = 0x4000;

struct Hotkey {
    unsigned modifiers = 0;   // MOD_*_FLAG, without MOD_NOREPEAT
    unsigned virtual_key = 0; // VK_ code
    bool operator==(const Hotkey&) const = default;
};

// A hotkey text: a key name as the X11 keysym tables name keys (F1..F24, Escape, Pause,
// Print, Home, Prior, Next, KP_0, a, Z, 5, ...), optionally after modifiers joined by '+'
// (Ctrl, Control, Alt, Shift, Win, Super; any case), e.g. "F10" or "Ctrl+Alt+Delete".
// No value for a text it cannot read.
std::optional<Hotkey> parse_hotkey(std::string_view text);

// --- Standard streams of the windowed executable ---

struct StreamFiles {
    std::string folder;     // <APPDATA>\VUDEVuzerizo
    std::string error_log;  // ...\error.log
    std::string output_log; // ...\output.log
};
StreamFiles stream_files(std::string_view appdata);

// --- Stopping a child ---

// The full path of the tool and its arguments: "<system dir>\taskkill.exe" /PID <pid> /T /F.
// The tool is named by full path: a bare name is searched in the program's own folder first.
struct ToolCommand {
    std::string program;
    std::vector<std::string> arguments;
};
ToolCommand taskkill_command(std::string_view system_directory, std::int64_t pid);

// --- Event-log target ---

inline constexpr std::uint16_t EVENT_TYPE_ERROR = 0x0001;
inline constexpr std::uint16_t EVENT_TYPE_WARNING = 0x0002;
inline constexpr std::uint16_t EVENT_TYPE_INFORMATION = 0x0004;
// The event type of a log level: critical and error give error, warning warning, the rest
// information.
std::uint16_t event_type(spdlog::level::level_enum level);

} // namespace platform::windows
