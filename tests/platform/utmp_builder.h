#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/utmp_record.h"

// Login-accounting records as the C library writes them, built byte by byte at the offsets of each
// layout, independently of the reader.
struct RecordFields {
    RecordFields(std::string user_, std::int64_t sec_ = 0, std::int64_t usec_ = 0, std::int16_t type_ = 2,
               std::string line_ = "~", std::string host_ = {})
        : user(std::move(user_)), sec(sec_), usec(usec_), type(type_), line(std::move(line_)), host(std::move(host_))
    {
    }

    std::string user;
    std::int64_t sec;
    std::int64_t usec;
    std::int16_t type; // 2 is boot_time
    std::string line;
    std::string host;
};

std::string record_bytes(platform::utmp::UTmpLayout layout, const RecordFields& fields);

// Field offsets of a layout, as the C library's struct has them.
struct LayoutOffsets {
    std::size_t size;
    std::size_t session;
    std::size_t session_width;
    std::size_t sec;
    std::size_t usec;
    std::size_t time_width;
    std::size_t addr;
    std::size_t unused;
};

LayoutOffsets layout_offsets(platform::utmp::UTmpLayout layout);

// Writes `value` in the host's byte order over `width` bytes at `offset`.
void put_integer(std::string& bytes, std::size_t offset, std::size_t width, std::int64_t value);
void put_text(std::string& bytes, std::size_t offset, std::size_t width, const std::string& text);
