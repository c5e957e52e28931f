/*
 * Reads what runs under a given process out of /proc, talks to a line-based command port, and
 * makes throwaway cgroups. The process queries start from a fresh listing of the numeric folders
 * in /proc and then read files per pid, so a process may end between the two steps and is then
 * skipped or yields an empty name. Ownership is told by an environment variable whose value starts
 * with this test program's pid. CommandLink and TestCgroup hold a socket and a directory, which
 * their destructors give back.
 */
#include "supervised_programs.h"

#include <algorithm>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>

#include "http_client.h"
#include "proc_files.h"

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A zombie counts as not running and gives nullopt, just as a pid that has gone does.
std::optional<ProcInfo> proc_info(long pid)
{
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one that ends it. In "42 (a) b) S 1 42 42" the state letter is two characters after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    ProcInfo info;
    info.pid = pid;
    fields >> state >> info.parent >> info.group >> info.session;
    return info;
}

namespace {

std::vector<long> all_pids()
{
    std::vector<long> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stol(name));
    }
    return pids;
}

} // namespace

std::string mark_value(const std::string& name)
{
    return std::to_string(::getpid()) + "/" + name;
}

std::map<std::string, std::vector<ProcInfo>> marked_processes()
{
    std::map<std::string, std::vector<ProcInfo>> found;
    // Only the children of this test program's watchdogs: tests run side by side, each with its own.
    const std::string prefix = std::string(MARK) + "=" + std::to_string(::getpid()) + "/";
    for (const long pid : all_pids()) {
        const std::string environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = environment.find('\0', at);
            const std::string_view variable(environment.data() + at,
                                            (end == std::string::npos ? environment.size() : end) - at);
            // The key is what follows the prefix: with pid 700, a value of "700/flood" is filed
            // under "flood". Several processes may share one key, since children inherit the
            // environment.
            if (variable.substr(0, prefix.size()) == prefix) {
                if (const auto info = proc_info(pid))
                    found[std::string(variable.substr(prefix.size()))].push_back(*info);
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    return found;
}

std::vector<std::string> child_executables(long pid)
{
    std::vector<std::string> found;
    for (const long child : all_pids()) {
        const auto info = proc_info(child);
        // With an error code, a link that can't be read gives an empty path instead of an
        // exception.
        std::error_code unreadable;
        if (info && info->parent == pid)
            found.push_back(
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable).string());
    }
    return found;
}

std::vector<long> children_running(long pid, const std::string& executable)
{
    std::vector<long> found;
    for (const long child : all_pids()) {
        const auto info = proc_info(child);
        std::error_code unreadable;
        if (info && info->parent == pid &&
            std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable).filename() ==
                executable)
            found.push_back(child);
    }
    return found;
}

std::string cgroup_of(long pid)
{
    std::istringstream lines(read_proc_file("/proc/" + std::to_string(pid) + "/cgroup"));
    // The "0::" line is the cgroup v2 entry: "0::/a/b" gives "/a/b".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    // The condition is tested before the deadline, so it is tried at least once even with a zero
    // timeout.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

CommandLink::CommandLink(int port) : _socket(connect_loopback(port))
{
    // The greeting is consumed here so that it isn't counted as the reply to the first command.
    if (_socket >= 0 && !replies(1)) {
        ::close(_socket);
        _socket = -1; // no greeting
    }
}

CommandLink::~CommandLink()
{
    if (_socket >= 0)
        ::close(_socket);
}

// Waiting expects one reply line for each line sent. Without waiting, the replies stay unread and
// count towards the next call that waits.
bool CommandLink::send(const std::vector<std::string>& lines, bool wait)
{
    std::string data;
    for (const auto& line : lines)
        data += line + "\r\n";
    return send_all(_socket, data) && (!wait || replies(lines.size()));
}

bool CommandLink::replies(std::size_t count)
{
    while (_lines < count) {
        char buffer[4096];
        const ssize_t got = ::recv(_socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        _pending.append(buffer, static_cast<std::size_t>(got));
        // Only whole lines are counted and dropped; a partial one stays in the buffer, so a "\r\n"
        // split over two reads is still found.
        for (auto at = _pending.find("\r\n"); at != std::string::npos; at = _pending.find("\r\n")) {
            _pending.erase(0, at + 2);
            ++_lines;
        }
    }
    // Surplus lines are kept for the next call: if 3 are wanted and 5 have come, 2 remain.
    _lines -= count;
    return true;
}

std::optional<std::filesystem::path> writable_cgroup2()
{
    if (::geteuid() != 0)
        return std::nullopt;
    std::istringstream lines(read_all("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" - cgroup2 ");
        if (separator == std::string::npos)
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string field;
        // Leaves the fifth field, the mount point, in `field`.
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        // The leading slash is cut because appending an absolute path would replace the mount
        // point: "/sys/fs/cgroup" and "/a" give "/sys/fs/cgroup/a".
        const std::filesystem::path own = std::filesystem::path(field) / cgroup_of(::getpid()).substr(1);
        if (::access(own.c_str(), W_OK) == 0)
            return own;
    }
    return std::nullopt;
}

TestCgroup::TestCgroup(const std::filesystem::path& parent, const std::string& test_name)
{
    static int made = 0;
    // The pid keeps test programs running side by side apart, the counter the cgroups within one
    // of them.
    _path = parent / (test_name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directory(_path);
}

TestCgroup::~TestCgroup()
{
    namespace fs = std::filesystem;
    // Deepest first; a cgroup goes once its processes have.
    for (int attempt = 0; attempt < 100 && fs::exists(_path); ++attempt) {
        std::vector<fs::path> folders;
        std::error_code gone;
        for (fs::recursive_directory_iterator entry(_path, gone), end; !gone && entry != end; entry.increment(gone))
            if (entry->is_directory(gone))
                folders.push_back(entry->path());
        // A folder's path is longer than its parent's, so sorting by length puts children first,
        // as rmdir needs.
        std::sort(folders.begin(), folders.end(),
                  [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
        folders.push_back(_path);
        for (const auto& folder : folders)
            ::rmdir(folder.c_str());
        if (fs::exists(_path))
            std::this_thread::sleep_for(20ms);
    }
}

std::string TestCgroup::place() const
{
    const std::string own = cgroup_of(::getpid());
    // In the root cgroup the prefix is dropped, or the result would start with "//".
    return (own == "/" ? "" : own) + "/" + _path.filename().string();
}

std::string TestCgroup::enter_script() const
{
    // The shell moves itself into the cgroup and exec keeps its pid, so the program is inside from
    // its start. The program and its arguments are expected after the script, as $0 and "$@".
    return "echo $$ > '" + (_path / "cgroup.procs").string() + "' && exec \"$0\" \"$@\"";
}

// Parses the stat file itself, since proc_info leaves zombies out.
std::vector<long> zombie_children(long pid)
{
    std::vector<long> found;
    for (const long child : all_pids()) {
        const std::string text = read_proc_file("/proc/" + std::to_string(child) + "/stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size())
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (state == "Z" && parent == pid)
            found.push_back(child);
    }
    return found;
}
