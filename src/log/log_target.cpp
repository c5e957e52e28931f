/*
 * Turns the text of a log target option into a filled-in LogTarget, or throws RuntimeError with a
 * message that quotes the offending value or explains what is allowed. The text is first cut into
 * URL parts without any checking; the scheme, compared without regard to case, then picks the
 * reader that gives those parts their meaning. The parts are views into the caller's string, and
 * only what goes into the result is copied. Nothing is opened or connected here, and no state is
 * kept between calls.
 */
#include "log/log_target.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "models/errors.h"
#include "platform/event_log_sink.h"

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The casts matter: std::tolower has undefined behaviour for a negative char, which a
    // non-ASCII byte can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The parts of "<scheme>:[//<netloc>]<path>[?<query>][#<fragment>]"; nothing is decoded.
struct UrlParts {
    // All four views point into the string given to split_url, which must outlive them.
    std::string_view scheme;
    std::string_view netloc;
    std::string_view path;
    std::string_view query; // without the "?"
};

UrlParts split_url(std::string_view url)
{
    UrlParts parts;
    // Without a colon every part stays empty, and the empty scheme ends as an unknown one in
    // parse_log_target.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return parts;
    parts.scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = std::min(rest.find_first_of("/?#"), rest.size());
        parts.netloc = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
    parts.path = rest.substr(0, path_end);
    // When a '#' comes first, the rest is all fragment, so a '?' inside it starts no query.
    if (path_end < rest.size() && rest[path_end] == '?') {
        const std::string_view query = rest.substr(path_end + 1);
        parts.query = query.substr(0, std::min(query.find('#'), query.size()));
    }
    return parts;
}

std::string facility_table()
{
    std::string table = "{";
    for (const auto& [name, number] : LogTarget::FACILITIES) {
        // Above 1 means that an entry already follows the opening brace, so the first entry gets
        // no comma: "{'auth': 4, 'authpriv': 10, ...}".
        if (table.size() > 1)
            table += ", ";
        table += "'" + std::string(name) + "': " + std::to_string(number);
    }
    return table + "}";
}

std::uint16_t parse_port(std::string_view text, const std::string& log_target)
{
    if (text.empty())
        return LogTarget::DEFAULT_SYSLOG_PORT;
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops quietly at the first non-digit, so the end is compared too: "51x" would
    // otherwise pass as 51.
    if (error != std::errc() || end != text.data() + text.size() || port > 65535)
        throw RuntimeError("Invalid port '" + std::string(text) + "' in log target: " + log_target +
                           " (must be a number from 0 to 65535)");
    // Port 0 is accepted and means the default, just like a missing port.
    return port == 0 ? LogTarget::DEFAULT_SYSLOG_PORT : static_cast<std::uint16_t>(port);
}

LogTarget parse_syslog(const UrlParts& url, const std::string& log_target)
{
    LogTarget target;
    target.kind = LogTarget::Kind::SYSLOG;

    std::string_view host_and_port = url.netloc;
    // User information is dropped up to the last '@', so an '@' within it does not end up in the
    // host.
    if (const auto at = host_and_port.rfind('@'); at != std::string_view::npos)
        host_and_port.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    // Brackets protect the colons of an IPv6 address: "[::1]:1514" gives host "::1" and port
    // "1514".
    if (host_and_port.substr(0, 1) == "[") {
        const auto close = host_and_port.find(']');
        if (close == std::string_view::npos)
            throw RuntimeError("Malformed url for log target: " + log_target);
        host = host_and_port.substr(1, close - 1);
        const std::string_view after = host_and_port.substr(close + 1);
        if (const auto colon = after.find(':'); colon != std::string_view::npos)
            port = after.substr(colon + 1);
    } else {
        // The first colon ends the host, so an unbracketed "::1" yields an empty host and is
        // rejected below.
        const auto colon = host_and_port.find(':');
        host = host_and_port.substr(0, colon);
        if (colon != std::string_view::npos)
            port = host_and_port.substr(colon + 1);
    }
    if (host.empty())
        throw RuntimeError("Malformed url for log target: " + log_target);
    target.host = std::string(host);

    std::string_view facility = url.path;
    // Slashes are trimmed at both ends, so "/local0/" names local0, while "/" alone leaves the
    // default facility in place. Unlike the scheme, the name must match in case.
    while (!facility.empty() && facility.front() == '/')
        facility.remove_prefix(1);
    while (!facility.empty() && facility.back() == '/')
        facility.remove_suffix(1);
    if (!facility.empty()) {
        const auto found = std::find_if(LogTarget::FACILITIES.begin(), LogTarget::FACILITIES.end(),
                                        [facility](const auto& entry) { return entry.first == facility; });
        if (found == LogTarget::FACILITIES.end())
            throw RuntimeError("Invalid facility name " + std::string(facility) +
                               " must be one of these: " + facility_table());
        target.facility = found->second;
    }

    target.port = parse_port(port, log_target);
    return target;
}

// "<digits>" bytes, or with K, M or G (either case) for units of 2^10, 2^20 or 2^30 bytes.
std::uint64_t parse_size(std::string_view text, const std::string& log_target)
{
    std::uint64_t unit = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        switch (std::tolower(static_cast<unsigned char>(digits.back()))) {
        case 'k':
            unit = 1ull << 10;
            break;
        case 'm':
            unit = 1ull << 20;
            break;
        case 'g':
            unit = 1ull << 30;
            break;
        default:
            break;
        }
        // A unit other than 1 shows that a suffix letter was recognised; any other trailing letter
        // stays and makes the number check fail.
        if (unit != 1)
            digits.remove_suffix(1);
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Dividing the limit by the unit tests the product without overflowing, and keeps the result
    // within a signed 64-bit integer. "10M" gives 10 * 1048576 = 10485760, whereas "K" alone
    // leaves no digits and is refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || count == 0 ||
        count > std::numeric_limits<std::int64_t>::max() / unit)
        throw RuntimeError("Invalid max_size '" + std::string(text) + "' in log target: " + log_target +
                           " (must be a number of bytes above 0, optionally followed by K, M or G)");
    return count * unit;
}

LogTarget parse_file(const UrlParts& url, const std::string& log_target)
{
    if (url.path.empty())
        throw RuntimeError("Cannot open log file: the log target " + log_target + " names no file");
    LogTarget target;
    target.kind = LogTarget::Kind::FILE;
    // A relative name, as in "file:logs/app.log", is resolved against the working directory at
    // this moment, so later directory changes do not move the log.
    target.file_name = std::filesystem::absolute(std::filesystem::path(std::string(url.path)));
    // Other query items are ignored, as the whole query was before the size could be set.
    for (std::string_view query = url.query; !query.empty();) {
        const auto amp = std::min(query.find('&'), query.size());
        const std::string_view item = query.substr(0, amp);
        // The last item has no '&' after it, so amp + 1 would exceed the size; the bound empties
        // the query and ends the loop. If max_size is repeated, the last one wins, but each must
        // be valid.
        query.remove_prefix(std::min(amp + 1, query.size()));
        constexpr std::string_view KEY = "max_size=";
        if (item.substr(0, KEY.size()) == KEY)
            target.max_file_size = parse_size(item.substr(KEY.size()), log_target);
    }
    return target;
}

} // namespace

LogTarget parse_log_target(const std::string& log_target)
{
    if (log_target.empty())
        return {};
    const UrlParts url = split_url(log_target);
    if (equals_ignoring_case(url.scheme, "syslog"))
        return parse_syslog(url, log_target);
    if (equals_ignoring_case(url.scheme, "file"))
        return parse_file(url, log_target);
    // Only the scheme counts here; the rest of the URL is not looked at.
    if (equals_ignoring_case(url.scheme, "winevt")) {
        if (!platform::has_event_log())
            throw RuntimeError("winevt:// logtarget is supported only under Windows");
        LogTarget target;
        target.kind = LogTarget::Kind::WINDOWS_EVENT_LOG;
        return target;
    }
    throw RuntimeError("Unknown scheme for log target: " + log_target);
}
