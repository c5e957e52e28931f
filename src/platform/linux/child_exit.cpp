#include "platform/child_exit.h"

#include <cstring>
#include <string>

namespace platform {

namespace {

std::optional<std::string> signal_name(int signal)
{
#if defined(__GLIBC__)
    if (const char* abbreviation = sigabbrev_np(signal))
        return std::string("SIG") + abbreviation;
#else
    (void)signal;
#endif
    return std::nullopt;
}

} // namespace

ProcessExit child_exit(int exit_code, bool crashed)
{
    ProcessExit end;
    // A child ended by a signal reports the signal's number as its exit code.
    if (crashed) {
        end.signal = exit_code;
        end.signal_name = signal_name(exit_code);
    } else {
        end.exit_code = exit_code;
    }
    return end;
}

} // namespace platform
