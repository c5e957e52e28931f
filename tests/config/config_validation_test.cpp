#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "models/json_writer.h"

namespace {

// The lines of a ValidationError's message, or the kind and text of any other outcome.
std::vector<std::string> validation_errors(const std::string& yaml)
{
    // Handlers are tried in order, so the one for ValidationError stands before the one that takes
    // any standard exception. Each outcome ends up as a list of lines, so an unexpected one
    // appears with its text in the failed comparison instead of ending the test.
    try {
        config::load(yaml);
    } catch (const ValidationError& error) {
        std::vector<std::string> lines;
        std::string text = error.what();
        std::size_t start = 0;
        // The condition sets end, so each pass takes the text up to the next line break and start
        // moves just past it. For "a\nb" the loop adds "a" and ends with start at 2.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        // Adds what follows the last line break, or the whole text if there was none; for "a\nb"
        // this is "b".
        lines.push_back(text.substr(start));
        return lines;
    } catch (const std::exception& error) {
        return {std::string("unexpected ") + error_kind(error) + ": " + error.what()};
    }
    return {"(valid)"};
}

std::vector<std::string> one_error(const std::string& line)
{
    // With a single fault the header uses the singular. Cases with more faults write out their own
    // header, with the count and the plural.
    return {"1 validation error for WatchdogConfig", line};
}

// One process entry with the given extra lines (indented by four).
std::string process_with(const std::string& lines)
{
    return "processes:\n  - name: player\n    program: /usr/bin/player\n" + lines;
}

// One document that must load. The name appears in the output when a check fails, since all the
// rows run inside a single test.
struct Accepted {
    std::string name;
    std::string yaml;
    // May be left empty, in which case the row only tests that the document loads.
    std::function<void(const WatchdogConfig&)> check;
};

// Needs a process list that is present: the optional is dereferenced unchecked. An empty list
// makes at() throw.
const ProcessConfig& first(const WatchdogConfig& c) { return c.processes->at(0); }

const std::vector<Accepted> accepted_cases = {
    {"only processes, null: all defaults, nothing supervised", "processes:\n",
     [](const WatchdogConfig& c) {
         // A null process list is kept apart from an empty one: here the optional has no value,
         // while [] in the next row gives a list without entries.
         EXPECT_FALSE(c.processes.has_value());
         EXPECT_FALSE(c.options.hide_taskbar);
         EXPECT_EQ(c.options.max_history, 2000);
         EXPECT_EQ(c.options.quit_key, "F10");
         EXPECT_EQ(c.remote_endpoints.command_server_port, 9851);
         EXPECT_EQ(c.remote_endpoints.http_port, 9852);
         EXPECT_EQ(c.remote_endpoints.prometheus_port, 8000);
         EXPECT_TRUE(c.remote_endpoints.allow_shutdown);
     }},
    {"empty sections take the defaults", "options:\nremote_endpoints: ~\nprocesses: []\n",
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(c.processes.has_value());
         EXPECT_TRUE(c.processes->empty());
         // A section that is present but null or empty counts as if it had been left out, so its
         // fields keep their defaults.
         EXPECT_EQ(c.options.show_key, "F11");
         EXPECT_EQ(c.remote_endpoints.prometheus_port, 8000);
     }},
    {"line ends CR LF and a byte-order mark", "\xEF\xBB\xBFoptions:\r\n  max_history: 5\r\nprocesses:\r\n",
     [](const WatchdogConfig& c) { EXPECT_EQ(c.options.max_history, 5); }},
    {"process defaults", process_with(""),
     [](const WatchdogConfig& c) {
         const auto& p = first(c);
         EXPECT_EQ(p.name, "player");
         EXPECT_EQ(p.program, "/usr/bin/player");
         EXPECT_FALSE(p.arguments || p.working_directory || p.env || p.meta);
         EXPECT_EQ(p.respawn_delay, 2);
         EXPECT_EQ(p.kill_delay, 2);
         EXPECT_TRUE(p.autostart);
         EXPECT_EQ(p.autostart_delay, 5);
         EXPECT_FALSE(p.crash_loop.has_value());
     }},
    {"crash_loop given whole, as integers leniently read",
     process_with("    crash_loop:\n      failures: 1\n      window: '5'\n      longest_wait: 4.0\n"),
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(first(c).crash_loop.has_value());
         EXPECT_EQ(first(c).crash_loop->failures, 1);
         EXPECT_EQ(first(c).crash_loop->window, 5);
         EXPECT_EQ(first(c).crash_loop->longest_wait, 4);
     }},
    {"crash_loop keys absent or null keep their defaults", process_with("    crash_loop: {window: 30, longest_wait: ~}\n"),
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(first(c).crash_loop.has_value());
         EXPECT_EQ(first(c).crash_loop->failures, 5);
         EXPECT_EQ(first(c).crash_loop->window, 30);
         EXPECT_EQ(first(c).crash_loop->longest_wait, 60);
     }},
    {"crash_loop null is the default back-off", process_with("    crash_loop:\n"),
     [](const WatchdogConfig& c) { EXPECT_FALSE(first(c).crash_loop.has_value()); }},
    {"crash_loop at the largest values the guard takes",
     process_with("    crash_loop: {failures: 2147483647, window: 2147483, longest_wait: 2147483}\n"),
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(first(c).crash_loop.has_value());
         EXPECT_EQ(first(c).crash_loop->failures, 2147483647);
         EXPECT_EQ(first(c).crash_loop->window, 2147483);
         EXPECT_EQ(first(c).crash_loop->longest_wait, 2147483);
     }},
    {"quoted env value and name", "processes:\n  - name: 'on'\n    program: x\n    env: {PORT: '80'}\n",
     [](const WatchdogConfig& c) {
         EXPECT_EQ(first(c).name, "on");
         EXPECT_EQ(*first(c).env, (StringMap{{"PORT", "80"}}));
     }},
    {"explicit !!str", process_with("    env: {PORT: !!str 80}\n"),
     [](const WatchdogConfig& c) { EXPECT_EQ(*first(c).env, (StringMap{{"PORT", "80"}})); }},
    {"autostart yes", process_with("    autostart: yes\n"), [](const WatchdogConfig& c) { EXPECT_TRUE(first(c).autostart); }},
    {"autostart 'Y'", process_with("    autostart: 'Y'\n"), [](const WatchdogConfig& c) { EXPECT_TRUE(first(c).autostart); }},
    {"autostart 1", process_with("    autostart: 1\n"), [](const WatchdogConfig& c) { EXPECT_TRUE(first(c).autostart); }},
    {"autostart 0.0", process_with("    autostart: 0.0\n"), [](const WatchdogConfig& c) { EXPECT_FALSE(first(c).autostart); }},
    {"autostart 'Off'", process_with("    autostart: 'Off'\n"), [](const WatchdogConfig& c) { EXPECT_FALSE(first(c).autostart); }},
    {"autostart 'f'", process_with("    autostart: f\n"), [](const WatchdogConfig& c) { EXPECT_FALSE(first(c).autostart); }},
    {"autostart null counts as false", process_with("    autostart:\n"),
     [](const WatchdogConfig& c) { EXPECT_FALSE(first(c).autostart); }},
    {"hide_taskbar null counts as false", "options: {hide_taskbar: null}\nprocesses:\n",
     [](const WatchdogConfig& c) { EXPECT_FALSE(c.options.hide_taskbar); }},
    {"allow_shutdown 'no'", "remote_endpoints: {allow_shutdown: 'no'}\nprocesses:\n",
     [](const WatchdogConfig& c) { EXPECT_FALSE(c.remote_endpoints.allow_shutdown); }},
    {"respawn_delay 2.0", process_with("    respawn_delay: 2.0\n"), [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, 2); }},
    {"respawn_delay '3'", process_with("    respawn_delay: '3'\n"), [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, 3); }},
    {"respawn_delay ' -5 '", process_with("    respawn_delay: ' -5 '\n"),
     [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, -5); }},
    {"respawn_delay true", process_with("    respawn_delay: true\n"), [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, 1); }},
    {"respawn_delay 0x10", process_with("    respawn_delay: 0x10\n"), [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, 16); }},
    {"respawn_delay 1:30", process_with("    respawn_delay: 1:30\n"), [](const WatchdogConfig& c) { EXPECT_EQ(first(c).respawn_delay, 90); }},
    {"null delays", process_with("    respawn_delay: ~\n    kill_delay:\n    autostart_delay: null\n"),
     [](const WatchdogConfig& c) {
         EXPECT_FALSE(first(c).respawn_delay.has_value());
         EXPECT_FALSE(first(c).kill_delay.has_value());
         EXPECT_FALSE(first(c).autostart_delay.has_value());
     }},
    {"no range test on numbers but ports", "options: {max_history: -1}\nprocesses:\n",
     [](const WatchdogConfig& c) { EXPECT_EQ(c.options.max_history, -1); }},
    {"ports at both ends of their range",
     "remote_endpoints: {http_port: 0, command_server_port: 65535, prometheus_port: ' 80 '}\nprocesses:\n",
     [](const WatchdogConfig& c) {
         EXPECT_EQ(c.remote_endpoints.http_port, 0);
         EXPECT_EQ(c.remote_endpoints.command_server_port, 65535);
         EXPECT_EQ(c.remote_endpoints.prometheus_port, 80);
     }},
    {"no authentication and no extra hosts by default", "processes:\n",
     [](const WatchdogConfig& c) {
         EXPECT_TRUE(c.remote_endpoints.http_allowed_hosts.empty());
         EXPECT_FALSE(c.remote_endpoints.http_auth.has_value());
     }},
    {"allowed hosts in order; null auth is none",
     "remote_endpoints:\n  http_allowed_hosts: [kiosk.example.org, 'Panel-7']\n  http_auth:\nprocesses:\n",
     [](const WatchdogConfig& c) {
         EXPECT_EQ(c.remote_endpoints.http_allowed_hosts, (std::vector<std::string>{"kiosk.example.org", "Panel-7"}));
         EXPECT_FALSE(c.remote_endpoints.http_auth.has_value());
     }},
    {"authentication by user and password hash",
     "remote_endpoints:\n  http_auth:\n    user: operator\n    password_hash: '$y$j9T$salt$hash'\nprocesses:\n",
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(c.remote_endpoints.http_auth.has_value());
         EXPECT_EQ(c.remote_endpoints.http_auth->user, "operator");
         EXPECT_EQ(c.remote_endpoints.http_auth->password_hash, "$y$j9T$salt$hash");
         EXPECT_FALSE(c.remote_endpoints.http_auth->token.has_value());
     }},
    {"authentication by token", "remote_endpoints:\n  http_auth: {token: s3cr3t}\nprocesses:\n",
     [](const WatchdogConfig& c) {
         ASSERT_TRUE(c.remote_endpoints.http_auth.has_value());
         EXPECT_EQ(c.remote_endpoints.http_auth->token, "s3cr3t");
         EXPECT_FALSE(c.remote_endpoints.http_auth->user.has_value());
     }},
    {"quit_key null: no quit hotkey, the others keep theirs", "options:\n  quit_key:\nprocesses:\n",
     [](const WatchdogConfig& c) {
         EXPECT_FALSE(c.options.quit_key.has_value());
         EXPECT_EQ(c.options.show_key, "F11");
         EXPECT_EQ(c.options.hide_key, "F12");
     }},
    {"max_history null: no limit", "options: {max_history: ~, log_target: ~}\nprocesses:\n",
     [](const WatchdogConfig& c) {
         EXPECT_FALSE(c.options.max_history.has_value());
         EXPECT_FALSE(c.options.log_target.has_value());
     }},
    {"a repeated key takes its last value", "options: {max_history: 10}\noptions: {max_history: 20}\nprocesses:\n",
     [](const WatchdogConfig& c) { EXPECT_EQ(c.options.max_history, 20); }},
    {"whole entries from an anchor",
     "processes:\n  - &base {name: a, program: /bin/a, kill_delay: 7}\n  - {<<: *base, name: b}\n",
     [](const WatchdogConfig& c) {
         ASSERT_EQ(c.processes->size(), 2u);
         EXPECT_EQ(c.processes->at(1).name, "b");
         EXPECT_EQ(c.processes->at(1).program, "/bin/a");
         EXPECT_EQ(c.processes->at(1).kill_delay, 7);
     }},
};

} // namespace

TEST(ConfigValidation, AcceptedDocuments)
{
    for (const auto& c : accepted_cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the try block so that only the load is guarded: an exception thrown by
        // a check is not reported as a document that failed to load.
        WatchdogConfig config;
        try {
            config = config::load(c.yaml);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            // The row has failed already. Going on would run its check on a default record and add
            // misleading failures; the remaining rows still run.
            continue;
        }
        if (c.check)
            c.check(config);
    }
}

TEST(ConfigValidation, MergedMapsKeepTheirOrder)
{
    const auto config = config::load("processes:\n"
                                     "  - name: p\n"
                                     "    program: x\n"
                                     "    env: &common {Z: '1', A: '2'}\n"
                                     "  - name: q\n"
                                     "    program: x\n"
                                     "    env: {<<: *common, M: '3', A: two}\n"
                                     "    meta:\n      b: x\n      a: y\n      b: z\n");
    const auto& q = config.processes->at(1);
    // Z and A come from the anchor and M is new. The entry's own A overrides the merged value but
    // keeps the merged place, so the order is Z, A, M.
    EXPECT_EQ(*q.env, (StringMap{{"Z", "1"}, {"A", "two"}, {"M", "3"}}));
    // The second b replaces the value of the first and stays in the first one's place, ahead of a.
    EXPECT_EQ(*q.meta, (StringMap{{"b", "z"}, {"a", "y"}}));
}

TEST(ConfigValidation, RejectedDocumentsNameThePathAndReason)
{
    struct Rejected {
        std::string yaml;
        std::vector<std::string> errors;
    };
    const std::string root_keys = "(known keys: options, remote_endpoints, processes)";
    const std::string process_keys = "(known keys: name, program, arguments, working_directory, env, respawn_delay, "
                                     "kill_delay, autostart, autostart_delay, meta, crash_loop)";
    const std::string crash_loop = "processes, entry 0 (player, line 2), crash_loop";
    const std::vector<Rejected> cases = {
        {"", one_error("document: must be a mapping, not null")},
        {"# nothing\n", one_error("document: must be a mapping, not null")},
        {"- a\n", one_error("document: must be a mapping, not a list")},
        {"just text\n", one_error("document: must be a mapping, not a string ('just text')")},
        {"options: {}\nremote_endpoints: {}\n", one_error("processes: required key missing")},
        {"option: {}\nprocesses:\n", one_error("option: unknown key " + root_keys)},
        {"options: {max_histroy: 5}\nprocesses:\n",
         one_error("options, max_histroy: unknown key (known keys: hide_taskbar, max_history, log_target, quit_key, "
                   "show_key, hide_key)")},
        {"remote_endpoints: {port: 1}\nprocesses:\n",
         one_error("remote_endpoints, port: unknown key (known keys: command_server_port, http_port, "
                   "prometheus_port, allow_shutdown, http_allowed_hosts, http_auth)")},
        {process_with("    respawn: 2\n"), one_error("processes, entry 0 (player, line 2), respawn: unknown key " + process_keys)},
        {"1: x\nprocesses:\n", one_error("1: key must be a string, not an integer (1)")},
        {process_with("    crash_loop: {failures: 3, retries: 2}\n"),
         one_error(crash_loop + ", retries: unknown key (known keys: failures, window, longest_wait)")},
        {process_with("    crash_loop: [5, 10, 60]\n"), one_error(crash_loop + ": must be a mapping, not a list")},
        {process_with("    crash_loop: 'off'\n"), one_error(crash_loop + ": must be a mapping, not a string ('off')")},
        {process_with("    crash_loop: {window: 10s}\n"), one_error(crash_loop + ", window: must be an integer, not a string ('10s')")},
        {process_with("    crash_loop: {failures: 2.5}\n"), one_error(crash_loop + ", failures: must be an integer, not a float (2.5)")},
        {process_with("    crash_loop: {longest_wait: [60]}\n"),
         one_error(crash_loop + ", longest_wait: must be an integer, not a list")},
        {process_with("    crash_loop: {failures: 0}\n"), one_error(crash_loop + ", failures: must be at least 1 (0)")},
        {process_with("    crash_loop: {window: 0}\n"), one_error(crash_loop + ", window: must be at least 1 (0)")},
        {process_with("    crash_loop: {longest_wait: -60}\n"), one_error(crash_loop + ", longest_wait: must be at least 1 (-60)")},
        {process_with("    crash_loop: {failures: 2147483648}\n"),
         one_error(crash_loop + ", failures: must be at most 2147483647 (2147483648)")},
        {process_with("    crash_loop: {window: 2147484}\n"),
         one_error(crash_loop + ", window: must be at most 2147483 seconds (2147484)")},
        {process_with("    crash_loop: {longest_wait: 9223372036854775807}\n"),
         one_error(crash_loop + ", longest_wait: must be at most 2147483 seconds (9223372036854775807)")},
        // A fault of one key leaves the others checked.
        {process_with("    crash_loop:\n      longest_wait: 0\n      failures: many\n      window: -1\n"),
         {"3 validation errors for WatchdogConfig", crash_loop + ", failures: must be an integer, not a string ('many')",
          crash_loop + ", window: must be at least 1 (-1)", crash_loop + ", longest_wait: must be at least 1 (0)"}},
        {process_with("    env:\n      PORT: 80\n"),
         one_error("processes, entry 0 (player, line 2), env, key PORT: must be a string, not an integer (80)")},
        {process_with("    env: {A: yes, B: 1.5, C: 2024-01-31, D: ~}\n"),
         {"4 validation errors for WatchdogConfig",
          "processes, entry 0 (player, line 2), env, key A: must be a string, not a boolean (yes)",
          "processes, entry 0 (player, line 2), env, key B: must be a string, not a float (1.5)",
          "processes, entry 0 (player, line 2), env, key C: must be a string, not a timestamp (2024-01-31)",
          "processes, entry 0 (player, line 2), env, key D: must be a string, not null"}},
        {process_with("    meta: {on: x, 80: y}\n"),
         {"2 validation errors for WatchdogConfig",
          "processes, entry 0 (player, line 2), meta, key on: the key must be a string, not a boolean (on)",
          "processes, entry 0 (player, line 2), meta, key 80: the key must be a string, not an integer (80)"}},
        {process_with("    env: [A=1]\n"), one_error("processes, entry 0 (player, line 2), env: must be a mapping, not a list")},
        {process_with("    meta: text\n"), one_error("processes, entry 0 (player, line 2), meta: must be a mapping, not a string ('text')")},
        {"processes:\n  - name: on\n    program: x\n", one_error("processes, entry 0 (line 2), name: must be a string, not a boolean (on)")},
        {"processes:\n  - name:\n    program: 1.5\n",
         {"2 validation errors for WatchdogConfig", "processes, entry 0 (line 2), name: must be a string, not null",
          "processes, entry 0 (line 2), program: must be a string, not a float (1.5)"}},
        {"processes:\n  - program: x\n  - name: b\n",
         {"2 validation errors for WatchdogConfig", "processes, entry 0 (line 2), name: required key missing",
          "processes, entry 1 (b, line 3), program: required key missing"}},
        {process_with("    program: !!binary aGVsbG8=\n"),
         one_error("processes, entry 0 (player, line 2), program: must be a string, not binary data")},
        {process_with("    arguments: 20\n"), one_error("processes, entry 0 (player, line 2), arguments: must be a string, not an integer (20)")},
        {process_with("    working_directory: [a]\n"),
         one_error("processes, entry 0 (player, line 2), working_directory: must be a string, not a list")},
        {"options: {log_target: 2024-01-31 10:00:00}\nprocesses:\n",
         one_error("options, log_target: must be a string, not a timestamp (2024-01-31 10:00:00)")},
        {"options: {quit_key: 10}\nprocesses:\n", one_error("options, quit_key: must be a string, not an integer (10)")},
        {process_with("    autostart: 2\n"), one_error("processes, entry 0 (player, line 2), autostart: must be a boolean, not an integer (2)")},
        {process_with("    autostart: maybe\n"),
         one_error("processes, entry 0 (player, line 2), autostart: must be a boolean, not a string ('maybe')")},
        {process_with("    autostart: 0.5\n"), one_error("processes, entry 0 (player, line 2), autostart: must be a boolean, not a float (0.5)")},
        {process_with("    autostart: [yes]\n"), one_error("processes, entry 0 (player, line 2), autostart: must be a boolean, not a list")},
        {"remote_endpoints: {allow_shutdown: ~}\nprocesses:\n",
         one_error("remote_endpoints, allow_shutdown: must be a boolean, not null")},
        {process_with("    respawn_delay: 2.5\n"),
         one_error("processes, entry 0 (player, line 2), respawn_delay: must be an integer, not a float (2.5)")},
        {process_with("    respawn_delay: 2s\n"),
         one_error("processes, entry 0 (player, line 2), respawn_delay: must be an integer, not a string ('2s')")},
        {process_with("    respawn_delay: '5.0'\n"),
         one_error("processes, entry 0 (player, line 2), respawn_delay: must be an integer, not a string ('5.0')")},
        {process_with("    respawn_delay: ''\n"),
         one_error("processes, entry 0 (player, line 2), respawn_delay: must be an integer, not a string ('')")},
        {process_with("    kill_delay: .inf\n"), one_error("processes, entry 0 (player, line 2), kill_delay: must be an integer, not a float (.inf)")},
        {process_with("    kill_delay: .nan\n"), one_error("processes, entry 0 (player, line 2), kill_delay: must be an integer, not a float (.nan)")},
        {process_with("    kill_delay: 2024-01-31\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: must be an integer, not a timestamp (2024-01-31)")},
        {process_with("    kill_delay: 9223372036854775808\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: integer out of the 64-bit range (9223372036854775808)")},
        {process_with("    kill_delay: '-9223372036854775809'\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: integer out of the 64-bit range (-9223372036854775809)")},
        {process_with("    kill_delay: 1.0e+30\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: integer out of the 64-bit range (1.0e+30)")},
        {process_with("    kill_delay: 9223372036854775807.0\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: integer out of the 64-bit range (9223372036854775807.0)")},
        {"remote_endpoints: {http_port: ~}\nprocesses:\n", one_error("remote_endpoints, http_port: must be an integer, not null")},
        {"remote_endpoints: {http_port: {a: 1}}\nprocesses:\n",
         one_error("remote_endpoints, http_port: must be an integer, not a mapping")},
        {"remote_endpoints: {http_port: 99999}\nprocesses:\n",
         one_error("remote_endpoints, http_port: port out of the range 0 to 65535 (99999)")},
        {"remote_endpoints: {command_server_port: -1, prometheus_port: '65536'}\nprocesses:\n",
         {"2 validation errors for WatchdogConfig",
          "remote_endpoints, command_server_port: port out of the range 0 to 65535 (-1)",
          "remote_endpoints, prometheus_port: port out of the range 0 to 65535 (65536)"}},
        {"remote_endpoints: {prometheus_port: 80.5}\nprocesses:\n",
         one_error("remote_endpoints, prometheus_port: must be an integer, not a float (80.5)")},
        {"remote_endpoints: {http_allowed_hosts: kiosk}\nprocesses:\n",
         one_error("remote_endpoints, http_allowed_hosts: must be a list, not a string ('kiosk')")},
        {"remote_endpoints: {http_allowed_hosts: [kiosk, 10, on]}\nprocesses:\n",
         {"2 validation errors for WatchdogConfig",
          "remote_endpoints, http_allowed_hosts, entry 1: must be a string, not an integer (10)",
          "remote_endpoints, http_allowed_hosts, entry 2: must be a string, not a boolean (on)"}},
        {"remote_endpoints: {http_auth: {token: t, password_hash: h}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth: give either token or user and password_hash, not both")},
        {"remote_endpoints: {http_auth: {token: t, user: u}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth: give either token or user and password_hash, not both")},
        {"remote_endpoints: {http_auth: {password_hash: h}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth, user: required key missing (password_hash is given)")},
        {"remote_endpoints: {http_auth: {user: u}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth, password_hash: required key missing (user is given)")},
        {"remote_endpoints: {http_auth: {token: ''}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth, token: must not be empty")},
        {"remote_endpoints: {http_auth: {token: 12345}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth, token: must be a string, not an integer (12345)")},
        {"remote_endpoints: {http_auth: {}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth: must give token, or user and password_hash")},
        {"remote_endpoints: {http_auth: {token: t, realm: x}}\nprocesses:\n",
         one_error("remote_endpoints, http_auth, realm: unknown key (known keys: user, password_hash, token)")},
        {"remote_endpoints: {http_auth: s3cr3t}\nprocesses:\n",
         one_error("remote_endpoints, http_auth: must be a mapping, not a string ('s3cr3t')")},
        {"options: [a]\nprocesses:\n", one_error("options: must be a mapping, not a list")},
        {"remote_endpoints: 5\nprocesses:\n", one_error("remote_endpoints: must be a mapping, not an integer (5)")},
        {"processes: {name: a}\n", one_error("processes: must be a list, not a mapping")},
        {"processes: player\n", one_error("processes: must be a list, not a string ('player')")},
        {"processes:\n  -\n  - text\n",
         {"2 validation errors for WatchdogConfig", "processes, entry 0 (line 2): must be a mapping, not null",
          "processes, entry 1 (line 3): must be a mapping, not a string ('text')"}},
        // Long or multi-line values are shortened in the message, which stays one line per error.
        {process_with("    kill_delay: |\n      line one\n      line two\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: must be an integer, not a string ('line one\\nline two\\n')")},
        {process_with("    kill_delay: " + std::string(70, 'x') + "\n"),
         one_error("processes, entry 0 (player, line 2), kill_delay: must be an integer, not a string ('" + std::string(60, 'x') +
                   "...')")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validation_errors(c.yaml), c.errors) << c.yaml;
}

TEST(ConfigValidation, AllFaultsOfAFileAreReportedTogether)
{
    const std::string yaml = "options:\n"
                             "  max_history: lots\n"
                             "remote_endpoints:\n"
                             "  allow_shutdown: 2\n"
                             "processes:\n"
                             "  - name: a\n"
                             "    program: /bin/a\n"
                             "  - name: b\n"
                             "    program: /bin/b\n"
                             "    env:\n"
                             "      PORT: 80\n";
    EXPECT_EQ(validation_errors(yaml),
              (std::vector<std::string>{"3 validation errors for WatchdogConfig",
                                        "options, max_history: must be an integer, not a string ('lots')",
                                        "remote_endpoints, allow_shutdown: must be a boolean, not an integer (2)",
                                        "processes, entry 1 (b, line 8), env, key PORT: must be a string, not an integer (80)"}));
}

TEST(ConfigValidation, YamlFaultsAreYamlErrors)
{
    // Three faults that come before any check of keys: a second document in the same stream, an
    // unknown tag, and a list that is never closed.
    EXPECT_THROW(config::load("processes:\n---\nprocesses:\n"), YAMLError);
    EXPECT_THROW(config::load("processes: !custom [1]\n"), YAMLError);
    EXPECT_THROW(config::load("processes: [\n"), YAMLError);
}

TEST(ConfigValidation, LoadReadsAStream)
{
    // The overload for streams must give the same result as the one for strings.
    std::istringstream in("options: {max_history: 7}\nprocesses:\n");
    EXPECT_EQ(config::load(in).options.max_history, 7);
}

TEST(ConfigJson, EveryFieldInOrderWithDefaultsAndNulls)
{
    const auto config = config::load("options:\n  quit_key: ~\n"
                                     "processes:\n"
                                     "  - name: player\n"
                                     "    program: /usr/bin/player\n"
                                     "    env: {B: '2', A: \"1\"}\n"
                                     "    respawn_delay: null\n");
    EXPECT_EQ(to_json(config),
              R"({"options":{"hide_taskbar":false,"max_history":2000,"log_target":null,"quit_key":null,)"
              R"("show_key":"F11","hide_key":"F12"},)"
              R"("remote_endpoints":{"command_server_port":9851,"http_port":9852,"prometheus_port":8000,)"
              R"("allow_shutdown":true,"http_allowed_hosts":[],"http_auth":null},)"
              R"("processes":[{"name":"player","program":"/usr/bin/player","arguments":null,)"
              R"("working_directory":null,"env":{"B":"2","A":"1"},"respawn_delay":null,"kill_delay":2,)"
              R"("autostart":true,"autostart_delay":5,"meta":null,"crash_loop":null}]})");
}

TEST(ConfigJson, CrashLoopShowsEveryValueWithTheDefaultsFilledIn)
{
    const auto config = config::load(process_with("    crash_loop: {window: 3}\n"));
    const std::string json = to_json(config);
    EXPECT_NE(json.find(R"("meta":null,"crash_loop":{"failures":5,"window":3,"longest_wait":60}}])"), std::string::npos)
        << json;
}

TEST(ConfigJson, AbsentProcessListIsNull)
{
    // The absent list is written as null and not as [], so the JSON still tells it apart from an
    // empty list.
    EXPECT_EQ(to_json(config::load("processes:\n")),
              R"({"options":{"hide_taskbar":false,"max_history":2000,"log_target":null,"quit_key":"F10",)"
              R"("show_key":"F11","hide_key":"F12"},)"
              R"("remote_endpoints":{"command_server_port":9851,"http_port":9852,"prometheus_port":8000,)"
              R"("allow_shutdown":true,"http_allowed_hosts":[],"http_auth":null},"processes":null})");
}
