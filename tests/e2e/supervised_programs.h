#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the end-to-end tests see of the programs a watchdog supervises: every process started
// for a supervised process carries the environment variable MARK (the test sets it in the
// process's `env`, and every program started from it inherits it).

inline constexpr const char* MARK = "WD_SUPERVISED_AS";

struct ProcInfo {
    long pid = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
};

std::string read_all(const std::filesystem::path& path);
// A live process (not a zombie).
std::optional<ProcInfo> proc_info(long pid);
// The live processes whose MARK value is "<this test program's pid>/<name>", by name.
std::map<std::string, std::vector<ProcInfo>> marked_processes();
// The MARK value a process entry of this test program sets for the process `name`.
std::string mark_value(const std::string& name);
// The executables of the live children of `pid`, and the pids of those running `executable`.
std::vector<std::string> child_executables(long pid);
std::vector<long> children_running(long pid, const std::string& executable);
// The process's place in the cgroup v2 hierarchy ("/" at its root), empty when unknown.
std::string cgroup_of(long pid);

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A raw command-protocol connection. Each request gets one reply line, sent once the request
// has been carried out on the watchdog's main thread: waiting for the replies keeps the order
// with the HTTP requests that follow.
class CommandLink {
public:
    explicit CommandLink(int port);
    ~CommandLink();
    CommandLink(const CommandLink&) = delete;
    CommandLink& operator=(const CommandLink&) = delete;
    bool connected() const { return _socket >= 0; }
    // Several lines in one write; true once every reply has come (unless not waited for).
    bool send(const std::vector<std::string>& lines, bool wait = true);

private:
    bool replies(std::size_t count);

    int _socket;
    std::string _pending;
    std::size_t _lines = 0;
};

// The cgroup (v2) this test program belongs to, when it may make cgroups beneath it (as root).
std::optional<std::filesystem::path> writable_cgroup2();

// A cgroup that a test makes for one watchdog, named for the test program; removed with
// everything the watchdog left in it.
class TestCgroup {
public:
    explicit TestCgroup(const std::filesystem::path& parent, const std::string& test_name);
    ~TestCgroup();
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;
    const std::filesystem::path& path() const { return _path; }
    // Its place in the hierarchy, as /proc/<pid>/cgroup shows it.
    std::string place() const;
    // The shell command line that moves a program into this cgroup before it runs: `sh -c` it
    // with the program and its arguments after it.
    std::string enter_script() const;

private:
    std::filesystem::path _path;
};

// The pids of the children of `pid` that are zombies (ended, not waited for).
std::vector<long> zombie_children(long pid);
