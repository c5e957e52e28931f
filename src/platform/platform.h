#pragma once

#include <string>
#include <vector>

#include "models/records.h"

// The operating-system layer: one member set, its implementation chosen when the program is
// built (Linux here, Windows under platform/windows/). The node name, the summary and the power
// request need Qt (wd_platform); the rest is in wd_platform_core.

namespace platform {

// Host facts, worked out anew at every call from system calls; the processor type, which needs
// a child process, once per run.
std::string get_node_name();
// The system's own name for itself: "Linux", "Windows", ...
std::string system_name();
std::string get_os_version();
std::string get_cpu();
std::string get_ram_stats();  // "3.21GB/7.66GB"
std::string get_free_space(); // "41.872 GB"
// Six lines: Node, OS, CPU, RAM, FSpace and the runtime version, labels padded to six characters.
std::vector<std::string> get_summary();

// Asks the system to reboot (restart true) or power off; returns when the request was answered.
// Throws RuntimeError when the request fails.
void system_shutdown(bool restart);

// Shows or hides the desktop taskbar; does nothing on Linux.
void set_taskbar_visible(bool visible);

// The boot-history statistics, worked out anew at every call (on Linux from /var/log/wtmp).
// Throws RuntimeError when the history cannot be read.
SystemStats _get_system_stats();

} // namespace platform
