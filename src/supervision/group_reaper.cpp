#include "supervision/group_reaper.h"

#ifndef Q_OS_WIN
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace group_reaper {

#ifndef Q_OS_WIN
namespace {

int connection = -1;

[[noreturn]] void serve(int fd)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal_number, SIG_IGN);
    // Hold nothing of the watchdog's: no pipe of a parent waiting for its output to end.
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3; ++standard)
        ::dup2(null_device, standard);
    ::dup2(fd, 3);
    // One call where the kernel has it; one close per possible descriptor (thousands of them
    // after the limit was raised) otherwise.
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
    {
        const long highest = ::sysconf(_SC_OPEN_MAX);
        for (long other = 4; other < (highest > 0 && highest < 65536 ? highest : 65536); ++other)
            ::close(static_cast<int>(other));
    }

    static std::array<std::int32_t, 8192> groups{};
    std::size_t count = 0;
    std::int32_t record = 0;
    for (;;) {
        const ssize_t got = ::recv(3, &record, sizeof record, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof record))
            break; // the watchdog has ended
        if (record > 0 && count < groups.size()) {
            groups[count++] = record;
        } else if (record < 0) {
            for (std::size_t i = 0; i < count; ++i)
                if (groups[i] == -record) {
                    groups[i] = groups[--count];
                    break;
                }
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        ::kill(-groups[i], SIGKILL);
    ::_exit(0);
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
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
