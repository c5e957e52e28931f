#include "config/config_validator.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config_errors.h"
#include "models/record_fields.h"

namespace config {
namespace {

// A value shown in a message: long or multi-line texts are shortened and escaped.
std::string shown_text(const std::string& text)
{
    // Counted in bytes of the input, not of the output: 60 newlines come out as 120 characters and
    // still get no "...".
    constexpr std::size_t limit = 60;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const char c = text[i];
        // Line breaks must not survive, because `run` puts one error on each line of its message.
        // The cast further down matters where char is signed: bytes of a UTF-8 sequence would be
        // negative there and be taken for control characters.
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            out += '?';
        else
            out += c;
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

// What a node is, as the second half of "must be X, not <description>".
std::string describe(const YamlNode& node)
{
    switch (node.kind) {
    case YamlNodeKind::Mapping:
        return "a mapping";
    case YamlNodeKind::Sequence:
        return "a list";
    case YamlNodeKind::Scalar:
        break;
    }
    const std::string text = shown_text(node.text);
    switch (node.type) {
    case YamlScalarType::Null:
        return "null";
    case YamlScalarType::Bool:
        return "a boolean (" + text + ")";
    case YamlScalarType::Int:
        // An integer scalar without `int_value` was recognised as a number but does not fit 64
        // bits, so the message tells the two cases apart.
        return node.int_value ? "an integer (" + text + ")" : "an integer beyond the 64-bit range (" + text + ")";
    case YamlScalarType::Float:
        return "a float (" + text + ")";
    case YamlScalarType::Timestamp:
        return "a timestamp (" + text + ")";
    case YamlScalarType::Binary:
        return "binary data";
    case YamlScalarType::String:
        break;
    }
    return "a string ('" + text + "')";
}

// A fixed ASCII set, so the result does not depend on the locale and bytes above 0x7F are simply
// no white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII letters only; other bytes pass unchanged, which is enough for the words `lax_bool`
// compares with.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether a null value is accepted. What an accepted null does depends on the target: an optional
// is emptied, a boolean becomes false, and a plain integer keeps its value.
enum class Nulls { Refused, Allowed };

// The path of a value: section, list index and key, as "processes, entry 0 (player, line 12), env, key PORT".
using Path = std::vector<std::string>;

// Takes the path by value, so the caller's path stays as it was and can be extended again for the
// next key or entry.
Path operator+(Path path, std::string part)
{
    path.push_back(std::move(part));
    return path;
}

class Validator {
public:
    WatchdogConfig run(const YamlNode& document)
    {
        WatchdogConfig config;
        if (document.kind != YamlNodeKind::Mapping) {
            error({}, "must be a mapping, not " + describe(document));
        } else {
            record(document, {}, listed_fields(config, Nulls::Allowed));
        }
        if (!_errors.empty()) {
            const std::size_t n = _errors.size();
            std::string message = std::to_string(n) + (n == 1 ? " validation error" : " validation errors") +
                                  " for WatchdogConfig";
            for (const auto& line : _errors)
                message += "\n" + line;
            throw ValidationError(message);
        }
        return config;
    }

private:
    // One allowed key of a record. `apply` gets the value and the path that already includes the
    // key; the callbacks refer to the caller's output record, so a table must not outlive that
    // record.
    struct Field {
        std::string_view name;
        bool required;
        std::function<void(const YamlNode&, const Path&)> apply;
    };

    // Records a fault and returns, so the caller has to leave its target alone and go on. Path
    // parts are joined by ", ": {"remote_endpoints", "http_port"} gives "remote_endpoints,
    // http_port: ...", and an empty path gives "document: ...".
    void error(const Path& path, const std::string& reason)
    {
        std::string where;
        for (const auto& part : path)
            where += (where.empty() ? "" : ", ") + part;
        _errors.push_back((where.empty() ? std::string("document") : where) + ": " + reason);
    }

    // A record: declared keys only, each given to its field; missing required keys reported after
    // the others, in declaration order.
    void record(const YamlNode& node, const Path& path, const std::vector<Field>& fields)
    {
        // Views into the names held by `fields`, which stays alive for the whole call. The caller
        // must have checked that `node` is a mapping; any other kind has no entries and would only
        // yield missing keys.
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, value] : node.entries) {
            // Plain keys are typed like values: 8080 as a key is an integer and refused, while
            // "8080" in quotes is a string and goes on to the name lookup.
            if (!key->is_string()) {
                error(path + describe_key(*key), "key must be a string, not " + describe(*key));
                continue;
            }
            const Field* field = nullptr;
            for (const auto& f : fields)
                if (f.name == key->text)
                    field = &f;
            // The known keys are listed in table order, so a misspelt key can be corrected from
            // the message alone. Nothing is applied, and the remaining keys are still checked.
            if (!field) {
                std::string known;
                for (const auto& f : fields)
                    known += (known.empty() ? "" : ", ") + std::string(f.name);
                error(path + shown_text(key->text), "unknown key (known keys: " + known + ")");
                continue;
            }
            // Marked before the value is converted: a required key with a bad value gets the error
            // about its value, and not a second one saying that it is missing.
            seen.insert(field->name);
            field->apply(*value, path + std::string(field->name));
        }
        for (const auto& f : fields)
            if (f.required && !seen.contains(f.name))
                error(path + std::string(f.name), "required key missing");
    }

    // A list or mapping used as a key has no text of its own and is shown as "?".
    static std::string describe_key(const YamlNode& key)
    {
        return key.kind == YamlNodeKind::Scalar ? shown_text(key.text) : "?";
    }

    // On false the error is already recorded, so callers just return and must not add their own.
    bool expect_mapping(const YamlNode& node, const Path& path)
    {
        if (node.kind == YamlNodeKind::Mapping)
            return true;
        error(path, "must be a mapping, not " + describe(node));
        return false;
    }

    // Strings only: a number, boolean, timestamp or (unless allowed) null is refused.
    template <class Target>
    void string_field(const YamlNode& node, const Path& path, Target& target, Nulls nulls)
    {
        // Emptying the optional is not the same as leaving it: a null quit_key removes the default
        // "F10", whereas an absent key keeps it.
        if (node.is_null() && nulls == Nulls::Allowed) {
            target = std::nullopt;
            return;
        }
        if (const auto s = strict_string(node, path))
            target = *s;
    }

    // The common gate for text values. The resolved type decides, not the look: plain 8080 is
    // refused as an integer, "8080" in quotes passes. The error is recorded here, so an empty
    // result needs no further message.
    std::optional<std::string> strict_string(const YamlNode& node, const Path& path)
    {
        if (node.is_string())
            return node.text;
        error(path, "must be a string, not " + describe(node));
        return std::nullopt;
    }

    // Booleans: YAML booleans, 0 and 1 (also as floats), and "0", "1", true/false, yes/no, on/off,
    // t/f, y/n as strings in any case.
    void bool_field(const YamlNode& node, const Path& path, bool& target, Nulls nulls)
    {
        if (node.is_null() && nulls == Nulls::Allowed) {
            // Null means false and not the default: "autostart:" without a value turns autostart
            // off, although an absent key leaves it true.
            target = false;
            return;
        }
        if (const auto b = lax_bool(node))
            target = *b;
        else
            error(path, "must be a boolean, not " + describe(node));
    }

    static std::optional<bool> lax_bool(const YamlNode& node)
    {
        if (node.kind != YamlNodeKind::Scalar)
            return std::nullopt;
        switch (node.type) {
        case YamlScalarType::Bool:
            return node.bool_value;
        case YamlScalarType::Int:
            // `int_value` is empty for an integer beyond 64 bits. An empty optional equals neither
            // 0 nor 1, so the dereference below is reached only with a value present.
            if (node.int_value == 0 || node.int_value == 1)
                return *node.int_value == 1;
            return std::nullopt;
        case YamlScalarType::Float:
            if (node.float_value == 0.0 || node.float_value == 1.0)
                return node.float_value == 1.0;
            return std::nullopt;
        case YamlScalarType::String: {
            // The whole word must match after lowering: "Yes" and "ON" are accepted, " yes " with
            // blanks is not, unlike the numbers read by `int_field`.
            const std::string word = lower(node.text);
            for (auto t : {"1", "true", "yes", "on", "t", "y"})
                if (word == t)
                    return true;
            for (auto f : {"0", "false", "no", "off", "f", "n"})
                if (word == f)
                    return false;
            return std::nullopt;
        }
        // Null, timestamps and binary data have no boolean reading. A null that is allowed was
        // already dealt with in `bool_field`.
        default:
            return std::nullopt;
        }
    }

    // Integers: YAML integers, floats without a fraction, booleans as 1 and 0, and strings holding
    // a whole decimal number with an optional sign and surrounding white space.
    template <class Target>
    void int_field(const YamlNode& node, const Path& path, Target& target, Nulls nulls)
    {
        if (node.is_null() && nulls == Nulls::Allowed) {
            // Decided at compile time because a plain std::int64_t cannot be assigned nullopt.
            // Such a target has no way to hold null and keeps its value.
            if constexpr (std::is_assignable_v<Target&, std::nullopt_t>)
                target = std::nullopt;
            return;
        }
        if (node.kind != YamlNodeKind::Scalar) {
            error(path, "must be an integer, not " + describe(node));
            return;
        }
        switch (node.type) {
        case YamlScalarType::Int:
            if (node.int_value)
                target = *node.int_value;
            else
                error(path, "integer out of the 64-bit range (" + shown_text(node.text) + ")");
            return;
        case YamlScalarType::Bool:
            target = node.bool_value ? 1 : 0;
            return;
        case YamlScalarType::Float: {
            const double v = node.float_value;
            // Infinity and NaN must go first, as the range test would let NaN through. Then 2.0 is
            // taken as 2 and 2.5 is refused. The lower bound, -2^63, is a valid value; the upper,
            // 2^63, is one too many. Both are exact as doubles, and converting a value outside
            // them would be undefined behaviour.
            if (!std::isfinite(v) || v != std::trunc(v)) {
                error(path, "must be an integer, not " + describe(node));
            } else if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
                error(path, "integer out of the 64-bit range (" + shown_text(node.text) + ")");
            } else {
                target = static_cast<std::int64_t>(v);
            }
            return;
        }
        case YamlScalarType::String:
            // Two levels of optional keep two messages apart: " 12 " gives 12, "12a" gives no
            // outer value and "must be an integer", twenty nines give an empty inner value and
            // "out of the 64-bit range".
            if (const auto parsed = whole_number(node.text)) {
                if (*parsed)
                    target = **parsed;
                else
                    error(path, "integer out of the 64-bit range (" + shown_text(node.text) + ")");
            } else {
                error(path, "must be an integer, not " + describe(node));
            }
            return;
        default:
            error(path, "must be an integer, not " + describe(node));
            return;
        }
    }

    // " -12 " -> -12; empty inner result: a whole number beyond 64 bits; nullopt: no whole number.
    static std::optional<std::optional<std::int64_t>> whole_number(std::string_view text)
    {
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && is_space(text.back()))
            text.remove_suffix(1);
        // One sign at most: in "+-5" the second sign meets the digit check and is refused, and a
        // lone "-" leaves nothing and is refused as well.
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        if (text.empty())
            return std::nullopt;
        // Gathered without sign in 64 unsigned bits, because the smallest value,
        // -9223372036854775808, has a magnitude that a signed 64-bit integer cannot hold.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // After an overflow the loop still looks at the remaining characters, so twenty nines
            // followed by "x" count as no number and not as a number out of range.
            if (overflow || __builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
                __builtin_add_overflow(magnitude, std::uint64_t(c - '0'), &magnitude))
                overflow = true;
        }
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The negative side reaches one further: 9223372036854775808 is out of range, while the
        // same digits with "-" are the smallest value.
        if (overflow || magnitude > max + (negative ? 1 : 0))
            return std::optional<std::int64_t>{};
        // That smallest value is returned directly, since its magnitude cannot be cast to a
        // positive signed number and then negated.
        if (negative)
            return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
        return static_cast<std::int64_t>(magnitude);
    }

    // A map from string to string, keys in file order; null where allowed.
    void map_field(const YamlNode& node, const Path& path, std::optional<StringMap>& target)
    {
        if (node.is_null()) {
            target = std::nullopt;
            return;
        }
        if (!expect_mapping(node, path))
            return;
        StringMap map;
        // All or nothing: one bad entry keeps the whole map from being stored, but the loop goes
        // on so that each bad entry gets its own error.
        bool ok = true;
        for (const auto& [key, value] : node.entries) {
            if (!key->is_string()) {
                // The inner parentheses join the text first. Without them `path + "key "` would
                // add one path part and the key a second one, with a comma between them.
                error(path + ("key " + describe_key(*key)), "the key must be a string, not " + describe(*key));
                ok = false;
                continue;
            }
            const auto text = strict_string(*value, path + ("key " + shown_text(key->text)));
            if (text)
                map.emplace_back(key->text, *text);
            else
                ok = false;
        }
        if (ok)
            target = std::move(map);
    }

    // One field of a record's field list, read into the member by the member's type.
    void member_value(const YamlNode& node, const Path& path, std::string& target, Nulls)
    {
        // `string_field` cannot serve a plain std::string, which has no null state. So null is
        // refused here whatever `nulls` says, which is why a process needs a real name and
        // program.
        if (const auto s = strict_string(node, path))
            target = *s;
    }
    void member_value(const YamlNode& node, const Path& path, std::optional<std::string>& target, Nulls nulls)
    {
        string_field(node, path, target, nulls);
    }
    void member_value(const YamlNode& node, const Path& path, std::optional<StringMap>& target, Nulls)
    {
        map_field(node, path, target);
    }
    void member_value(const YamlNode& node, const Path& path, bool& target, Nulls nulls)
    {
        bool_field(node, path, target, nulls);
    }
    // The constraint limits this overload to the two 64-bit integer forms. A listed member of a
    // type without an overload then fails to compile instead of being read in an unintended way.
    template <class Target>
        requires std::is_same_v<Target, std::int64_t> || std::is_same_v<Target, std::optional<std::int64_t>>
    void member_value(const YamlNode& node, const Path& path, Target& target, Nulls nulls)
    {
        int_field(node, path, target, nulls);
    }

    // The sections: null keeps the defaults.
    void member_value(const YamlNode& node, const Path& path, WatchdogOptions& target, Nulls)
    {
        if (!node.is_null())
            options(node, path, target);
    }
    void member_value(const YamlNode& node, const Path& path, RemoteEndpointsConfig& target, Nulls)
    {
        if (!node.is_null())
            remote_endpoints(node, path, target);
    }
    void member_value(const YamlNode& node, const Path& path, std::optional<std::vector<ProcessConfig>>& target, Nulls)
    {
        processes(node, path, target);
    }

    void member_value(const YamlNode& node, const Path& path, std::optional<CrashLoopConfig>& target, Nulls)
    {
        crash_loop(node, path, target);
    }
    void member_value(const YamlNode& node, const Path& path, std::vector<std::string>& target, Nulls)
    {
        string_list_field(node, path, target);
    }
    void member_value(const YamlNode& node, const Path& path, std::optional<HttpAuthConfig>& target, Nulls)
    {
        http_auth(node, path, target);
    }

    // The keys of a record with a field list, each read into its member of `out` by
    // `read(node, path, member)`.
    template <ListedRecord Record, class Read>
    std::vector<Field> listed_fields(Record& out, Read read)
    {
        std::vector<Field> fields;
        for_each_field<Record>([&](const auto& f) {
            if constexpr (is_stored_field<std::remove_cvref_t<decltype(f)>>) {
                const auto member = f.access;
                fields.push_back({f.name, f.required,
                                  [&out, member, read](const YamlNode& v, const Path& p) { read(v, p, out.*member); }});
            }
        });
        return fields;
    }

    // The same, each member read by its type.
    template <ListedRecord Record>
    std::vector<Field> listed_fields(Record& out, Nulls nulls)
    {
        return listed_fields(out, [this, nulls](const YamlNode& v, const Path& p, auto& member) {
            member_value(v, p, member, nulls);
        });
    }

    void options(const YamlNode& node, const Path& path, WatchdogOptions& out)
    {
        if (!expect_mapping(node, path))
            return;
        // Null is allowed for each option: "max_history:" without a value lifts the limit, and
        // "hide_key:" removes the hotkey.
        record(node, path, listed_fields(out, Nulls::Allowed));
    }

    void remote_endpoints(const YamlNode& node, const Path& path, RemoteEndpointsConfig& out)
    {
        if (!expect_mapping(node, path))
            return;
        // Every integer of the endpoints is a port.
        record(node, path, listed_fields(out, [this](const YamlNode& v, const Path& p, auto& member) {
                   if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::int64_t>)
                       port_field(v, p, member);
                   else
                       member_value(v, p, member, Nulls::Refused);
               }));
    }

    // A TCP port; 0 lets the system choose one.
    void port_field(const YamlNode& node, const Path& path, std::int64_t& target)
    {
        // The detour through an empty optional shows whether `int_field` succeeded. If it failed,
        // its error is recorded and the range check is skipped, so one bad value gives one
        // message.
        std::optional<std::int64_t> value;
        int_field(node, path, value, Nulls::Refused);
        if (!value)
            return;
        // Checked before storing, so the target keeps its default when, for instance, 70000 is
        // given.
        if (*value < 0 || *value > 65535)
            error(path, "port out of the range 0 to 65535 (" + std::to_string(*value) + ")");
        else
            target = *value;
    }

    // A list of strings; null counts as empty.
    void string_list_field(const YamlNode& node, const Path& path, std::vector<std::string>& target)
    {
        if (node.is_null()) {
            target.clear();
            return;
        }
        if (node.kind != YamlNodeKind::Sequence) {
            error(path, "must be a list, not " + describe(node));
            return;
        }
        std::vector<std::string> list;
        // As with maps, the list is stored only if each entry is a string, while the faults of all
        // entries are reported by index, counted from 0.
        bool ok = true;
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            const auto text = strict_string(*node.items[i], path + ("entry " + std::to_string(i)));
            if (text)
                list.push_back(*text);
            else
                ok = false;
        }
        if (ok)
            target = std::move(list);
    }

    // Either user and password_hash, or token; null means no authentication.
    void http_auth(const YamlNode& node, const Path& path, std::optional<HttpAuthConfig>& out)
    {
        if (node.is_null()) {
            out = std::nullopt;
            return;
        }
        if (!expect_mapping(node, path))
            return;
        HttpAuthConfig auth;
        const std::size_t errors_before = _errors.size();
        const auto non_empty = [&](const YamlNode& v, const Path& p, std::optional<std::string>& target) {
            if (const auto s = strict_string(v, p)) {
                if (s->empty())
                    error(p, "must not be empty");
                else
                    target = *s;
            }
        };
        record(node, path, listed_fields(auth, non_empty));
        if (_errors.size() != errors_before)
            return;
        if (auth.token && (auth.user || auth.password_hash))
            error(path, "give either token or user and password_hash, not both");
        else if (auth.user && !auth.password_hash)
            error(path + "password_hash", "required key missing (user is given)");
        else if (auth.password_hash && !auth.user)
            error(path + "user", "required key missing (password_hash is given)");
        else if (!auth.token && !auth.password_hash)
            error(path, "must give token, or user and password_hash");
        else
            out = std::move(auth);
    }

    // Null means the default back-off; within the mapping a null key keeps its default.
    void crash_loop(const YamlNode& node, const Path& path, std::optional<CrashLoopConfig>& out)
    {
        if (node.is_null()) {
            out = std::nullopt;
            return;
        }
        if (!expect_mapping(node, path))
            return;
        CrashLoopConfig loop;
        const std::size_t errors_before = _errors.size();
        record(node, path, listed_fields(loop, Nulls::Allowed));
        // The guard counts in an int and its timers in milliseconds in an int.
        constexpr std::int64_t most_seconds = std::numeric_limits<int>::max() / 1000;
        const auto in_range = [&](const char* key, std::int64_t value, std::int64_t most, const char* unit) {
            if (value < 1)
                error(path + key, "must be at least 1 (" + std::to_string(value) + ")");
            else if (value > most)
                error(path + key, "must be at most " + std::to_string(most) + unit + " (" + std::to_string(value) + ")");
        };
        in_range("failures", loop.failures, std::numeric_limits<int>::max(), "");
        in_range("window", loop.window, most_seconds, " seconds");
        in_range("longest_wait", loop.longest_wait, most_seconds, " seconds");
        if (_errors.size() == errors_before)
            out = loop;
    }

    void processes(const YamlNode& node, const Path& path, std::optional<std::vector<ProcessConfig>>& out)
    {
        // Null leaves the optional empty, whereas an empty list "[]" yields a list with no
        // entries; the record keeps the two apart.
        if (node.is_null()) {
            out = std::nullopt;
            return;
        }
        if (node.kind != YamlNodeKind::Sequence) {
            error(path, "must be a list, not " + describe(node));
            return;
        }
        std::vector<ProcessConfig> list;
        list.reserve(node.items.size());
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            ProcessConfig entry;
            process(*node.items[i], path + entry_label(*node.items[i], i), entry);
            // An entry with faults is appended too and the loop goes on, so the faults of all
            // processes are reported. The list cannot get out in that state, as `run` throws.
            list.push_back(std::move(entry));
        }
        out = std::move(list);
    }

    // "entry 0 (player, line 12)": an operator finds the entry by its name or its line.
    static std::string entry_label(const YamlNode& node, std::size_t index)
    {
        std::string label = "entry " + std::to_string(index) + " (";
        if (node.kind == YamlNodeKind::Mapping) {
            for (const auto& [key, value] : node.entries) {
                if (key->kind == YamlNodeKind::Scalar && key->text == "name" && value->kind == YamlNodeKind::Scalar &&
                    value->type == YamlScalarType::String && !value->text.empty()) {
                    label += value->text + ", ";
                    break;
                }
            }
        }
        return label + "line " + std::to_string(node.mark.line) + ")";
    }

    void process(const YamlNode& node, const Path& path, ProcessConfig& out)
    {
        if (!expect_mapping(node, path))
            return;
        // Absent keys keep the defaults of ProcessConfig, for example a respawn_delay of 2. A null
        // respawn_delay empties the field, which means no restart.
        record(node, path, listed_fields(out, Nulls::Allowed));
    }

    // One finished line per fault, in the order found. Missing keys of a record follow the faults
    // inside it.
    std::vector<std::string> _errors;
};

} // namespace

// A new Validator for each call, so no errors carry over from one document to the next.
WatchdogConfig validate_config(const YamlNode& document)
{
    return Validator().run(document);
}

} // namespace config
