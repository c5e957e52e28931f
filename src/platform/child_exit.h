#pragma once

#include "models/process_runtime.h"

namespace platform {

// How a child ended, from what the child-process object reports: its exit code and whether it
// crashed. Where a signal ended it, the code is the signal's number.
ProcessExit child_exit(int exit_code, bool crashed);

} // namespace platform
