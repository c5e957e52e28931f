#include "platform/process_membership.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "platform/linux/membership_parts.h"
#include "platform/reaper.h"
#include "platform/system_io.h"

namespace platform {

namespace {

using namespace membership;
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

constexpr const char* MARK_VARIABLE = "VUDEVUZERIZO_MEMBER";
// Set to "subreaper" to use the weaker containment even where a cgroup could be made.
constexpr const char* CONTAINMENT_VARIABLE = "VUDEVUZERIZO_CONTAINMENT";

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
