// The `log_target` option: standard error, syslog://host[:port][/facility] or
// file://<path>[?max_size=<size>].

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "log/log_target.h"
#include "models/errors.h"

namespace {

// Searches the parser's own table, so the name written later is one the table holds. An empty
// result means that no entry has this number, and the caller treats that as a failure.
std::string facility_name(int number)
{
    for (const auto& [name, value] : LogTarget::FACILITIES)
        if (value == number)
            return std::string(name);
    return {};
}

std::string shown(const LogTarget& target)
{
    return "kind " + std::to_string(static_cast<int>(target.kind)) + " host [" + target.host + "] port " +
           std::to_string(target.port) + " facility " + std::to_string(target.facility) + " file [" +
           target.file_name.string() + "] max size " + std::to_string(target.max_file_size);
}

// Compares every field the round trip can carry, so a part lost or altered in writing or reading
// shows even when the kind matches.
bool same(const LogTarget& a, const LogTarget& b)
{
    return a.kind == b.kind && a.host == b.host && a.port == b.port && a.facility == b.facility &&
           a.file_name == b.file_name && a.max_file_size == b.max_file_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string value(reinterpret_cast<const char*>(data), size);
    LogTarget target;
    try {
        target = parse_log_target(value);
    } catch (const RuntimeError& error) {
        // Refusing a value is a normal outcome and ends the run, but the empty value has to parse,
        // and a refusal has to carry a message.
        FUZZ_REQUIRE(!value.empty(), "the empty value is standard error");
        FUZZ_REQUIRE(std::string_view(error.what()).size() > 0, value);
        return 0;
    }

    std::string written;
    switch (target.kind) {
    case LogTarget::Kind::STANDARD_ERROR:
        FUZZ_REQUIRE(value.empty(), "only the empty value means standard error: " + value);
        return 0;
    case LogTarget::Kind::SYSLOG: {
        FUZZ_REQUIRE(!target.host.empty(), value);
        FUZZ_REQUIRE(target.port != 0, value);
        const std::string facility = facility_name(target.facility);
        FUZZ_REQUIRE(!facility.empty(), "a facility outside the table: " + shown(target));
        // A host that brackets cannot hold unambiguously is not written back.
        if (target.host.find_first_of("]@/?#") != std::string::npos)
            return 0;
        written = "syslog://[" + target.host + "]:" + std::to_string(target.port) + "/" + facility;
        break;
    }
    case LogTarget::Kind::FILE:
        FUZZ_REQUIRE(target.file_name.is_absolute(), shown(target));
        // The path is written without escapes, so a ? or # in it would be read back as the start
        // of the query or fragment and the comparison would fail for no reason.
        if (target.file_name.string().find_first_of("?#") != std::string::npos)
            return 0;
        // The size is an unsigned number but has to fit a signed 64-bit one too, and zero is not
        // accepted as a parsed limit.
        FUZZ_REQUIRE(target.max_file_size > 0 &&
                         target.max_file_size <= std::uint64_t(std::numeric_limits<std::int64_t>::max()),
                     shown(target));
        written = "file://" + target.file_name.string() + "?max_size=" + std::to_string(target.max_file_size);
        break;
    case LogTarget::Kind::WINDOWS_EVENT_LOG:
        return 0;
    }

    // The target written out as a URL reads back as the same target.
    LogTarget again;
    // Unlike the first parse, a refusal here is a failure, since the text was built from a target
    // the parser had already accepted.
    try {
        again = parse_log_target(written);
    } catch (const RuntimeError& error) {
        fuzz::fail("a written target parses", __FILE__, __LINE__, written + ": " + error.what());
    }
    FUZZ_REQUIRE(same(target, again), "value: " + value + "\nwritten: " + written + "\nfirst:  " + shown(target) +
                                          "\nsecond: " + shown(again));
    return 0;
}
