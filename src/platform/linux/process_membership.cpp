#include "platform/process_membership.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include "platform/reaper.h"
#include "platform/system_io.h"

namespace platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Mode {
    GROUPS,    // not set up: each child's process group alone
    CGROUPS,   // a cgroup per supervised process
    SUBREAPER, // the watchdog adopts the orphans, the programs carry a mark
};

Mode mode = Mode::GROUPS;
fs::path cgroup_base;    // where the processes' cgroups are made
bool own_base = false;   // the base was made by the set-up, and is removed at the end
std::string mark_prefix; // "VUDEVUZERIZO_MEMBER=<watchdog pid>:"
rlim_t child_descriptor_limit = 0;
// The children of the supervised processes, alive or not yet waited for by their QProcess.
std::set<pid_t> supervised_children;
int child_signal_pipe[2] = {-1, -1};
struct sigaction previous_child_action{};

constexpr const char* MARK_VARIABLE = "VUDEVUZERIZO_MEMBER";
// Set to "subreaper" to use the weaker containment even where a cgroup could be made.
constexpr const char* CONTAINMENT_VARIABLE = "VUDEVUZERIZO_CONTAINMENT";

// The whole file, or what could be read of it. Plain reads: a C++ stream throws when a process
// ends while its /proc files are read, which here is no fault at all.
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

// A cgroup's name from a process name: only plain characters, never one of the kernel's files.
std::string cgroup_name(std::size_t index, const std::string& name)
{
    // The watchdog's pid first: a reaper of an earlier run may still be removing its own.
    std::string out = std::to_string(::getpid()) + "-" + std::to_string(index) + "-";
    for (const char c : name.substr(0, 64))
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return out;
}

struct CgroupChoice {
    fs::path base;
    bool own = false;
    std::string refusal; // why none can be used
};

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

struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid)
{
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    ProcStat stat;
    fields >> stat.state >> stat.parent >> stat.group >> stat.session;
    return fields ? std::optional<ProcStat>(stat) : std::nullopt;
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// The children of a process from its threads' lists, without a look at every process of the
// machine; nothing where the kernel keeps no such lists.
std::optional<std::vector<pid_t>> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    bool listed = false;
    for (fs::directory_iterator task(tasks, error), end; !error && task != end; task.increment(error)) {
        const fs::path list = task->path() / "children";
        if (::access(list.c_str(), R_OK) != 0)
            continue;
        listed = true;
        for (const pid_t child : pids_in(read_text(list)))
            children.push_back(child);
    }
    if (!listed && pid == ::getpid())
        return std::nullopt;
    return children;
}

// A process and all its descendants that are alive.
void add_subtree(pid_t root, std::vector<std::int64_t>& found)
{
    std::vector<pid_t> open{root};
    std::set<pid_t> seen;
    while (!open.empty()) {
        const pid_t pid = open.back();
        open.pop_back();
        const auto stat = proc_stat(pid);
        if (!stat || stat->state == 'Z' || !seen.insert(pid).second)
            continue;
        found.push_back(pid);
        if (const auto children = children_of(pid))
            open.insert(open.end(), children->begin(), children->end());
    }
}

bool carries(pid_t pid, const std::string& variable)
{
    const std::string environment = read_text("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
        if (environment.compare(at, variable.size(), variable) == 0 &&
            (at + variable.size() == environment.size() || environment[at + variable.size()] == '\0'))
            return true;
        const auto end = environment.find('\0', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

// The processes a pidfd of the watchdog names: the children its QProcess objects (on any
// thread) still have to wait for hold one from their start until after that wait.
std::set<pid_t> pids_waited_for_elsewhere()
{
    std::set<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/self/fdinfo", error), end; !error && entry != end; entry.increment(error)) {
        const std::string text = read_text(entry->path());
        if (const auto at = text.find("\nPid:\t"); at != std::string::npos)
            pids.insert(static_cast<pid_t>(std::atol(text.c_str() + at + 6)));
    }
    return pids;
}

// Whether Qt waits for its children through pidfds (then they are known by those), or through a
// SIGCHLD handler of its own on an older kernel.
bool children_have_pidfds()
{
    static const bool have = [] {
        const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
        if (fd < 0)
            return false;
        ::close(static_cast<int>(fd));
        return true;
    }();
    return have;
}

// The orphans the watchdog adopted as a subreaper are waited for here, and only they: never a
// child that a QProcess waits for. Those are named by a pidfd of the watchdog's; without pidfds,
// they are in the watchdog's own session or are a supervised process's child, while every
// program started for a supervised process is in another session.
void reap_orphans()
{
    const pid_t self = ::getpid();
    const pid_t own_session = ::getsid(0);
    const bool pidfds = children_have_pidfds();
    std::optional<std::set<pid_t>> elsewhere;
    const auto own_children = children_of(self);
    for (const pid_t pid : own_children ? *own_children : all_pids()) {
        if (supervised_children.count(pid) || pid == static_cast<pid_t>(reaper::pid()))
            continue;
        const auto stat = proc_stat(pid);
        if (!stat || stat->parent != self || stat->state != 'Z')
            continue;
        if (pidfds) {
            if (!elsewhere)
                elsewhere = pids_waited_for_elsewhere();
            if (elsewhere->count(pid))
                continue;
        } else if (stat->session == own_session) {
            continue;
        }
        ::waitpid(pid, nullptr, WNOHANG);
    }
}

void on_child_signal(int signal_number, siginfo_t* info, void* context)
{
    const int saved = errno;
    const char byte = 0;
    (void)!::write(child_signal_pipe[1], &byte, 1);
    errno = saved;
    if (previous_child_action.sa_flags & SA_SIGINFO) {
        if (previous_child_action.sa_sigaction)
            previous_child_action.sa_sigaction(signal_number, info, context);
    } else if (previous_child_action.sa_handler != SIG_DFL && previous_child_action.sa_handler != SIG_IGN) {
        previous_child_action.sa_handler(signal_number);
    }
}

bool become_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return false;
    if (::pipe2(child_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return true;
    // Gone with the application; a signal after that only fills the pipe.
    auto* notifier = new QSocketNotifier(child_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[64];
        while (::read(child_signal_pipe[0], bytes, sizeof bytes) > 0) {
        }
        reap_orphans();
    });
    struct sigaction action{};
    action.sa_sigaction = on_child_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, &previous_child_action);
    return true;
}

// Lowers only the soft limit; the hard one stays, so the child may raise it again.
void restore_descriptor_limit(rlim_t soft_limit)
{
    rlimit limit{};
    if (soft_limit == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == soft_limit)
        return;
    limit.rlim_cur = limit.rlim_max != RLIM_INFINITY && soft_limit > limit.rlim_max ? limit.rlim_max : soft_limit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

class LinuxMembership : public ProcessMembership {
public:
    LinuxMembership(const std::string& name, std::size_t index, QProcess& process)
    {
        if (mode == Mode::CGROUPS) {
            const fs::path cgroup = cgroup_base / cgroup_name(index, name);
            if (::mkdir(cgroup.c_str(), 0755) == 0 || errno == EEXIST)
                _join = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (_join >= 0) {
                _cgroup = cgroup;
                reaper::watch_cgroup(cgroup.string());
            } else {
                _weakness = "no cgroup could be made for it (" + cgroup.string() + ": " + std::strerror(errno) +
                            "): its programs are followed by their process group alone";
            }
        } else if (mode == Mode::SUBREAPER) {
            // Inherited by everything started from the child, which keeps its environment.
            QProcessEnvironment environment = process.processEnvironment();
            _mark = mark_prefix + std::to_string(index);
            environment.insert(MARK_VARIABLE, QString::fromStdString(_mark.substr(std::strlen(MARK_VARIABLE) + 1)));
            process.setProcessEnvironment(environment);
        }
        const pid_t watchdog = ::getpid();
        const rlim_t soft_limit = child_descriptor_limit;
        const int join = _join;
        process.setChildProcessModifier([watchdog, soft_limit, join] {
            // Into the cgroup before anything runs: what the program starts is born inside.
            if (join >= 0)
                (void)!::write(join, "0", 1);
            ::setsid();
            // The signal follows the thread that forked: children are started on the main thread,
            // which lives as long as the watchdog.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The watchdog may have died before the request took effect.
            if (::getppid() != watchdog)
                ::raise(SIGKILL);
            mark_descriptors_close_on_exec();
            restore_descriptor_limit(soft_limit);
        });
    }

    ~LinuxMembership() override
    {
        if (_child > 0)
            child_gone();
        if (_join < 0)
            return;
        end_all(SIGKILL);
        // Removed once empty; one that is still emptying a moment later is the reaper's to remove.
        for (int waited = 0; waited < 100 && !members().empty(); waited += 10)
            std::this_thread::sleep_for(10ms);
        ::close(_join);
        if (::rmdir(_cgroup.c_str()) == 0)
            reaper::forget_cgroup(_cgroup.string());
    }

    void before_start() override {}

    void started(std::int64_t pid) override
    {
        _child = static_cast<pid_t>(pid);
        if (_child <= 0)
            return;
        supervised_children.insert(_child);
        reaper::watch_group(_child);
    }

    std::vector<std::string> terminate() override
    {
        end_all(SIGTERM);
        return {};
    }

    void kill() override { end_all(SIGKILL); }

    void child_gone() override
    {
        end_all(SIGKILL);
        if (_child > 0) {
            supervised_children.erase(_child);
            reaper::forget_group(_child);
        }
        _child = 0;
    }

    std::vector<std::int64_t> members() const override
    {
        std::vector<std::int64_t> found;
        if (_join >= 0) {
            for (const pid_t pid : pids_in(read_text(_cgroup / "cgroup.procs")))
                found.push_back(pid);
            return found;
        }
        // As subreaper every program of the process is below the watchdog: in the child's tree, or
        // in the tree of an orphan it adopted, which carries the mark. Only those are looked at
        // (also because reading the environment of a process that hangs in a page fault would hang).
        if (!_mark.empty()) {
            if (const auto adopted = children_of(::getpid())) {
                if (_child > 0)
                    add_subtree(_child, found);
                for (const pid_t orphan : *adopted) {
                    if (orphan == _child || supervised_children.count(orphan) ||
                        orphan == static_cast<pid_t>(reaper::pid()))
                        continue;
                    std::vector<std::int64_t> tree;
                    add_subtree(orphan, tree);
                    for (const std::int64_t pid : tree)
                        if (carries(static_cast<pid_t>(pid), _mark))
                            found.push_back(pid);
                }
                return found;
            }
        }
        // Without the kernel's lists of children: every process on the machine.
        std::map<pid_t, ProcStat> live;
        std::map<pid_t, std::vector<pid_t>> children;
        for (const pid_t pid : all_pids())
            if (const auto stat = proc_stat(pid); stat && stat->state != 'Z') {
                live[pid] = *stat;
                children[stat->parent].push_back(pid);
            }
        std::set<pid_t> descendants;
        if (!_mark.empty()) {
            std::vector<pid_t> open{::getpid()};
            while (!open.empty()) {
                const pid_t parent = open.back();
                open.pop_back();
                for (const pid_t child : children[parent])
                    if (child != static_cast<pid_t>(reaper::pid()) && descendants.insert(child).second)
                        open.push_back(child);
            }
        }
        for (const auto& [pid, stat] : live)
            if ((_child > 0 && (pid == _child || stat.group == _child)) || (descendants.count(pid) && carries(pid, _mark)))
                found.push_back(pid);
        return found;
    }

    std::string weakness() const override { return _weakness; }

private:
    void end_all(int signal_number)
    {
        if (_child > 0) {
            // The group first: a launcher script's programs end with it, also before they have
            // made their own group.
            ::kill(-_child, signal_number);
            ::kill(_child, signal_number);
        }
        if (_join >= 0 && signal_number == SIGKILL && write_text(_cgroup / "cgroup.kill", "1"))
            return;
        if (_join < 0 && _mark.empty())
            return;
        // Again for what forks meanwhile, a few rounds at most.
        for (int round = 0; round < 5; ++round) {
            bool any = false;
            for (const std::int64_t pid : members())
                any = ::kill(static_cast<pid_t>(pid), signal_number) == 0 || any;
            if (!any || signal_number != SIGKILL)
                break;
        }
    }

    fs::path _cgroup;
    int _join = -1; // the cgroup's cgroup.procs, written by the child before it runs the program
    std::string _mark;
    std::string _weakness;
    pid_t _child = 0;
};

Containment choose_containment()
{
    std::string refusal;
    if (qEnvironmentVariable(CONTAINMENT_VARIABLE) == QLatin1String("subreaper")) {
        refusal = std::string(CONTAINMENT_VARIABLE) + "=subreaper";
    } else {
        const CgroupChoice choice = choose_cgroups();
        if (choice.refusal.empty()) {
            mode = Mode::CGROUPS;
            cgroup_base = choice.base;
            own_base = choice.own;
            if (own_base)
                reaper::watch_cgroup(cgroup_base.string());
            return {"Supervised programs are contained in cgroups under " + cgroup_base.string(), false};
        }
        refusal = choice.refusal;
    }
    mark_prefix = std::string(MARK_VARIABLE) + "=" + std::to_string(::getpid()) + ":";
    if (!become_subreaper())
        return {"Supervised programs are followed by their process groups alone (" + refusal +
                    "; no subreaper either: " + std::strerror(errno) + ")",
                true};
    mode = Mode::SUBREAPER;
    reaper::watch_mark(mark_prefix);
    return {"Supervised programs are followed as the watchdog's adopted orphans and by the variable " +
                std::string(MARK_VARIABLE) + " (no cgroup: " + refusal +
                "); a program that leaves its parent and clears its environment escapes",
            true};
}

} // namespace

Containment set_up_containment()
{
    // Once per run, also where several application objects come and go.
    static std::optional<Containment> chosen;
    if (!chosen) {
        chosen = choose_containment();
        std::atexit(tear_down_containment);
    }
    return *chosen;
}

void tear_down_containment()
{
    if (mode == Mode::CGROUPS && own_base && ::rmdir(cgroup_base.c_str()) == 0) {
        reaper::forget_cgroup(cgroup_base.string());
        own_base = false;
    }
}

void set_child_descriptor_limit(std::uint64_t soft_limit)
{
    child_descriptor_limit = static_cast<rlim_t>(soft_limit);
}

std::unique_ptr<ProcessMembership> make_process_membership(const std::string& name, std::size_t index,
                                                           QProcess& process)
{
    return std::make_unique<LinuxMembership>(name, index, process);
}

} // namespace platform
