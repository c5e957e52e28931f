#include "log/formatter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <typeinfo>

#include "platform/system_io.h"

namespace {

// "YYYY-MM-DD HH:MM:SS" in local time. The local conversion is the costly part, so each thread
// keeps the text of the last second it formatted.
std::string_view local_second_text(std::chrono::seconds whole_seconds)
{
    // The minimum means that nothing is cached yet; starting from 0 would take the first second of
    // the epoch for a hit on an empty text.
    thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
    thread_local std::array<char, 32> cached_text{};
    thread_local std::size_t cached_size = 0;
    if (whole_seconds.count() != cached_second) {
        const auto seconds_value = static_cast<std::time_t>(whole_seconds.count());
        const std::tm local = platform::local_time(seconds_value);
        const auto result = fmt::format_to_n(cached_text.data(), cached_text.size(), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                             local.tm_min, local.tm_sec);
        // format_to_n reports the length of the untruncated text, so it is capped at what the
        // array holds.
        cached_size = std::min(result.size, cached_text.size());
        cached_second = whole_seconds.count();
    }
    // The view points into this thread's cache: it must be used before the next call on the
    // thread, which may overwrite it.
    return {cached_text.data(), cached_size};
}

char* put(char* out, std::string_view text)
{
    // memcpy must not get a null pointer even for zero bytes, and an empty view may hold one.
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// The pieces of a line nearly always have one size ("YYYY-MM-DD HH:MM:SS", four-letter levels,
// three-letter components): a copy of a size known here needs no call.
template <std::size_t Size>
char* put_usual(char* out, std::string_view text)
{
    if (text.size() != Size)
        return put(out, text);
    std::memcpy(out, text.data(), Size);
    return out + Size;
}

// One size change and one copy; the buffer's own append copies in a loop of chunks.
void append_text(spdlog::memory_buf_t& dest, std::string_view text)
{
    const std::size_t start = dest.size();
    dest.resize(start + text.size());
    put(dest.data() + start, text);
}

// The text of the record that RootSink is handing to its outputs on this thread.
struct DispatchedRecord {
    const spdlog::details::log_msg* record = nullptr;
    bool valid = false;
    Formatter::Template line_template = Formatter::Template::NORMAL;
    spdlog::memory_buf_t text;
};

DispatchedRecord& dispatched()
{
    thread_local DispatchedRecord instance;
    return instance;
}

} // namespace

Formatter::Formatter(Template line_template) : _template(line_template) {}

Formatter::DispatchScope::DispatchScope(const spdlog::details::log_msg& record) : _outer(dispatched().record)
{
    DispatchedRecord& current = dispatched();
    current.record = &record;
    // A new record can lie at the address of an earlier one, so text kept from before must not
    // count as its own.
    current.valid = false;
}

Formatter::DispatchScope::~DispatchScope()
{
    // An outer record's text was overwritten by a nested one: its later outputs format anew.
    DispatchedRecord& current = dispatched();
    current.record = static_cast<const spdlog::details::log_msg*>(_outer);
    current.valid = false;
}

void Formatter::format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest)
{
    if (dispatched().record == &record)
        append_text(dest, _shared_text(record));
    else
        _write(record, dest);
}

std::string_view Formatter::text_of(spdlog::formatter& formatter, const spdlog::details::log_msg& record,
                                    spdlog::memory_buf_t& scratch)
{
    // The class is final: the type compares as a pointer, cheaper than a dynamic_cast.
    if (dispatched().record == &record && typeid(formatter) == typeid(Formatter))
        return static_cast<const Formatter&>(formatter)._shared_text(record);
    scratch.clear();
    formatter.format(record, scratch);
    return {scratch.data(), scratch.size()};
}

std::string_view Formatter::_shared_text(const spdlog::details::log_msg& record) const
{
    DispatchedRecord& current = dispatched();
    if (!current.valid || current.line_template != _template) {
        current.text.clear();
        _write(record, current.text);
        current.line_template = _template;
        current.valid = true;
    }
    return {current.text.data(), current.text.size()};
}

void Formatter::_write(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) const
{
    const std::string_view level = level_name(record.level);
    const std::string_view component = component_of(record);
    const std::string_view payload(record.payload.data(), record.payload.size());
    std::string_view second;
    int millis = 0;
    if (_template == Template::NORMAL) {
        using namespace std::chrono;
        const auto since_epoch = record.time.time_since_epoch();
        const auto whole_seconds = floor<seconds>(since_epoch);
        millis = static_cast<int>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());
        second = local_second_text(whole_seconds);
    }
    // One size check for the whole line instead of one per piece.
    const std::size_t start = dest.size();
    const std::size_t size = (_template == Template::NORMAL ? 1 + second.size() + 4 + 2 : 0) + level.size() + 2 +
                             component.size() + 2 + payload.size();
    dest.resize(start + size);
    char* out = dest.data() + start;
    if (_template == Template::NORMAL) {
        *out++ = '[';
        out = put_usual<19>(out, second);
        *out++ = ',';
        *out++ = static_cast<char>('0' + millis / 100);
        *out++ = static_cast<char>('0' + millis / 10 % 10);
        *out++ = static_cast<char>('0' + millis % 10);
        out = put(out, "] ");
    }
    out = put_usual<4>(out, level);
    out = put(out, " [");
    out = put_usual<3>(out, component);
    out = put(out, "] ");
    put(out, payload);
}

std::unique_ptr<spdlog::formatter> Formatter::clone() const
{
    return std::make_unique<Formatter>(_template);
}

std::string_view Formatter::level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return "TRAC";
    case spdlog::level::debug:
        return "DEBU";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    case spdlog::level::err:
        return "ERRO";
    case spdlog::level::critical:
        return "CRIT";
    default:
        return "NOTS";
    }
}

std::string_view Formatter::component_of(const spdlog::details::log_msg& record)
{
    const std::string_view logger_name(record.logger_name.data(), record.logger_name.size());
    return logger_name == CHILD_OUTPUT_LOGGER ? CHILD_OUTPUT_COMPONENT : DEFAULT_COMPONENT;
}
