#pragma once

// The two containments of process_membership.cpp, each in a part of its own: the cgroup files
// (cgroup_membership.cpp) and the subreaper's view of the process tree (subreaper_membership.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::membership {

// The whole file, or what could be read of it. Plain reads: a C++ stream throws when a process
// ends while its /proc files are read, which here is no fault at all.
std::string read_text(const std::filesystem::path& path);
bool write_text(const std::filesystem::path& path, const std::string& text);
// The process ids of a cgroup.procs or a children list.
std::vector<pid_t> pids_in(const std::string& text);

// A cgroup's name from a process name: only plain characters, never one of the kernel's files.
std::string cgroup_name(std::size_t index, const std::string& name);

struct CgroupChoice {
    std::filesystem::path base;
    bool own = false;
    std::string refusal; // why none can be used
};
// Where the processes' cgroups go, made when it must be; a refusal when the watchdog cannot
// write there.
CgroupChoice choose_cgroups();

struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);
std::vector<pid_t> all_pids();
// The children of a process from its threads' lists, without a look at every process of the
// machine; nothing where the kernel keeps no such lists.
std::optional<std::vector<pid_t>> children_of(pid_t pid);
// A process and all its descendants that are alive.
void add_subtree(pid_t root, std::vector<std::int64_t>& found);
// Whether the process's environment holds `variable` ("NAME=value") exactly.
bool carries(pid_t pid, const std::string& variable);

// The children of the supervised processes, alive or not yet waited for by their QProcess.
extern std::set<pid_t> supervised_children;
// Makes the watchdog the subreaper of its descendants and waits for the orphans it adopts (on
// the main thread's event loop); false with errno set when the system refuses.
bool become_subreaper();

} // namespace platform::membership
