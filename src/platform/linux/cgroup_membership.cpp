// The cgroup containment's files: where the v2 hierarchy is, the watchdog's place in it, and the
// folder the processes' cgroups are made in.
#include "platform/linux/membership_parts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/reaper.h"

namespace platform::membership {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

bool write_text(const fs::path& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::vector<pid_t> pids_in(const std::string& text)
{
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (long pid; in >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

namespace {

// mountinfo escapes blanks and a few other characters as \ooo.
std::string unescape_mount_path(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos && digits.size() == 3) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The mount point of the cgroup v2 hierarchy (hybrid systems mount it under unified/).
std::optional<fs::path> cgroup2_mount()
{
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos)
            continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        return fs::path(unescape_mount_path(field));
    }
    return std::nullopt;
}

// The watchdog's own place in the v2 hierarchy, "/" at its root.
std::optional<std::string> own_cgroup()
{
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return std::nullopt;
}

} // namespace

std::string cgroup_name(std::size_t index, const std::string& name)
{
    // The watchdog's pid first: a reaper of an earlier run may still be removing its own.
    std::string out = std::to_string(::getpid()) + "-" + std::to_string(index) + "-";
    for (const char c : name.substr(0, 64))
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return out;
}

CgroupChoice choose_cgroups()
{
    const auto mount = cgroup2_mount();
    if (!mount)
        return {{}, false, "no cgroup v2 hierarchy is mounted"};
    const auto own = own_cgroup();
    if (!own)
        return {{}, false, "the watchdog's cgroup is unknown"};
    const fs::path folder = *own == "/" ? *mount : *mount / own->substr(1);
    // Moving a child in takes writing the cgroup.procs of the common ancestor too.
    for (const fs::path& needed : {folder, folder / "cgroup.procs"})
        if (::access(needed.c_str(), W_OK) != 0)
            return {{}, false, std::string("cannot write ") + needed.string() + ": " + std::strerror(errno)};

    // Delegated to the watchdog alone (a service with Delegate=yes, a test's own cgroup): the
    // processes' cgroups go beside a leaf the watchdog and its reaper move into, as processes
    // may only live in the leaves once controllers are enabled.
    const pid_t self = ::getpid();
    if (*own != "/") {
        std::vector<pid_t> inside = pids_in(read_text(folder / "cgroup.procs"));
        const auto ours = [&](pid_t pid) { return pid == self || pid == static_cast<pid_t>(reaper::pid()); };
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), ours)) {
            const fs::path leaf = folder / "supervisor";
            if ((::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) &&
                write_text(leaf / "cgroup.procs", std::to_string(self))) {
                if (reaper::pid() > 0)
                    write_text(leaf / "cgroup.procs", std::to_string(reaper::pid()));
                return {folder, false, {}};
            }
        }
    }
    // Shared with others: a folder of the watchdog's own.
    const fs::path base = folder / ("vudevuzerizo-" + std::to_string(self));
    if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
        return {{}, false, std::string("cannot make a cgroup under ") + folder.string() + ": " + std::strerror(errno)};
    return {base, true, {}};
}

} // namespace platform::membership
