// Runs one platform operation in its own process and reports on standard output.
//   lock <name>         takes the lock "\0<name>", prints "locked" or "refused", then waits to be killed
//   lock-spawn <name>   the same, and starts a long-lived child first; prints "locked <child pid>"
//   lock-no-files       makes the lock object with no descriptor left; prints the error
//   shutdown reboot|poweroff
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

#include "models/errors.h"
#include "platform/platform.h"
#include "platform/single_running_instance.h"

extern char** environ;

namespace {

[[noreturn]] void wait_to_be_killed()
{
    for (;;)
        ::pause();
}

int hold_lock(const std::string& name, bool spawn_child)
{
    SingleRunningInstance instance(std::string(1, '\0') + name);
    const bool locked = instance.lock();
    pid_t child = 0;
    if (locked && spawn_child) {
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
            std::printf("spawn failed\n");
            return 1;
        }
    }
    if (!locked)
        std::printf("refused\n");
    else if (spawn_child)
        std::printf("locked %d\n", static_cast<int>(child));
    else
        std::printf("locked\n");
    std::fflush(stdout);
    wait_to_be_killed();
}

int lock_without_descriptors()
{
    // Use up every descriptor; give them back before reporting, as the report needs some.
    const rlimit few {64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    const auto release = [&fillers] {
        for (const int fd : fillers)
            ::close(fd);
        fillers.clear();
    };
    try {
        SingleRunningInstance instance(std::string("\0wd-test-no-files", 17));
        release();
        std::printf("made\n");
    } catch (const std::exception& error) {
        release();
        std::printf("%s: %s\n", error_kind(error).c_str(), error.what());
    }
    return 0;
}

int shutdown(const std::string& how)
{
    try {
        platform::system_shutdown(how == "reboot");
        std::printf("returned\n");
        return 0;
    } catch (const std::exception& error) {
        std::printf("%s: %s\n", error_kind(error).c_str(), error.what());
        return 3;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string argument = argc > 2 ? argv[2] : "";
    if (mode == "lock")
        return hold_lock(argument, false);
    if (mode == "lock-spawn")
        return hold_lock(argument, true);
    if (mode == "lock-no-files")
        return lock_without_descriptors();
    if (mode == "shutdown")
        return shutdown(argument);
    std::fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
    return 2;
}
