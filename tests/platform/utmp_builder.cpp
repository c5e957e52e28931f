/*
 * Builds login-accounting records as raw bytes for the tests. record_bytes starts from a
 * zero-filled string of the layout's size and writes the given fields over it, taking from
 * layout_offsets the positions that differ between layouts.
 */
#include "utmp_builder.h"

#include <cstring>
#include <stdexcept>

using platform::utmp::UTmpLayout;

LayoutOffsets layout_offsets(UTmpLayout layout)
{
    if (layout == UTmpLayout::AARCH64)
        return {400, 336, 8, 344, 352, 8, 360, 376};
    // The time fields are 4 bytes wide here and 8 above, so the offsets after the session field
    // differ.
    return {384, 336, 4, 340, 344, 4, 348, 364};
}

void put_integer(std::string& bytes, std::size_t offset, std::size_t width, std::int64_t value)
{
    switch (width) {
    case 2: {
        const auto v = static_cast<std::int16_t>(value);
        std::memcpy(bytes.data() + offset, &v, 2);
        break;
    }
    case 4: {
        // The value should fit the width: the cast drops the higher bits without an error.
        const auto v = static_cast<std::int32_t>(value);
        std::memcpy(bytes.data() + offset, &v, 4);
        break;
    }
    case 8:
        std::memcpy(bytes.data() + offset, &value, 8);
        break;
    default:
        throw std::invalid_argument("width");
    }
}

void put_text(std::string& bytes, std::size_t offset, std::size_t width, const std::string& text)
{
    // A text that fills its field exactly is accepted and then has no zero byte after it.
    if (text.size() > width)
        throw std::invalid_argument("text wider than its field: " + text);
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

std::string record_bytes(UTmpLayout layout, const RecordFields& fields)
{
    const LayoutOffsets at = layout_offsets(layout);
    std::string bytes(at.size, '\0');
    put_integer(bytes, 0, 2, fields.type);
    put_integer(bytes, 4, 4, 0);
    put_text(bytes, 8, 32, fields.line);
    put_text(bytes, 44, 32, fields.user);
    put_text(bytes, 76, 256, fields.host);
    put_integer(bytes, at.sec, at.time_width, fields.sec);
    put_integer(bytes, at.usec, at.time_width, fields.usec);
    return bytes;
}
