#include "supervision/group_reaper_serve.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace group_reaper {

[[noreturn]] void serve(int connection)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal_number, SIG_IGN);
    // Hold nothing of the watchdog's: no pipe of a parent waiting for its output to end.
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3; ++standard)
        ::dup2(null_device, standard);
    ::dup2(connection, CONNECTION_DESCRIPTOR);
    // One call where the kernel has it; one close per possible descriptor (thousands of them
    // after the limit was raised) otherwise.
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, CONNECTION_DESCRIPTOR + 1u, ~0u, 0u) != 0)
#endif
    {
        const long highest = ::sysconf(_SC_OPEN_MAX);
        for (long other = CONNECTION_DESCRIPTOR + 1; other < (highest > 0 && highest < 65536 ? highest : 65536); ++other)
            ::close(static_cast<int>(other));
    }

    static std::array<std::int32_t, 8192> groups{};
    std::size_t count = 0;
    std::int32_t record = 0;
    for (;;) {
        const ssize_t got = ::recv(CONNECTION_DESCRIPTOR, &record, sizeof record, MSG_WAITALL);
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

} // namespace group_reaper
