// The group reaper as a program of its own: a forked copy of the watchdog would keep megabytes
// of its pages for a loop of a few lines.
#include "supervision/group_reaper_serve.h"

int main()
{
    group_reaper::serve(group_reaper::CONNECTION_DESCRIPTOR);
}
