#pragma once

#include <QtGlobal>

// A small process forked at start that outlives the watchdog by a moment only: when the
// watchdog ends in any way (a SIGKILL included) its connection closes, and the reaper kills the
// process groups of the children still registered, then ends itself. It catches what the death
// signal of the direct children cannot: the programs a launcher script started.
namespace group_reaper {

// Forks the reaper. Call first in main, before any thread exists.
void start();
// Register or forget a child's process group; nothing happens when the reaper was not started.
void watch(qint64 group);
void forget(qint64 group);

} // namespace group_reaper
