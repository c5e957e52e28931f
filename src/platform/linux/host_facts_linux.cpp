// The Linux forms of the host facts.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/errors.h"
#include "platform/host_text.h"
#include "platform/linux/host_text_linux.h"
#include "platform/linux/whole_file.h"

extern char** environ;

namespace {

// What `uname -p` prints, or nothing when it cannot be run. The C library has no call for the
// processor type; the tool decides it (Debian's prints "unknown"), so ask the tool, without a shell.
std::string uname_processor_output()
{
    for (const char* program : {"/usr/bin/uname", "/bin/uname"}) {
        if (::access(program, X_OK) != 0)
            continue;
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("-p"), nullptr};
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        std::string output;
        if (failed == 0) {
            char buffer[256];
            for (;;) {
                const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
                if (count > 0)
                    output.append(buffer, static_cast<std::size_t>(count));
                else if (count == 0 || errno != EINTR)
                    break;
            }
        }
        ::close(pipe_ends[0]);
        if (failed != 0)
            return {};
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
    }
    return {};
}

} // namespace

namespace platform {

std::string system_name()
{
    utsname host{};
    return ::uname(&host) == 0 ? std::string(host.sysname) : std::string();
}

std::string get_os_version()
{
    struct utsname names {};
    if (::uname(&names) != 0)
        throw RuntimeError(std::string("uname failed: ") + std::strerror(errno));
    return format_os_version(names.sysname, names.release, names.machine, get_cpu(),
                             std::string("glibc") + ::gnu_get_libc_version());
}

std::string get_cpu()
{
    // The one fact that needs a child process: asked for once per run (the start-up summary
    // asks first), so that no request waits for a tool.
    static const std::string cpu = cpu_from_uname_output(uname_processor_output());
    return cpu;
}

std::string get_ram_stats()
{
    const std::optional<std::string> text = read_whole_file("/proc/meminfo");
    if (!text)
        throw RuntimeError(std::string("Cannot read /proc/meminfo: ") + std::strerror(ENOENT));
    const MemInfo memory = parse_meminfo(*text);
    return format_ram_stats(memory.available_bytes, memory.total_bytes);
}

std::string get_free_space()
{
    struct statvfs stats {};
    if (::statvfs("/", &stats) != 0)
        throw RuntimeError(std::string("Cannot query the file system of /: ") + std::strerror(errno));
    return format_free_space(static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize);
}

} // namespace platform
