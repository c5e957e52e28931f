#include "supervision/child_process_setup.h"

#ifndef Q_OS_WIN
#include <csignal>

#include <sys/resource.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#endif

#include "platform/system_io.h"
#include "supervision/group_reaper.h"

namespace {
std::uint64_t child_descriptor_limit = 0;
} // namespace

#ifndef Q_OS_WIN
namespace {

// Lowers only the soft limit; the hard one stays, so the child may raise it again.
void restore_descriptor_limit(rlim_t soft_limit)
{
    rlimit limit{};
    if (soft_limit == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == soft_limit)
        return;
    limit.rlim_cur = limit.rlim_max != RLIM_INFINITY && soft_limit > limit.rlim_max ? limit.rlim_max : soft_limit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
#endif

void set_child_descriptor_limit(std::uint64_t soft_limit)
{
    child_descriptor_limit = soft_limit;
}

void prepare_child_process(QProcess& process)
{
#ifndef Q_OS_WIN
    const pid_t watchdog = ::getpid();
    const auto soft_limit = static_cast<rlim_t>(child_descriptor_limit);
    process.setChildProcessModifier([watchdog, soft_limit] {
        ::setsid();
#ifdef Q_OS_LINUX
        // The signal follows the thread that forked: children are started on the main thread,
        // which lives as long as the watchdog.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The watchdog may have died before the request took effect.
        if (::getppid() != watchdog)
            ::raise(SIGKILL);
#endif
        platform::mark_descriptors_close_on_exec();
        restore_descriptor_limit(soft_limit);
    });
#else
    (void)process;
#endif
}

void signal_child_group(qint64 pid, int signal_number)
{
#ifndef Q_OS_WIN
    if (pid <= 0)
        return;
    ::kill(static_cast<pid_t>(-pid), signal_number);
    ::kill(static_cast<pid_t>(pid), signal_number);
#else
    (void)pid;
    (void)signal_number;
#endif
}

void kill_child_group_rest(qint64 pid)
{
#ifndef Q_OS_WIN
    if (pid <= 0)
        return;
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    group_reaper::forget(pid);
#else
    (void)pid;
#endif
}
