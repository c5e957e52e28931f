#include "platform/reaper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <QTimer>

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
// What the reaper has not taken yet: records wait here while its socket is full, never dropped.
std::string outgoing;
QSocketNotifier* writable = nullptr;
std::function<void(const std::string&)> warn_of;
// Reapers that ended soon after their start, one after the other: the next waits longer.
std::chrono::steady_clock::time_point launched;
int quick_ends = 0;
constexpr auto QUICK_END = std::chrono::seconds(10);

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

// Never blocks the main thread and never raises SIGPIPE; a reaper that is gone is no error (the
// new one is told everything again). A record cut by a full socket goes on with the next send.
void flush()
{
    while (!outgoing.empty() && connection >= 0) {
        const ssize_t sent = ::send(connection, outgoing.data(), outgoing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            outgoing.erase(0, static_cast<std::size_t>(sent));
        else if (!(sent < 0 && errno == EINTR))
            break;
    }
    if (writable)
        writable->setEnabled(!outgoing.empty());
}

void send(const std::string& record)
{
    if (connection < 0)
        return;
    outgoing += record;
    outgoing += '\n';
    flush();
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
    launched = std::chrono::steady_clock::now();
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
    for (QSocketNotifier** watcher : {&notifier, &writable})
        if (*watcher) {
            (*watcher)->setEnabled(false);
            (*watcher)->deleteLater();
            *watcher = nullptr;
        }
    ::close(connection);
    connection = -1;
    outgoing.clear();
    int status = 0;
    // It closed its end while exiting: its exit status is there at once.
    const pid_t ended = ::waitpid(reaper_pid, &status, 0);
    const pid_t old = reaper_pid;
    reaper_pid = 0;
    const std::string how = ended == old ? how_it_ended(status) : std::string("status unknown");
    // One that keeps ending at once is started again after waits that double up to a minute.
    quick_ends = std::chrono::steady_clock::now() - launched < QUICK_END ? quick_ends + 1 : 0;
    const int wait_seconds = quick_ends <= 1 ? 0 : std::min(60, 1 << std::min(quick_ends - 2, 6));
    if (wait_seconds > 0) {
        if (warn_of)
            warn_of("The reaper (pid " + std::to_string(old) + ") ended unexpectedly (" + how +
                    "); a new one starts in " + std::to_string(wait_seconds) + "s");
        QTimer::singleShot(std::chrono::seconds(wait_seconds), QCoreApplication::instance(), [] {
            if (connection < 0 && launch()) {
                tell_everything();
                watch_connection();
            }
        });
        return;
    }
    const bool replaced = launch();
    if (replaced)
        tell_everything();
    if (warn_of)
        warn_of("The reaper (pid " + std::to_string(old) + ") ended unexpectedly (" + how + "); " +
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
    writable = new QSocketNotifier(connection, QSocketNotifier::Write, QCoreApplication::instance());
    QObject::connect(writable, &QSocketNotifier::activated, writable, [] { flush(); });
    for (QSocketNotifier** watcher : {&notifier, &writable})
        QObject::connect(*watcher, &QObject::destroyed, [watcher, gone = *watcher] {
            if (*watcher == gone)
                *watcher = nullptr;
        });
    flush();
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
    if (connection < 0 && warn_of)
        warn_of("No reaper runs (it could not be started): what the programs started outlives a killed watchdog");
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
