#include "log/formatter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/system_io.h"

namespace {

void append(spdlog::memory_buf_t& dest, std::string_view text)
{
    dest.append(text.data(), text.data() + text.size());
}

// "YYYY-MM-DD HH:MM:SS,mmm" in local time. The local conversion is the costly part, so each
// thread keeps the text of the last second it formatted.
void append_local_time(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = static_cast<int>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());

    thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
    thread_local std::array<char, 32> cached_text{};
    thread_local std::size_t cached_size = 0;
    if (whole_seconds.count() != cached_second) {
        const auto seconds_value = static_cast<std::time_t>(whole_seconds.count());
        const std::tm local = platform::local_time(seconds_value);
        const auto result = fmt::format_to_n(cached_text.data(), cached_text.size(), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                             local.tm_min, local.tm_sec);
        cached_size = std::min(result.size, cached_text.size());
        cached_second = whole_seconds.count();
    }
    dest.append(cached_text.data(), cached_text.data() + cached_size);
    const char fraction[4] = {',', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10)};
    dest.append(fraction, fraction + 4);
}

} // namespace

Formatter::Formatter(Template line_template) : _template(line_template) {}

void Formatter::format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest)
{
    if (_template == Template::NORMAL) {
        dest.push_back('[');
        append_local_time(dest, record.time);
        append(dest, "] ");
    }
    append(dest, level_name(record.level));
    append(dest, " [");
    append(dest, component_of(record));
    append(dest, "] ");
    dest.append(record.payload.data(), record.payload.data() + record.payload.size());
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
