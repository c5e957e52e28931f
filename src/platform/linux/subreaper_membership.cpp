// The subreaper containment's view of the process tree: the watchdog's descendants from the
// kernel's lists of children (or from every process where there are none), and the reaping of
// the orphans it adopts.
#include "platform/linux/membership_parts.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/reaper.h"

namespace platform::membership {

namespace fs = std::filesystem;

std::set<pid_t> supervised_children;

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

namespace {

int child_signal_pipe[2] = {-1, -1};
struct sigaction previous_child_action{};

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

} // namespace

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

} // namespace platform::membership
