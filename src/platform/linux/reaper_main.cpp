// The reaper as a program of its own: a forked copy of the watchdog would keep megabytes of its
// pages for a loop of a few lines.
#include "platform/linux/reaper_serve.h"

int main()
{
    platform::reaper::serve(platform::reaper::CONNECTION_DESCRIPTOR);
}
