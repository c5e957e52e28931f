#pragma once

#include <string>

// Local time zone set through TZ for the life of the object (a POSIX rule, so no zone database
// is needed).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool _had_value;
    std::string _previous;
};
