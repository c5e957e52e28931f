#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

// The configuration tree. Fields stand in declaration order, which is also their JSON order.
// An undeclared key is an error at every level (see validation); `env` and `meta` take any keys.

struct WatchdogOptions {
    bool hide_taskbar = false;
    std::optional<std::int64_t> max_history = 2000; // null: no limit
    std::optional<std::string> log_target;
    std::optional<std::string> quit_key = "F10"; // null: no hotkey
    std::optional<std::string> show_key = "F11";
    std::optional<std::string> hide_key = "F12";
};

template <>
struct FieldList<WatchdogOptions> {
    static constexpr std::string_view name = "WatchdogOptions";
    static constexpr std::tuple fields{
        field("hide_taskbar", &WatchdogOptions::hide_taskbar),
        field("max_history", &WatchdogOptions::max_history),
        field("log_target", &WatchdogOptions::log_target),
        field("quit_key", &WatchdogOptions::quit_key),
        field("show_key", &WatchdogOptions::show_key),
        field("hide_key", &WatchdogOptions::hide_key),
    };
};

// Who may use the HTTP interface: a user with a crypt(3) password hash, or a bearer token.
struct HttpAuthConfig {
    std::optional<std::string> user;
    std::optional<std::string> password_hash;
    std::optional<std::string> token;
};

template <>
struct FieldList<HttpAuthConfig> {
    static constexpr std::string_view name = "HttpAuthConfig";
    static constexpr std::tuple fields{
        field("user", &HttpAuthConfig::user),
        secret_field("password_hash", &HttpAuthConfig::password_hash),
        secret_field("token", &HttpAuthConfig::token),
    };
};

struct RemoteEndpointsConfig {
    std::int64_t command_server_port = 9851;
    std::int64_t http_port = 9852;
    std::int64_t prometheus_port = 8000;
    bool allow_shutdown = true;
    // Host names the HTTP server answers to besides this machine's own names and IP literals.
    std::vector<std::string> http_allowed_hosts;
    // Absent: no authentication.
    std::optional<HttpAuthConfig> http_auth;
};

template <>
struct FieldList<RemoteEndpointsConfig> {
    static constexpr std::string_view name = "RemoteEndpointsConfig";
    static constexpr std::tuple fields{
        // The validator reads every integer of the endpoints as a TCP port.
        field("command_server_port", &RemoteEndpointsConfig::command_server_port),
        field("http_port", &RemoteEndpointsConfig::http_port),
        field("prometheus_port", &RemoteEndpointsConfig::prometheus_port),
        field("allow_shutdown", &RemoteEndpointsConfig::allow_shutdown),
        field("http_allowed_hosts", &RemoteEndpointsConfig::http_allowed_hosts),
        field("http_auth", &RemoteEndpointsConfig::http_auth),
    };
};

// How a process that keeps failing is held back; a key that is absent or null keeps its default.
struct CrashLoopConfig {
    std::int64_t failures = 5;      // more failed ends than this...
    std::int64_t window = 10;       // ...within this many seconds start the back-off
    std::int64_t longest_wait = 60; // the doubled waits stop growing at this many seconds
};

template <>
struct FieldList<CrashLoopConfig> {
    static constexpr std::string_view name = "CrashLoopConfig";
    static constexpr std::tuple fields{
        field("failures", &CrashLoopConfig::failures, "More failed ends than this within the window start the back-off"),
        field("window", &CrashLoopConfig::window, "Seconds"),
        field("longest_wait", &CrashLoopConfig::longest_wait, "Seconds the doubling waits before a start grow to at most"),
    };
};

struct ProcessConfig {
    std::string name;
    std::string program;
    std::optional<std::string> arguments;
    std::optional<std::string> working_directory;
    std::optional<StringMap> env;
    std::optional<std::int64_t> respawn_delay = 2; // null: never started again by itself
    std::optional<std::int64_t> kill_delay = 2;
    bool autostart = true;
    std::optional<std::int64_t> autostart_delay = 5;
    std::optional<StringMap> meta;
    std::optional<CrashLoopConfig> crash_loop; // absent: the default back-off
};

// Also the entry's text form in "Process <name> set up with config: <entry>".
template <>
struct FieldList<ProcessConfig> {
    static constexpr std::string_view name = "ProcessConfig";
    static constexpr std::tuple fields{
        required_field("name", &ProcessConfig::name),
        required_field("program", &ProcessConfig::program),
        field("arguments", &ProcessConfig::arguments),
        field("working_directory", &ProcessConfig::working_directory),
        // A variable whose name has a secret's word (is_secret_variable) holds a secret.
        secret_field("env", &ProcessConfig::env, Secrecy::ValuesByKeyName),
        field("respawn_delay", &ProcessConfig::respawn_delay),
        field("kill_delay", &ProcessConfig::kill_delay),
        field("autostart", &ProcessConfig::autostart),
        field("autostart_delay", &ProcessConfig::autostart_delay),
        field("meta", &ProcessConfig::meta),
        field("crash_loop", &ProcessConfig::crash_loop),
    };
};

// Whether the value of an `env` variable of that name is a secret (Secrecy::ValuesByKeyName): one
// of the name's words, in any letter case, is PASSWORD, PASSWD, PASS, PWD, SECRET, TOKEN, KEY,
// APIKEY, CREDENTIAL, CREDENTIALS, PRIVATE or AUTH. Words are split at every ASCII character but
// letters and digits, and where the letter case or letters and digits change: apiKey is api Key,
// DBPassword is DB Password, TOKEN2 is TOKEN 2. KEYBOARD_LAYOUT and MONKEY are not secrets.
bool is_secret_variable(std::string_view name);

struct WatchdogConfig {
    WatchdogOptions options;
    RemoteEndpointsConfig remote_endpoints;
    std::optional<std::vector<ProcessConfig>> processes;
};

template <>
struct FieldList<WatchdogConfig> {
    static constexpr std::string_view name = "WatchdogConfig";
    static constexpr std::tuple fields{
        field("options", &WatchdogConfig::options),
        field("remote_endpoints", &WatchdogConfig::remote_endpoints),
        required_field("processes", &WatchdogConfig::processes),
    };
};
