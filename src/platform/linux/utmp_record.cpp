/*
 * Turns the raw bytes of one login-accounting record into a UTmpRecord, and its time into local
 * wall-clock time. The layout picks one of two offset tables, which gives the record size and the
 * places of the fields that differ. decode() compares the size with that table first, because the
 * numeric reads after it check no bounds themselves. time() works later on the decoded seconds and
 * microseconds alone.
 */
#include "platform/linux/utmp_record.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/utsname.h>

#include "models/errors.h"
#include "models/utf8.h"

namespace platform::utmp {

namespace {

struct Offsets {
    std::size_t session;
    std::size_t session_width;
    std::size_t sec;
    std::size_t usec;
    std::size_t time_width;
    std::size_t addr;
    std::size_t unused;
    std::size_t size;
};

// Fields up to exit1 lie at the same offsets in both layouts.
constexpr std::size_t TYPE = 0;
constexpr std::size_t PID = 4;
constexpr std::size_t LINE = 8;
constexpr std::size_t ID = 40;
constexpr std::size_t USER = 44;
constexpr std::size_t HOST = 76;
constexpr std::size_t EXIT0 = 332;
constexpr std::size_t EXIT1 = 334;
constexpr std::size_t LINE_WIDTH = 32;
constexpr std::size_t ID_WIDTH = 4;
constexpr std::size_t USER_WIDTH = 32;
constexpr std::size_t HOST_WIDTH = 256;
constexpr std::size_t UNUSED_WIDTH = 20;

// The four address words at 348 end at 364, and the 20 bytes there end the record at 384, without
// padding.
constexpr Offsets STANDARD_OFFSETS{336, 4, 340, 344, 4, 348, 364, 384};
// The 64-bit fields start on a multiple of 8; 4 trailing bytes round the record up to 400.
constexpr Offsets AARCH64_OFFSETS{336, 8, 344, 352, 8, 360, 376, 400};

const Offsets& offsets(UTmpLayout layout)
{
    return layout == UTmpLayout::AARCH64 ? AARCH64_OFFSETS : STANDARD_OFFSETS;
}

// Copies the bytes instead of casting the pointer, since a view may start at an address that is
// misaligned for T. The caller guarantees that offset + sizeof(T) lies within the bytes.
template <class T>
T native(std::string_view bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A 4-byte field is widened with its sign, so -1 stays -1 in 64 bits.
std::int64_t signed_field(std::string_view bytes, std::size_t offset, std::size_t width)
{
    return width == 8 ? native<std::int64_t>(bytes, offset) : native<std::int32_t>(bytes, offset);
}

std::string text_field(std::string_view bytes, std::size_t offset, std::size_t width)
{
    std::string_view raw = bytes.substr(offset, width);
    // A text that fills its field has no zero byte at the end, so the width bounds it, not a
    // terminator: "ab\0\0" gives "ab", while "abcd" stays whole.
    while (!raw.empty() && raw.back() == '\0')
        raw.remove_suffix(1);
    return replace_invalid_utf8(raw);
}

} // namespace

std::size_t record_size(UTmpLayout layout)
{
    return offsets(layout).size;
}

UTmpLayout layout_for_machine(std::string_view machine)
{
    return machine == "aarch64" ? UTmpLayout::AARCH64 : UTmpLayout::STANDARD;
}

UTmpLayout host_layout()
{
    struct utsname names {};
    if (::uname(&names) != 0)
        throw RuntimeError(std::string("uname failed: ") + std::strerror(errno));
    return layout_for_machine(names.machine);
}

LocalTimestamp UTmpRecord::time() const
{
    using namespace std::chrono;
    // Beyond these the microsecond count of the result would overflow.
    constexpr std::int64_t MAX_SECONDS = 8'000'000'000'000;
    // Together the limits give 8e18 + 1e18 = 9e18 microseconds, below the 64-bit maximum of about
    // 9.22e18.
    constexpr std::int64_t MAX_MICROSECONDS = 1'000'000'000'000'000'000;
    const auto whole = static_cast<std::time_t>(sec);
    std::tm local{};
    // The calendar types hold the years -32767 to 32767 only; beyond, the date would be garbage.
    if (sec > MAX_SECONDS || sec < -MAX_SECONDS || usec > MAX_MICROSECONDS || usec < -MAX_MICROSECONDS ||
        !::localtime_r(&whole, &local) || local.tm_year + 1900 > 32767 || local.tm_year + 1900 < -32767)
        throw RuntimeError("Login-accounting record time out of range: " + std::to_string(sec) + " s " +
                           std::to_string(usec) + " us");
    // tm_mon counts from 0 and tm_year from 1900, while the calendar types take the plain month
    // and year.
    const local_days date{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    // usec need not be below one second: 1'500'000 moves the result 1.5 s past the converted
    // second.
    return date + hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec) + microseconds(usec);
}

UTmpRecord UTmpRecord::decode(std::string_view bytes, UTmpLayout layout)
{
    const Offsets& at = offsets(layout);
    if (bytes.size() != at.size)
        throw RuntimeError("A login-accounting record takes " + std::to_string(at.size) + " bytes, not " +
                           std::to_string(bytes.size()));
    UTmpRecord record;
    // The enum's fixed underlying type can hold every 16-bit value, so an unnamed type number is
    // kept as it is.
    record.type = static_cast<UTmpRecordType>(native<std::int16_t>(bytes, TYPE));
    record.pid = native<std::int32_t>(bytes, PID);
    record.line = text_field(bytes, LINE, LINE_WIDTH);
    record.id = text_field(bytes, ID, ID_WIDTH);
    record.user = text_field(bytes, USER, USER_WIDTH);
    record.host = text_field(bytes, HOST, HOST_WIDTH);
    record.exit0 = native<std::int16_t>(bytes, EXIT0);
    record.exit1 = native<std::int16_t>(bytes, EXIT1);
    record.session = signed_field(bytes, at.session, at.session_width);
    record.sec = signed_field(bytes, at.sec, at.time_width);
    record.usec = signed_field(bytes, at.usec, at.time_width);
    for (std::size_t i = 0; i < record.addr.size(); ++i)
        record.addr[i] = native<std::int32_t>(bytes, at.addr + 4 * i);
    record.unused = text_field(bytes, at.unused, UNUSED_WIDTH);
    return record;
}

} // namespace platform::utmp
