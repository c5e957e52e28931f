// The one JSON form of the records, for any values they may hold: texts with any bytes, any
// floating-point value, time stamps across the whole range, maps and lists.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "display/display_records.h"
#include "fuzz_support.h"
#include "models/enums.h"
#include "models/json_writer.h"
#include "models/records.h"
#include "models/text_form.h"

namespace {

using nlohmann::ordered_json;

// The range includes both ends, hence N - 1; the array must have at least one member, or the bound
// would wrap around.
template <class E, std::size_t N>
E pick(FuzzedDataProvider& in, const std::array<E, N>& members)
{
    return members[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Picks a member by its name and converts that back to the enum. The dereference relies on
// enum_from_name knowing each name in the table.
template <class E>
E pick_enum(FuzzedDataProvider& in)
{
    const auto& names = EnumNames<E>::names;
    return *enum_from_name<E>(names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)]);
}

// Gives the expected text of a time stamp without a zone suffix. When fuzz::iso_text has no
// answer, the writer's own text is returned, so the later comparison holds for that field whatever
// it says, as long as it is a string.
ordered_json time_text(std::int64_t micros, const std::string& written_form)
{
    // Outside the years the check can write itself, the written form is taken as it is.
    const std::optional<std::string> text = fuzz::iso_text(micros);
    return text ? ordered_json(*text) : ordered_json(written_form);
}

// Draws zero to four pairs. Nothing keeps the keys distinct, so a map may hold the same key twice,
// which expected_map has to allow for.
StringMap string_map(FuzzedDataProvider& in)
{
    StringMap map;
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n)
        map.emplace_back(in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(32));
    return map;
}

ordered_json expected_map(const StringMap& map)
{
    // A repeated key keeps its first place and takes the last value, just as the parsed JSON does:
    // a=1, b=2, a=3 gives {"a":3,"b":2}. Two different keys with invalid bytes can also fall
    // together once those bytes are replaced.
    ordered_json object = ordered_json::object();
    for (const auto& [key, value] : map)
        object[fuzz::as_valid_utf8(key)] = fuzz::text(value);
    return object;
}

// Fills a record from the input, writes it and compares the result with values built from the same
// fields. The order of the Consume calls decides which input bytes reach which field, so moving
// one changes what saved inputs mean.
void process_status(FuzzedDataProvider& in)
{
    ProcessStatus status;
    status.name = in.ConsumeRandomLengthString(32);
    // Without this draw the map stays absent and is expected as null; with it, even an empty map
    // is expected as {}.
    if (in.ConsumeBool())
        status.meta = string_map(in);
    status.current_state = pick_enum<ProcessState>(in);
    status.wished_state = pick_enum<ProcessWishedState>(in);
    status.errors_count = in.ConsumeIntegral<std::int64_t>();
    // Keeps the raw microseconds beside the record, entry i belonging to last_errors[i], so the
    // expected text is computed from the number and not from the time stamp type.
    std::vector<std::int64_t> times;
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
        times.push_back(in.ConsumeIntegral<std::int64_t>());
        status.last_errors.push_back({UtcTimestamp(std::chrono::microseconds(times.back())),
                                      in.ConsumeRandomLengthString(64)});
    }

    const std::string written = to_json(status);
    const ordered_json parsed = ordered_json::parse(written, nullptr, false);
    // The parsed form is indexed below for time stamps, so it must be known to be valid first.
    FUZZ_REQUIRE(!parsed.is_discarded(), written);
    ordered_json errors = ordered_json::array();
    for (std::size_t i = 0; i < status.last_errors.size(); ++i) {
        // The writer's own text, needed only for times that fuzz::iso_text cannot write. A value
        // that is not a string becomes an empty text and then fails the final comparison by its
        // type.
        const std::string shown = parsed["last_errors"][i]["time"].is_string()
                                      ? parsed["last_errors"][i]["time"].get<std::string>() : std::string();
        const std::optional<std::string> plain = fuzz::iso_text(times[i]);
        // These times are UTC and end in Z: 1500000 microseconds is expected as
        // "1970-01-01T00:00:01.500000Z". The fallback already is the complete written text, so
        // nothing is added to it.
        errors.push_back({{"time", plain ? ordered_json(*plain + "Z") : ordered_json(shown)},
                          {"error", fuzz::text(status.last_errors[i].error)}});
    }
    // The keys follow the writer's order, which fuzz::same enforces.
    const ordered_json expected{{"name", fuzz::text(status.name)},
                                {"meta", status.meta ? expected_map(*status.meta) : ordered_json(nullptr)},
                                {"current_state", std::string(enum_name(status.current_state))},
                                {"wished_state", std::string(enum_name(status.wished_state))},
                                {"errors_count", status.errors_count},
                                {"last_errors", errors}};
    FUZZ_REQUIRE_JSON(written, expected);
}

void system_status(FuzzedDataProvider& in)
{
    SystemStatus status;
    status.watchdog_version = in.ConsumeRandomLengthString(16);
    status.state = pick_enum<SystemState>(in);
    const std::int64_t started = in.ConsumeIntegral<std::int64_t>();
    status.time_started = UtcTimestamp(std::chrono::microseconds(started));
    // Holds the raw count for the expected text; it is read only when the record has a commission
    // time, so the zero never stands in for a missing one.
    std::int64_t commission = 0;
    if (in.ConsumeBool()) {
        SystemStats stats;
        stats.last_shutdown_reason = pick_enum<ShutdownReason>(in);
        stats.total_startups = in.ConsumeIntegral<std::int64_t>();
        stats.total_uptime = in.ConsumeFloatingPoint<double>();
        stats.average_uptime = in.ConsumeFloatingPoint<double>();
        stats.power_failures = in.ConsumeIntegral<std::int64_t>();
        if (in.ConsumeBool()) {
            commission = in.ConsumeIntegral<std::int64_t>();
            stats.commission_datetime = LocalTimestamp(std::chrono::microseconds(commission));
        }
        // The statistics are copied into the record only after all their fields are set; later
        // changes to the local variable would not reach the written JSON.
        status.system_stats = stats;
        // Its log form is one line.
        const std::string shown = text_form(stats);
        FUZZ_REQUIRE(shown.find_first_of("\r\n") == std::string::npos && shown.starts_with("last_shutdown_reason="),
                     shown);
    }

    const std::string written = to_json(status);
    const ordered_json parsed = ordered_json::parse(written, nullptr, false);
    FUZZ_REQUIRE(!parsed.is_discarded(), written);
    // Turns a value that is not a string into an empty text instead of letting get throw; the
    // mismatch then shows up in the final comparison with both forms printed.
    const auto as_written = [&](const ordered_json& value) {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    // The start time is UTC and needs a Z, which time_text does not add. It is appended only when
    // fuzz::iso_text could write the time; otherwise the text is the writer's own and already
    // complete.
    ordered_json started_text = time_text(started, as_written(parsed["time_started"]));
    if (fuzz::iso_text(started))
        started_text = started_text.get<std::string>() + "Z";
    // Stays null when the record has no statistics.
    ordered_json stats = nullptr;
    // The commission time is local, so it is expected without a Z: a count of 0 gives
    // "1970-01-01T00:00:00". The nested lookup in the parsed form happens only when that time is
    // set.
    if (const auto& s = status.system_stats)
        stats = {{"last_shutdown_reason", std::string(enum_name(s->last_shutdown_reason))},
                 {"total_startups", s->total_startups},
                 {"total_uptime", fuzz::number(s->total_uptime)},
                 {"average_uptime", fuzz::number(s->average_uptime)},
                 {"power_failures", s->power_failures},
                 {"commission_datetime",
                  s->commission_datetime
                      ? time_text(commission, as_written(parsed["system_stats"]["commission_datetime"]))
                      : ordered_json(nullptr)}};
    const ordered_json expected{{"watchdog_version", fuzz::text(status.watchdog_version)},
                                {"state", std::string(enum_name(status.state))},
                                {"time_started", started_text},
                                {"system_stats", stats}};
    FUZZ_REQUIRE_JSON(written, expected);
}

// Fills a display record in which the optional parts are switched on one by one by a drawn bool,
// so that present and absent parts occur in many combinations.
void display(FuzzedDataProvider& in)
{
    Display d;
    d.name = in.ConsumeRandomLengthString(16);
    // Values in braces are evaluated from left to right, so the width takes its input before the
    // height.
    if (in.ConsumeBool())
        d.physical_size_cm = PhysicalSize{in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()};
    if (in.ConsumeBool())
        d.diagonal_in = in.ConsumeFloatingPoint<double>();
    if (in.ConsumeBool())
        d.current_resolution = Resolution{in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>()};
    if (in.ConsumeBool())
        d.manufacturer = in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool())
        d.current_rotation = pick(in, ROTATIONS);
    // The input id starts out absent and is drawn separately below, so a controller is tested both
    // with and without one.
    if (in.ConsumeBool())
        d.touch_controller = TouchController{in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8),
                                             in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8),
                                             std::nullopt};
    // The bool is drawn only if there is a controller, so a display without one uses up no input
    // here.
    if (d.touch_controller && in.ConsumeBool())
        d.touch_controller->xinput_id = in.ConsumeIntegral<std::int64_t>();
    // Drawn last, although the expected JSON has it right after the manufacturer: the drawing
    // order and the key order are independent.
    d.model = in.ConsumeRandomLengthString(16);

    // Null stands for a display without a touch controller; otherwise the five members replace it.
    ordered_json touch = nullptr;
    if (const auto& t = d.touch_controller)
        touch = {{"vendor", fuzz::text(t->vendor)},
                 {"model_name", fuzz::text(t->model_name)},
                 {"device_node", fuzz::text(t->device_node)},
                 {"serial", fuzz::text(t->serial)},
                 {"xinput_id", t->xinput_id ? ordered_json(*t->xinput_id) : ordered_json(nullptr)}};
    // Both branches of each choice are spelled as ordered_json, because the conditional operator
    // needs one common type. Sizes pass through fuzz::number, which matches the writer's null for
    // values JSON cannot hold.
    const ordered_json expected{
        {"name", fuzz::text(d.name)},
        {"physical_size_cm", d.physical_size_cm ? ordered_json{{"width", fuzz::number(d.physical_size_cm->width)},
                                                               {"height", fuzz::number(d.physical_size_cm->height)}}
                                                : ordered_json(nullptr)},
        {"diagonal_in", d.diagonal_in ? fuzz::number(*d.diagonal_in) : ordered_json(nullptr)},
        {"current_resolution", d.current_resolution ? ordered_json{{"width", d.current_resolution->width},
                                                                   {"height", d.current_resolution->height}}
                                                    : ordered_json(nullptr)},
        {"manufacturer", d.manufacturer ? fuzz::text(*d.manufacturer) : ordered_json(nullptr)},
        {"model", d.model ? fuzz::text(*d.model) : ordered_json(nullptr)},
        {"current_rotation",
         d.current_rotation ? ordered_json(std::string(rotation_value(*d.current_rotation))) : ordered_json(nullptr)},
        {"touch_controller", touch}};
    FUZZ_REQUIRE_JSON(to_json(d), expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The provider hands out default values once the input is used up, empty strings and lowest
    // numbers among them, so an input of any length, even zero, builds a complete record.
    FuzzedDataProvider in(data, size);
    // Draws which record is tested; the record functions go on reading from the same provider, and
    // the double at the end gets what they leave.
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        process_status(in);
        break;
    case 1:
        system_status(in);
        break;
    default:
        display(in);
        break;
    }
    // The shortest form of any double reads back as that double.
    const double v = in.ConsumeFloatingPoint<double>();
    const std::string shown = format_float(v);
    // NaN and the infinities are left out: NaN does not even equal itself, so the read-back
    // comparison could not hold for it.
    if (std::isfinite(v)) {
        // The comparison is exact, with no tolerance, so one digit too few in the text is enough
        // to fail.
        FUZZ_REQUIRE(std::strtod(shown.c_str(), nullptr) == v, shown);
        // A point or an exponent must be present, so that a whole number still looks like a
        // floating-point one: 2 may not be written as a bare "2".
        FUZZ_REQUIRE(shown.find_first_of(".e") != std::string::npos, shown);
    }
    return 0;
}
