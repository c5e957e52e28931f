#include "platform/child_exit.h"

namespace platform {

ProcessExit child_exit(int exit_code, bool)
{
    // No signals: a crash is told by its exit code (the exception's status).
    ProcessExit end;
    end.exit_code = exit_code;
    return end;
}

} // namespace platform
