#pragma once

// The reaper's side (see platform/reaper.h), without Qt and without allocation: run by the small
// program of its own that the watchdog starts, or in a forked copy of the watchdog when that
// program cannot be run (also after a fork from a process with threads).
//
// What it reads from the watchdog, one record a line:
//   g <pid>   watch a process group      f <pid>   forget it
//   c <path>  watch a cgroup             d <path>  forget it
//   m <text>  kill the processes whose environment holds a variable starting with <text>
namespace platform::reaper {

// The program's file name, looked for beside the watchdog and in its library folder.
inline constexpr const char* PROGRAM_NAME = "vudevuzerizo-reaper";
// The connection to the watchdog, in the program.
inline constexpr int CONNECTION_DESCRIPTOR = 3;

// Reads the records from `connection` until the watchdog ends, then ends what is registered
// and ends the process.
[[noreturn]] void serve(int connection);

} // namespace platform::reaper
