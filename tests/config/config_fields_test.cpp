/*
 * Checks that the configuration's field lists, its loader and its printed forms agree on each key.
 * Tables of rows give a key its YAML spelling and the JSON and text expected for it; the tests
 * turn a table into a file, load it, and compare the result with a record built by hand. A further
 * test generates the web UI's JavaScript copy of the field lists and compares it with the file on
 * disk, which it can also rewrite. The last one checks which variable names count as secret.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_loader.h"
#include "config/config_records.h"
#include "models/json_writer.h"
#include "models/text_form.h"

namespace {

// One key of a record, given a value of its own: as written in the file, in the JSON form and
// in the text form.
struct KeyValue {
    std::string key;
    // Has to fit on one line after "key: ", so maps and lists are written in YAML's flow style,
    // such as {room: A1}.
    std::string yaml;
    // The compact spelling that dump() gives, without spaces between tokens.
    std::string json;
    // Follows Python's way of writing values: False, None and single-quoted strings.
    std::string text;
};

// Collects the names in the order for_each_field visits them, which is the order the rows have to
// follow.
template <class Record>
std::vector<std::string> listed_names()
{
    std::vector<std::string> names;
    for_each_field<Record>([&](const auto& f) { names.emplace_back(f.name); });
    return names;
}

std::vector<std::string> keys_of(const std::vector<KeyValue>& rows)
{
    std::vector<std::string> keys;
    for (const auto& row : rows)
        keys.push_back(row.key);
    return keys;
}

// Writes one "key: value" line per row, each behind the same indent. With an indent of two spaces,
// the row for max_history becomes "  max_history: 21".
std::string yaml_lines(const std::vector<KeyValue>& rows, std::string_view indent)
{
    std::string text;
    for (const auto& row : rows)
        text += std::string(indent) + row.key + ": " + row.yaml + "\n";
    return text;
}

// Every key the file accepts reaches the member of its own name: read with distinct values, the
// record equals the one built member by member, and its JSON and text forms show each value under
// its key. A row for each key of the list.
template <class Record>
void expect_each_key_reaches_its_member(const std::vector<KeyValue>& rows, const Record& record,
                                        const Record& expected)
{
    // A field added to a list without a row here, or a row out of order, fails at this point. It
    // is an ASSERT because the per-key checks below would prove little with an incomplete table.
    ASSERT_EQ(keys_of(rows), listed_names<Record>()) << "every key needs a row, in list order";
    // The records are compared through their JSON form, so a difference shows up as readable text
    // in the failure message.
    EXPECT_EQ(to_json(record), to_json(expected));
    // The ordered variant keeps nested keys as they were written. The plain json type would sort
    // them, and crash_loop would come out as failures, longest_wait, window and no longer match
    // its row.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(to_json(record));
    // The added spaces let the first and last keys be searched for like the others. Looking for "
    // key=value " with both spaces keeps a key from matching the tail of a longer one, and keeps
    // 11 from matching the start of 110.
    const std::string text = " " + text_form(record) + " ";
    for (const auto& row : rows) {
        // Names the key in each failure message from this round of the loop.
        SCOPED_TRACE(row.key);
        EXPECT_EQ(json.at(row.key).dump(), row.json);
        EXPECT_NE(text.find(" " + row.key + "=" + row.text + " "), std::string::npos) << text;
    }
}

// The numbers 11 to 16 are all different, so two members swapped by mistake cannot go unnoticed.
// The port is quoted in the YAML and stays a string in both printed forms.
const std::vector<KeyValue> process_rows = {
    {"name", "player", R"("player")", "'player'"},
    {"program", "/usr/bin/player", R"("/usr/bin/player")", "'/usr/bin/player'"},
    {"arguments", "--kiosk", R"("--kiosk")", "'--kiosk'"},
    {"working_directory", "/srv/player", R"("/srv/player")", "'/srv/player'"},
    {"env", "{PORT: '8080'}", R"({"PORT":"8080"})", "{'PORT': '8080'}"},
    {"respawn_delay", "11", "11", "11"},
    {"kill_delay", "12", "12", "12"},
    {"autostart", "no", "false", "False"},
    {"autostart_delay", "13", "13", "13"},
    {"meta", "{room: A1}", R"({"room":"A1"})", "{'room': 'A1'}"},
    {"crash_loop", "{failures: 14, window: 15, longest_wait: 16}", R"({"failures":14,"window":15,"longest_wait":16})",
     "CrashLoopConfig(failures=14, window=15, longest_wait=16)"},
};

// Each of the three keys has its own value here, since equal ones would hide a mix-up between
// quit_key, show_key and hide_key.
const std::vector<KeyValue> option_rows = {
    {"hide_taskbar", "yes", "true", "True"},
    {"max_history", "21", "21", "21"},
    {"log_target", "file:///var/log/wd.log", R"("file:///var/log/wd.log")", "'file:///var/log/wd.log'"},
    {"quit_key", "F1", R"("F1")", "'F1'"},
    {"show_key", "F2", R"("F2")", "'F2'"},
    {"hide_key", "F3", R"("F3")", "'F3'"},
};

// The http_auth row gives only the token; the two members left out still appear, as null in JSON
// and None in text.
const std::vector<KeyValue> endpoint_rows = {
    {"command_server_port", "31", "31", "31"},
    {"http_port", "32", "32", "32"},
    {"prometheus_port", "33", "33", "33"},
    {"allow_shutdown", "no", "false", "False"},
    {"http_allowed_hosts", "[kiosk.example]", R"(["kiosk.example"])", "['kiosk.example']"},
    {"http_auth", "{token: t0k}", R"({"user":null,"password_hash":null,"token":"t0k"})",
     "HttpAuthConfig(user=None, password_hash=None, token='t0k')"},
};

// Both forms of authentication in turn: no file gives all three keys.
const std::vector<KeyValue> user_rows = {
    {"user", "me", R"("me")", "'me'"},
    {"password_hash", "'$y$j9T$a$b'", R"("$y$j9T$a$b")", "'$y$j9T$a$b'"},
};

TEST(ConfigFields, EveryProcessKeyReachesItsOwnMember)
{
    // substr(4) drops the indent of the first row, because "  - " already fills those four
    // columns. The later rows keep theirs and so line up under the first key as parts of the same
    // list entry.
    const WatchdogConfig config = config::load("processes:\n  - " + yaml_lines(process_rows, "    ").substr(4));
    // These two are ASSERTs because front() below needs a list that is present and not empty.
    ASSERT_TRUE(config.processes);
    ASSERT_EQ(config.processes->size(), 1u);
    const ProcessConfig expected{.name = "player",
                                 .program = "/usr/bin/player",
                                 .arguments = "--kiosk",
                                 .working_directory = "/srv/player",
                                 .env = StringMap{{"PORT", "8080"}},
                                 .respawn_delay = 11,
                                 .kill_delay = 12,
                                 .autostart = false,
                                 .autostart_delay = 13,
                                 .meta = StringMap{{"room", "A1"}},
                                 .crash_loop = CrashLoopConfig{.failures = 14, .window = 15, .longest_wait = 16}};
    expect_each_key_reaches_its_member(process_rows, config.processes->front(), expected);
}

TEST(ConfigFields, EveryOptionKeyReachesItsOwnMember)
{
    // The processes key is left without entries, which the loader accepts, so the options can be
    // tested without describing a process.
    const WatchdogConfig config = config::load("options:\n" + yaml_lines(option_rows, "  ") + "processes:\n");
    const WatchdogOptions expected{.hide_taskbar = true,
                                   .max_history = 21,
                                   .log_target = "file:///var/log/wd.log",
                                   .quit_key = "F1",
                                   .show_key = "F2",
                                   .hide_key = "F3"};
    expect_each_key_reaches_its_member(option_rows, config.options, expected);
}

TEST(ConfigFields, EveryEndpointKeyReachesItsOwnMember)
{
    const WatchdogConfig config =
        config::load("remote_endpoints:\n" + yaml_lines(endpoint_rows, "  ") + "processes:\n");
    const HttpAuthConfig token{.user = std::nullopt, .password_hash = std::nullopt, .token = "t0k"};
    const RemoteEndpointsConfig expected{.command_server_port = 31,
                                         .http_port = 32,
                                         .prometheus_port = 33,
                                         .allow_shutdown = false,
                                         .http_allowed_hosts = {"kiosk.example"},
                                         .http_auth = token};
    expect_each_key_reaches_its_member(endpoint_rows, config.remote_endpoints, expected);

    // A second load for the other form of authentication. Its rows sit one level deeper, under
    // http_auth, hence the indent of four.
    const WatchdogConfig with_user =
        config::load("remote_endpoints:\n  http_auth:\n" + yaml_lines(user_rows, "    ") + "processes:\n");
    ASSERT_TRUE(with_user.remote_endpoints.http_auth);
    const HttpAuthConfig& auth = *with_user.remote_endpoints.http_auth;
    EXPECT_EQ(auth.user, "me");
    EXPECT_EQ(auth.password_hash, "$y$j9T$a$b");
    EXPECT_EQ(auth.token, std::nullopt);
    // The unused token is printed as null and not left out, the counterpart of the token-only row
    // above.
    EXPECT_EQ(to_json(auth), R"({"user":"me","password_hash":"$y$j9T$a$b","token":null})");
}

// The web UI's copy of the field lists, as its module config_fields.js says them.
template <class Record>
std::string script_record()
{
    // Builds one member of the JavaScript object: the record's name, then an array with one line
    // per field in list order. A field called x with Secrecy::Value gives "    { name: 'x',
    // secret: 'value' }," and one with neither kind of secrecy gives just its name.
    std::string text = "  " + std::string(FieldList<Record>::name) + ": [\n";
    for_each_field<Record>([&](const auto& f) {
        text += "    { name: '" + std::string(f.name) + "'";
        if (f.secrecy == Secrecy::Value)
            text += ", secret: 'value'";
        else if (f.secrecy == Secrecy::ValuesByKeyName)
            text += ", secret: 'values by key name'";
        text += " },\n";
    });
    return text + "  ],\n";
}

// The UI's config view finds the fields there: a field added to a list reaches the view's check
// (config_view_test.mjs) once this file is written again. WD_WRITE_UI_FIELDS=1 writes it.
TEST(ConfigFields, TheWebUiHasTheFieldListsOfTheConfiguration)
{
    // The comparison covers the whole file, heading comment included, so a change to this wording
    // also means writing the file again.
    const std::string expected =
        "// The configuration's records: their fields in list order, and which values the API hides\n"
        "// (secret: the value, or the values of the keys whose names say secret). Written from the field\n"
        "// lists of src/config/config_records.h by tests/config (WD_WRITE_UI_FIELDS=1); edit those.\n"
        "\n"
        "export const CONFIG_RECORDS = {\n" +
        script_record<WatchdogConfig>() + script_record<WatchdogOptions>() + script_record<RemoteEndpointsConfig>() +
        script_record<HttpAuthConfig>() + script_record<ProcessConfig>() + script_record<CrashLoopConfig>() + "};\n";
    const std::string path = WD_UI_DIR "/js/config_fields.js";
    // Only the presence of the variable counts, so even the value 0 makes the test write. The
    // temporary stream is closed at the end of the statement, and the read below therefore sees
    // the complete new file.
    if (std::getenv("WD_WRITE_UI_FIELDS"))
        std::ofstream(path, std::ios::binary) << expected;
    // Binary mode compares the bytes as they are stored. If the file cannot be opened, the text
    // read is empty and the comparison fails.
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected) << "write it again with WD_WRITE_UI_FIELDS=1";
}

} // namespace

namespace {

// A variable holds a secret when one of its name's words is a secret's word; the words are split at
// '_', '-', '.' and where the letter case or letters and digits change.
TEST(SecretVariables, TheNamesWordsDecide)
{
    // DBPassword splits where the run of capitals meets the capitalised word, giving DB and
    // Password; TOKEN2 splits before the digit. APIKEY has no place to split and is expected to
    // count as a whole. KEYBOARD_LAYOUT and OLDPWD_DIR merely contain KEY and PWD inside longer
    // words, so they do not count, and the empty name and "_-." have no words at all.
    const std::vector<std::pair<std::string, bool>> cases{
        {"PASSWORD", true},       {"DB_PASSWORD", true},    {"db-passwd", true},      {"ftp.pass", true},
        {"MYSQL_PWD", true},      {"Secret_Sauce", true},   {"GITHUB_TOKEN", true},   {"api_key", true},
        {"apiKey", true},         {"DBPassword", true},     {"APIKEY", true},         {"ApiKeyId", true},
        {"AWS_CREDENTIALS", true}, {"credential", true},    {"PRIVATE_KEY_FILE", true}, {"BasicAuth", true},
        {"TOKEN2", true},         {"S3Secret", true},       {"x_auth_", true},        {"--Key--", true},
        {"KEYBOARD_LAYOUT", false}, {"MONKEY", false},      {"PASSPORT_NO", false},   {"AUTHOR", false},
        {"TOKENIZER", false},     {"SECRETARY", false},     {"PATH", false},          {"LANG", false},
        {"DISPLAY", false},       {"OLDPWD_DIR", false},    {"Keyboard", false},      {"", false},
        {"_-.", false},           {"PRIVATEER", false},
    };
    for (const auto& [name, secret] : cases)
        EXPECT_EQ(is_secret_variable(name), secret) << name;
}

} // namespace
