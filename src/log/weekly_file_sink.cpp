#include "log/weekly_file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "log/formatter.h"
#include "log/root_sink.h"
#include "models/errors.h"
#include "platform/system_io.h"

namespace {

using std::chrono::system_clock;

std::tm local_time(system_clock::time_point time)
{
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
    return platform::local_time(seconds);
}

// Local midnight at the start of the day `day_offset` days after the date of `date`. mktime
// resolves the zone offset of that very night, so the moment stays at midnight across DST.
system_clock::time_point local_midnight(const std::tm& date, int day_offset)
{
    std::tm midnight{};
    midnight.tm_year = date.tm_year;
    midnight.tm_mon = date.tm_mon;
    midnight.tm_mday = date.tm_mday + day_offset;
    midnight.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&midnight));
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_word(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

} // namespace

WeeklyFileSink::WeeklyFileSink(std::filesystem::path file_name, std::unique_ptr<spdlog::formatter> formatter,
                               Clock clock, std::uint64_t max_size)
    : spdlog::sinks::base_sink<std::mutex>(std::move(formatter)), _file_name(std::move(file_name)),
      _clock(std::move(clock)), _max_size(max_size)
{
    if (_file_name.empty())
        throw RuntimeError("Cannot open log file: no file name given");
    const auto written = platform::modification_time(_file_name);
    _open();
    const auto start = written ? *written : (_clock ? _clock() : system_clock::now());
    _rollover_at = next_rotation_after(start);
}

system_clock::time_point WeeklyFileSink::next_rotation_after(system_clock::time_point start)
{
    const std::tm local = local_time(start);
    const int days_to_tuesday = (2 - local.tm_wday + 7) % 7;
    auto moment = local_midnight(local, days_to_tuesday);
    if (moment <= start)
        moment = local_midnight(local, days_to_tuesday + 7);
    return moment;
}

bool WeeklyFileSink::is_rotated_name(std::string_view entry, std::string_view file_name)
{
    if (entry.size() < file_name.size() + 11 || entry.substr(0, file_name.size()) != file_name ||
        entry[file_name.size()] != '.')
        return false;
    const std::string_view suffix = entry.substr(file_name.size() + 1);
    for (std::size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? suffix[i] != '-' : !is_digit(suffix[i]))
            return false;
    }
    if (suffix.size() == 10)
        return true;
    return suffix[10] == '.' && suffix.size() > 11 && std::all_of(suffix.begin() + 11, suffix.end(), is_word);
}

bool WeeklyFileSink::rotated_before(std::string_view a, std::string_view b)
{
    const std::string_view date_a = a.substr(0, 10);
    const std::string_view date_b = b.substr(0, 10);
    if (date_a != date_b)
        return date_a < date_b;
    const std::string_view part_a = a.substr(date_a.size());
    const std::string_view part_b = b.substr(date_b.size());
    if (part_a.empty() != part_b.empty())
        return part_b.empty();
    // Part numbers by value, also once they outgrow their six digits.
    const auto is_number = [](std::string_view part) {
        return part.size() > 1 && std::all_of(part.begin() + 1, part.end(), is_digit);
    };
    if (is_number(part_a) && is_number(part_b) && part_a.size() != part_b.size())
        return part_a.size() < part_b.size();
    return part_a < part_b;
}

void WeeklyFileSink::_open()
{
    const int fd = platform::open_for_append(_file_name);
    if (fd < 0)
        throw RuntimeError("Cannot open log file " + _file_name.string() + ": " + std::strerror(errno));
    _file.reset(fd);
    const auto size = platform::regular_file_size(fd);
    _regular = size.has_value();
    _size = size.value_or(0);
}

WeeklyFileSink::~WeeklyFileSink()
{
    try {
        _write_out();
    } catch (...) {
        // The process is ending; there is nowhere left to report to.
    }
}

void WeeklyFileSink::flush_()
{
    _write_out();
}

void WeeklyFileSink::_write_out()
{
    if (_pending.empty() || !_file.valid())
        return;
    try {
        _pending.write_out(_file.get());
    } catch (const WriteFailure& error) {
        throw RecordsLost(_write_error(error), error.records_lost());
    }
}

std::string WeeklyFileSink::_write_error(const WriteFailure& error) const
{
    return "Cannot write to log file " + _file_name.string() + ": " + error.code().message();
}

void WeeklyFileSink::sink_it_(const spdlog::details::log_msg& record)
{
    // Nothing below logs, so the text stays valid until it is taken.
    const std::string_view text = Formatter::text_of(*formatter_, record, _line);
    const std::size_t size = text.size() + 1; // with the line feed

    std::string rotation_problem;
    // Without a clock of its own the record's creation time is the current time: it was taken
    // microseconds ago, and one clock read per line fewer counts for a chatty child.
    const auto now = _clock ? _clock() : record.time;
    if (now >= _rollover_at) {
        // What waits belongs to the week that ends.
        _write_out_ahead();
        rotation_problem = _rotate(now);
    } else if (_full_before(size)) {
        _write_out_ahead();
        rotation_problem = _rotate_full();
        // A file that cannot be renamed (a directory without write permission) is tried again
        // after another max_size, not with every record.
        if (_file.valid())
            _size = 0;
    }
    if (!_file.valid())
        _open();

    try {
        _size += size;
        _pending.add_line(_file.get(), text);
    } catch (const WriteFailure& error) {
        _size = _max_size; // taken anew from the file with the next record
        throw RecordsLost(_write_error(error) + (rotation_problem.empty() ? "" : "; " + rotation_problem),
                          error.records_lost());
    }
    if (!rotation_problem.empty())
        throw RuntimeError(rotation_problem);
}

void WeeklyFileSink::_write_out_ahead()
{
    try {
        _write_out();
    } catch (const RecordsLost& error) {
        // The record at hand is not written either.
        throw RecordsLost(error.what(), error.records() + 1);
    }
}

bool WeeklyFileSink::_full_before(std::size_t record_size)
{
    if (!_regular || !_file.valid() || _size + record_size <= _max_size)
        return false;
    // The count can be off after a failed write or when someone else cut the file.
    const auto size = platform::regular_file_size(_file.get());
    if (!size)
        return false;
    _size = *size + _pending.size();
    return _size > 0 && _size + record_size > _max_size;
}

std::string WeeklyFileSink::_week_date(system_clock::time_point moment) const
{
    // The Tuesday a week before the moment: calendar arithmetic, as a DST night is not 24 hours.
    const std::tm moment_date = local_time(moment);
    const std::chrono::year_month_day day{std::chrono::sys_days{
        std::chrono::year_month_day{std::chrono::year{moment_date.tm_year + 1900},
                                    std::chrono::month{static_cast<unsigned>(moment_date.tm_mon + 1)},
                                    std::chrono::day{static_cast<unsigned>(moment_date.tm_mday)}}} -
                                    std::chrono::days{7}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string WeeklyFileSink::_rotate(system_clock::time_point now)
{
    const auto moment = _rollover_at;
    _rollover_at = next_rotation_after(now);

    // A device or pipe named as the log file is written to, never renamed.
    if (_file.valid() && !platform::is_regular_file(_file.get()))
        return {};

    const std::string backup = _file_name.string() + "." + _week_date(moment);
    std::error_code error;
    std::filesystem::remove(backup, error);
    return _rename_to(backup);
}

std::string WeeklyFileSink::_rotate_full()
{
    // The next free part number of this week (the week that ends at the next rotation moment).
    const std::string prefix = _file_name.filename().string() + "." + _week_date(_rollover_at) + ".";
    unsigned long long last = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(_file_name.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string_view number = std::string_view(entry).substr(prefix.size());
        if (!std::all_of(number.begin(), number.end(), is_digit) || number.size() > 18)
            continue;
        last = std::max(last, std::stoull(std::string(number)));
    }
    return _rename_to((_file_name.parent_path() / prefix).string() + fmt::format("{:06}", last + 1));
}

std::string WeeklyFileSink::_rename_to(const std::string& backup)
{
    std::error_code error;
    std::filesystem::rename(_file_name, backup, error);
    if (error)
        return "Cannot rotate log file " + _file_name.string() + " to " + backup + ": " + error.message();
    _file.reset();
    _pending.clear();
    std::string problems;
    _remove_old_backups(problems);
    return problems;
}

void WeeklyFileSink::_remove_old_backups(std::string& problems) const
{
    const std::string name = _file_name.filename().string();
    std::vector<std::string> backups; // without "<name>."
    std::error_code error;
    for (std::filesystem::directory_iterator it(_file_name.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (is_rotated_name(entry, name))
            backups.push_back(entry.substr(name.size() + 1));
    }
    if (error) {
        problems = "Cannot list old log files beside " + _file_name.string() + ": " + error.message();
        return;
    }
    if (backups.size() <= BACKUP_COUNT)
        return;
    std::sort(backups.begin(), backups.end(), [](const std::string& a, const std::string& b) {
        return rotated_before(b, a);
    });
    for (std::size_t i = BACKUP_COUNT; i < backups.size(); ++i) {
        const auto old = _file_name.parent_path() / (name + "." + backups[i]);
        std::filesystem::remove(old, error);
        if (error)
            problems = "Cannot remove old log file " + old.string() + ": " + error.message();
    }
}
