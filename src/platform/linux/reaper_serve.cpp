/*
 * Collects the watchdog's records while the connection lasts, then kills and tidies up what is
 * still registered. serve() drives it: take_data() cuts the byte stream into lines, take_record()
 * applies each line to the fixed tables, and the end of the stream starts the kill passes. These
 * go through process groups, cgroups and marked processes, and the cgroup folders are removed
 * last, once they can be empty. The tables are plain globals without locks, as a single loop fills
 * them and the later passes read them.
 */
#include "platform/linux/reaper_serve.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::reaper {

namespace {

// Static and fixed in size: the copy forked from a process with threads may not allocate.
constexpr std::size_t MAXIMUM_GROUPS = 8192;
constexpr std::size_t MAXIMUM_CGROUPS = 2048;
constexpr std::size_t PATH_SIZE = 1024;
constexpr std::size_t MARK_SIZE = 256;

std::int32_t groups[MAXIMUM_GROUPS];
std::size_t group_count = 0;
char cgroups[MAXIMUM_CGROUPS][PATH_SIZE];
std::size_t cgroup_count = 0;
char mark[MARK_SIZE];
// With PATH_SIZE 1024 this is 1032 bytes: the letter, the space, the longest path and the
// terminator fit.
char line[PATH_SIZE + 8];
// Kept between calls of take_data(), so a record split over two reads is put together here.
std::size_t line_length = 0;
bool line_too_long = false;
char environment[1 << 18];

void sleep_ms(long ms)
{
    // All of it goes into the nanoseconds, which must stay below one second: `ms` has to be under
    // 1000.
    timespec duration{0, ms * 1000000L};
    // nanosleep writes the rest back into `duration`, so an interrupted sleep goes on instead of
    // starting over.
    while (::nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

// "4127" gives 4127, "self" gives -1 and empty text gives 0; callers accept positive results only.
long parse_number(const char* text)
{
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (*text - '0');
    return *text == '\0' ? value : -1;
}

// "<folder>/<name>" into `out`; false when it does not fit.
bool join(char* out, std::size_t size, const char* folder, const char* name)
{
    const std::size_t a = std::strlen(folder);
    const std::size_t b = std::strlen(name);
    // One byte for the slash and one for the terminator: "/proc" and "4127" need 5 + 1 + 4 + 1 =
    // 11.
    if (a + 1 + b + 1 > size)
        return false;
    std::memcpy(out, folder, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return true;
}

void take_record()
{
    if (line_length < 2 || line[1] != ' ')
        return;
    const char* value = line + 2;
    switch (line[0]) {
    case 'g':
        if (const long group = parse_number(value); group > 0 && group_count < MAXIMUM_GROUPS)
            groups[group_count++] = static_cast<std::int32_t>(group);
        break;
    case 'f':
        for (std::size_t i = 0; i < group_count; ++i)
            if (groups[i] == parse_number(value)) {
                // The last entry fills the gap, as the order of groups does not matter: forgetting
                // 10 in 10, 20, 30 leaves 30, 20. A group registered twice stays registered once.
                groups[i] = groups[--group_count];
                break;
            }
        break;
    case 'c':
        if (cgroup_count < MAXIMUM_CGROUPS && std::strlen(value) < PATH_SIZE)
            std::strcpy(cgroups[cgroup_count++], value);
        break;
    case 'd':
        // Kept in their order: a folder is removed after the cgroups within it.
        for (std::size_t i = 0; i < cgroup_count; ++i)
            if (std::strcmp(cgroups[i], value) == 0) {
                std::memmove(cgroups[i], cgroups[i + 1], (cgroup_count - i - 1) * PATH_SIZE);
                --cgroup_count;
                break;
            }
        break;
    case 'm':
        if (std::strlen(value) < MARK_SIZE)
            std::strcpy(mark, value);
        break;
    default: break;
    }
}

// The records of one read; a line longer than any record is skipped whole.
void take_data(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            line[line_length] = '\0';
            if (!line_too_long)
                take_record();
            line_length = 0;
            line_too_long = false;
        } else if (line_length + 1 < sizeof line) {
            line[line_length++] = data[i];
        } else {
            // Stays set until the newline, so the tail of an overlong line is not taken for a
            // record.
            line_too_long = true;
        }
    }
}

// Kills each process listed in a cgroup's cgroup.procs; the number of them.
int kill_listed(const char* cgroup)
{
    char path[PATH_SIZE + 32];
    if (!join(path, sizeof path, cgroup, "cgroup.procs"))
        return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[4096];
    int killed = 0;
    // Declared outside the read loop: a number cut by the buffer's end, "41" and then "27", still
    // becomes 4127.
    long pid = 0;
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
            } else {
                // The check for zero matters: kill() with pid 0 would hit the reaper's own process
                // group.
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
                    ++killed;
                pid = 0;
            }
        }
    ::close(fd);
    return killed;
}

// One readable byte is enough to know. A cgroup that cannot be opened counts as empty, so nobody
// waits for it.
bool populated(const char* cgroup)
{
    char path[PATH_SIZE + 32];
    if (!join(path, sizeof path, cgroup, "cgroup.procs"))
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char byte;
    const bool any = ::read(fd, &byte, 1) == 1;
    ::close(fd);
    return any;
}

void end_cgroup(const char* cgroup)
{
    char path[PATH_SIZE + 32];
    bool whole = false;
    if (join(path, sizeof path, cgroup, "cgroup.kill")) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        // The kernel then kills the whole subtree, including what forks at the same time, and no
        // rounds are needed.
        whole = fd >= 0 && ::write(fd, "1", 1) == 1;
        if (fd >= 0)
            ::close(fd);
    }
    // Without cgroup.kill: again and again, for what forks meanwhile.
    for (int round = 0; !whole && round < 100 && kill_listed(cgroup) > 0; ++round)
        sleep_ms(5);
}

// A killed process stays listed until it has exited, and rmdir fails while one is left; hence a
// wait of up to about two seconds per cgroup.
void remove_cgroup(const char* cgroup)
{
    for (int waited = 0; populated(cgroup) && waited < 2000; waited += 10)
        sleep_ms(10);
    ::rmdir(cgroup);
}

// Compares only at the start of each NUL-terminated variable: the mark "A=1" fits "A=12" but not
// "BA=1". An empty mark would fit everything, so serve() checks for that before kill_marked()
// runs.
bool has_mark(const char* data, std::size_t size)
{
    const std::size_t length = std::strlen(mark);
    for (std::size_t at = 0; at + length <= size;) {
        if (std::memcmp(data + at, mark, length) == 0)
            return true;
        const void* end = std::memchr(data + at, '\0', size - at);
        if (!end)
            return false;
        at = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
    }
    return false;
}

// Kills every process that carries the mark; the number of them.
int kill_marked()
{
    // Read with the raw system call, because opendir() allocates.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    const pid_t self = ::getpid();
    int killed = 0;
    alignas(8) char entries[8192];
    for (long got; (got = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // Advanced before the checks below, so that each `continue` moves on to the next
            // entry.
            at += entry->d_reclen;
            const long pid = parse_number(entry->d_name);
            if (pid <= 0 || pid == self)
                continue;
            char folder[32];
            char path[64];
            if (!join(folder, sizeof folder, "/proc", entry->d_name) || !join(path, sizeof path, folder, "environ"))
                continue;
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            std::size_t size = 0;
            // One read may return just a part of the environment, so it goes on until the end or a
            // full buffer.
            for (ssize_t part; size < sizeof environment &&
                               (part = ::read(fd, environment + size, sizeof environment - size)) > 0;)
                size += static_cast<std::size_t>(part);
            ::close(fd);
            if (has_mark(environment, size) && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
                ++killed;
        }
    }
    ::close(proc);
    return killed;
}

} // namespace

// Ignoring these signals keeps a Ctrl+C in a shared terminal from ending the reaper before its
// work is done.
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

    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(CONNECTION_DESCRIPTOR, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the watchdog has ended
        take_data(buffer, static_cast<std::size_t>(got));
    }
    // A negative pid addresses the whole process group.
    for (std::size_t i = 0; i < group_count; ++i)
        ::kill(-groups[i], SIGKILL);
    // Last registered first, so a cgroup registered after its parent is handled before it.
    for (std::size_t i = cgroup_count; i-- > 0;)
        end_cgroup(cgroups[i]);
    // Again, for what forked meanwhile.
    for (int round = 0; mark[0] != '\0' && round < 20 && kill_marked() > 0; ++round)
        sleep_ms(5);
    // A pass of its own after all kills, since a marked process may still have been sitting in one
    // of these cgroups.
    for (std::size_t i = cgroup_count; i-- > 0;)
        remove_cgroup(cgroups[i]);
    ::_exit(0);
}

} // namespace platform::reaper
