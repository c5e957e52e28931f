#pragma once

// The reaper's side of the group reaper (see group_reaper.h), without Qt: run by the small
// program of its own that the watchdog starts, or in the forked copy of the watchdog when that
// program cannot be run.
namespace group_reaper {

// The program's file name, looked for beside the watchdog and in its library folder.
inline constexpr const char* PROGRAM_NAME = "vudevuzerizo-reaper";
// The connection to the watchdog, in the program.
inline constexpr int CONNECTION_DESCRIPTOR = 3;

// Reads the groups to watch from `connection` until the watchdog ends, then kills what is left
// of them and ends the process.
[[noreturn]] void serve(int connection);

} // namespace group_reaper
