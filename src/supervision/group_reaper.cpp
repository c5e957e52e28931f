#include "supervision/group_reaper.h"

#ifndef Q_OS_WIN
#include <array>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "supervision/group_reaper_serve.h"
#endif

namespace group_reaper {

#ifndef Q_OS_WIN
namespace {

int connection = -1;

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

void send(std::int32_t record)
{
    if (connection < 0)
        return;
    // Never blocks the main thread and never raises SIGPIPE; a reaper that is gone is no error.
    (void)::send(connection, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

void start()
{
    if (connection >= 0)
        return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    // Found before the fork: the child only calls what is safe there.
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
        return;
    }
    connection = pair[0];
}

void watch(qint64 group)
{
    if (group > 0)
        send(static_cast<std::int32_t>(group));
}

void forget(qint64 group)
{
    if (group > 0)
        send(static_cast<std::int32_t>(-group));
}

#else

void start() {}
void watch(qint64) {}
void forget(qint64) {}

#endif

} // namespace group_reaper
