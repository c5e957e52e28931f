// The configuration file: YAML reader, typing and validation, from bytes to the records or the
// collected errors.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "config/config_errors.h"
#include "config/config_loader.h"
#include "fuzz_support.h"
#include "models/json_writer.h"
#include "supervision/process_config_text.h"

namespace {

using nlohmann::ordered_json;

// An unset value becomes null instead of leaving its key out, because fuzz::same also compares the
// number of keys.
ordered_json integer(const std::optional<std::int64_t>& v)
{
    return fuzz::optional(v, [](std::int64_t n) { return ordered_json(n); });
}

// Unset gives null and an empty string gives "", so the two stay distinct in the comparison.
// Ill-formed bytes are replaced by fuzz::text.
ordered_json text(const std::optional<std::string>& v)
{
    return fuzz::optional(v, [](const std::string& s) { return fuzz::text(s); });
}

ordered_json string_map(const std::optional<StringMap>& v)
{
    return fuzz::optional(v, [](const StringMap& map) {
        // Later keys would replace earlier ones in a parsed object: the validator keeps one of each.
        ordered_json object = ordered_json::object();
        // ordered_json keeps insertion order, so the map's iteration order is the order the writer
        // has to follow. Starting from object() makes an empty map read {} and not null, which
        // would differ in type.
        for (const auto& [key, value] : map)
            object[fuzz::as_valid_utf8(key)] = fuzz::text(value);
        return object;
    });
}

// Builds by hand, from the loaded record, what to_json should have written. The order of the
// fields is part of the check: a field added to a record needs its entry here at the same place,
// or each configuration that loads fails the comparison.
ordered_json expected(const WatchdogConfig& c)
{
    ordered_json out;
    out["options"] = {{"hide_taskbar", c.options.hide_taskbar},
                      {"max_history", integer(c.options.max_history)},
                      {"log_target", text(c.options.log_target)},
                      {"quit_key", text(c.options.quit_key)},
                      {"show_key", text(c.options.show_key)},
                      {"hide_key", text(c.options.hide_key)}};
    out["remote_endpoints"] = {{"command_server_port", c.remote_endpoints.command_server_port},
                               {"http_port", c.remote_endpoints.http_port},
                               {"prometheus_port", c.remote_endpoints.prometheus_port},
                               {"allow_shutdown", c.remote_endpoints.allow_shutdown}};
    // Created as an array up front, so that a configuration without hosts gives [] and not null.
    ordered_json hosts = ordered_json::array();
    for (const std::string& host : c.remote_endpoints.http_allowed_hosts)
        hosts.push_back(fuzz::text(host));
    // Assigned after the four fields above, which places http_allowed_hosts fifth and http_auth
    // sixth in the object.
    out["remote_endpoints"]["http_allowed_hosts"] = hosts;
    out["remote_endpoints"]["http_auth"] =
        fuzz::optional(c.remote_endpoints.http_auth, [](const HttpAuthConfig& auth) {
            return ordered_json{{"user", text(auth.user)},
                                {"password_hash", text(auth.password_hash)},
                                {"token", text(auth.token)}};
        });
    // No process list at all gives null, while a list without entries gives [].
    out["processes"] = fuzz::optional(c.processes, [](const std::vector<ProcessConfig>& processes) {
        ordered_json list = ordered_json::array();
        for (const ProcessConfig& p : processes)
            list.push_back({{"name", fuzz::text(p.name)},
                            {"program", fuzz::text(p.program)},
                            {"arguments", text(p.arguments)},
                            {"working_directory", text(p.working_directory)},
                            {"env", string_map(p.env)},
                            {"respawn_delay", integer(p.respawn_delay)},
                            {"kill_delay", integer(p.kill_delay)},
                            {"autostart", p.autostart},
                            {"autostart_delay", integer(p.autostart_delay)},
                            {"meta", string_map(p.meta)},
                            {"crash_loop", fuzz::optional(p.crash_loop, [](const CrashLoopConfig& loop) {
                                 return ordered_json{{"failures", loop.failures},
                                                     {"window", loop.window},
                                                     {"longest_wait", loop.longest_wait}};
                             })}});
        return list;
    });
    return out;
}

std::size_t count(std::string_view text, char c)
{
    std::size_t n = 0;
    for (char d : text)
        n += d == c;
    return n;
}

// "N validation error(s) for WatchdogConfig", then N lines "<path>: <reason>".
void require_errors_with_paths(const std::string& message)
{
    const std::size_t first_end = message.find('\n');
    FUZZ_REQUIRE(first_end != std::string::npos, "a validation error without lines: " + message);
    const std::string head = message.substr(0, first_end);
    // stoul reads the leading digits and stops at the first other character. Rebuilding the head
    // from the number then catches any other spelling: "02 validation errors" yields 2, and the
    // rebuilt text no longer matches.
    const std::size_t n = std::stoul(head);
    FUZZ_REQUIRE(head == std::to_string(n) + (n == 1 ? " validation error" : " validation errors") +
                             " for WatchdogConfig",
                 message);
    FUZZ_REQUIRE(n > 0, message);
    // A reason may quote a value holding line ends, so at least one line per error.
    FUZZ_REQUIRE(count(message, '\n') >= n, message);
    // Only the first error line is checked, since a later line may be the continuation of a quoted
    // value and need not hold a path.
    std::size_t start = first_end + 1;
    // When this is the last line, find returns npos; the length is then still far beyond the end
    // of the message, and substr cuts it there.
    const std::string line = message.substr(start, message.find('\n', start) - start);
    // A separator at position 0 would mean an empty path, as in ": reason".
    FUZZ_REQUIRE(line.find(": ") != std::string::npos && line.find(": ") > 0, "an error without a path: " + line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A view over the raw input, which may hold NUL bytes and ill-formed UTF-8.
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    WatchdogConfig config;
    try {
        // Refusing the input with one of the two error types below is a normal result, and only
        // the form of the message is checked then.
        config = config::load(yaml);
    } catch (const YAMLError& error) {
        const std::string message = error.what();
        FUZZ_REQUIRE(message.starts_with("YAML "), message);
        return 0;
    } catch (const ValidationError& error) {
        require_errors_with_paths(error.what());
        return 0;
    }
    // Anything else escaping (std::exception included) is a finding: the fuzzer reports it.

    // A loaded configuration is one whole record set, written and read back unchanged.
    const std::string written = to_json(config);
    // The parser rejects ill-formed UTF-8, so this also requires the writer to have replaced any
    // invalid bytes from the input.
    FUZZ_REQUIRE_JSON(written, expected(config));

    // Each entry's log form stays on its one log line.
    if (config.processes)
        for (const ProcessConfig& process : *config.processes) {
            const std::string shown = process_config_text(process);
            FUZZ_REQUIRE(shown.find_first_of("\r\n") == std::string::npos && fuzz::is_valid_utf8(shown), shown);
            FUZZ_REQUIRE(shown.starts_with("name="), shown);
        }

    // Its JSON form, itself YAML when it is plain printable ASCII, loads as the same configuration.
    for (char c : written)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return 0;
    // Reached only when every byte written is between 0x20 and 0x7e. One accented letter in a name
    // is enough to end the run before this second load.
    std::string again;
    try {
        // Unset fields were written as null, so the loader has to read null as unset for this to
        // succeed.
        again = to_json(config::load(written));
    } catch (const std::exception& error) {
        // Here a YAMLError or ValidationError is a failure too, because the text comes from a
        // configuration that was already accepted. fail does not return, so the comparison below
        // always has a second text.
        fuzz::fail("the JSON form of a configuration loads", __FILE__, __LINE__, written + "\n" + error.what());
    }
    // Comparing the two texts stands for comparing the records, whose fields the check against
    // expected() has already tied to the first text.
    FUZZ_REQUIRE(again == written, "first:  " + written + "\nsecond: " + again);
    return 0;
}
