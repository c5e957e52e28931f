#include "platform/reaper.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/linux/reaper_serve.h"

namespace platform::reaper {

namespace {

int connection = -1;
pid_t reaper_pid = 0;
// Everything registered, for a reaper that replaces one that has ended.
std::vector<std::int64_t> groups;
std::vector<std::string> cgroups;
std::string mark;
QSocketNotifier* notifier = nullptr;
std::function<void(const std::string&)> warn_of;

// The reaper program beside the watchdog (a build) or in its library folder (installed); empty
// when there is none.
std::string reaper_program()
{
    std::array<char, 4096> own{};
    const ssize_t length = ::readlink("/proc/self/exe", own.data(), own.size() - 1);
    if (length <= 0)
        return {};
    std::string folder(own.data(), static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    for (const std::string& candidate : {folder + PROGRAM_NAME, folder + "../lib/vudevuzerizo/" + PROGRAM_NAME})
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return {};
}

void send(const std::string& record)
{
    if (connection < 0)
        return;
    // Never blocks the main thread and never raises SIGPIPE; a reaper that is gone is no error
    // (the new one is told everything again).
    const std::string line = record + "\n";
    (void)::send(connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Forks the reaper; after a fork from a process with threads the child only makes system calls.
bool launch()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const std::string program = reaper_program();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        // dup2 clears close-on-exec, except on a descriptor that already is the target.
        const bool handed = !program.empty() && (pair[1] == CONNECTION_DESCRIPTOR
                                                     ? ::fcntl(pair[1], F_SETFD, 0) == 0
                                                     : ::dup2(pair[1], CONNECTION_DESCRIPTOR) == CONNECTION_DESCRIPTOR);
        if (handed) {
            const char* const arguments[] = {PROGRAM_NAME, nullptr};
            ::execv(program.c_str(), const_cast<char* const*>(arguments));
            // Not run: this copy of the watchdog serves instead.
        }
        serve(pair[1]);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    connection = pair[0];
    reaper_pid = pid;
    return true;
}

void tell_everything()
{
    if (!mark.empty())
        send("m " + mark);
    for (const std::string& path : cgroups)
        send("c " + path);
    for (const std::int64_t group : groups)
        send("g " + std::to_string(group));
}

std::string how_it_ended(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    return "unknown status";
}

void watch_connection();

// The reaper never writes: a readable connection means it has ended.
void on_connection_readable()
{
    char byte;
    const ssize_t got = ::recv(connection, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got != 0 && !(got < 0 && errno != EAGAIN && errno != EINTR))
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
    ::close(connection);
    connection = -1;
    int status = 0;
    // It closed its end while exiting: its exit status is there at once.
    const pid_t ended = ::waitpid(reaper_pid, &status, 0);
    const pid_t old = reaper_pid;
    reaper_pid = 0;
    const bool replaced = launch();
    if (replaced)
        tell_everything();
    if (warn_of)
        warn_of("The reaper (pid " + std::to_string(old) + ") ended unexpectedly (" +
                (ended == old ? how_it_ended(status) : std::string("status unknown")) + "); " +
                (replaced ? "a new one runs as pid " + std::to_string(reaper_pid) : std::string("no new one could be started")));
    if (replaced)
        watch_connection();
}

void watch_connection()
{
    if (connection < 0)
        return;
    // Gone with the application: after it the reaper only has to notice the end of the watchdog.
    notifier = new QSocketNotifier(connection, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { on_connection_readable(); });
    QObject::connect(notifier, &QObject::destroyed, [gone = notifier] {
        if (notifier == gone)
            notifier = nullptr;
    });
}

} // namespace

void start()
{
    if (connection < 0)
        launch();
}

void watch(std::function<void(const std::string&)> warn)
{
    warn_of = std::move(warn);
    if (!notifier)
        watch_connection();
}

std::int64_t pid()
{
    return reaper_pid;
}

void watch_group(std::int64_t group)
{
    if (group <= 0 || connection < 0)
        return;
    groups.push_back(group);
    send("g " + std::to_string(group));
}

void forget_group(std::int64_t group)
{
    const auto at = std::find(groups.begin(), groups.end(), group);
    if (at == groups.end())
        return;
    groups.erase(at);
    send("f " + std::to_string(group));
}

void watch_cgroup(const std::string& path)
{
    if (connection < 0)
        return;
    cgroups.push_back(path);
    send("c " + path);
}

void forget_cgroup(const std::string& path)
{
    const auto at = std::find(cgroups.begin(), cgroups.end(), path);
    if (at == cgroups.end())
        return;
    cgroups.erase(at);
    send("d " + path);
}

void watch_mark(const std::string& prefix)
{
    if (connection < 0)
        return;
    mark = prefix;
    send("m " + mark);
}

} // namespace platform::reaper
