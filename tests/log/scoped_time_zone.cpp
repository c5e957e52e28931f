/*
 * Switches the process-wide TZ variable and later restores its earlier value or absence, calling
 * tzset after each change so libc rereads it.
 */
#include "scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

ScopedTimeZone::ScopedTimeZone(const char* tz)
{
    const char* previous = std::getenv("TZ");
    _had_value = previous != nullptr;
    if (previous)
        _previous = previous;
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (_had_value)
        ::setenv("TZ", _previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
