#pragma once

#include <chrono>

#include "models/timestamps.h"

inline UtcTimestamp utc_time(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0)
{
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

inline LocalTimestamp local_time(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0)
{
    using namespace std::chrono;
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}
