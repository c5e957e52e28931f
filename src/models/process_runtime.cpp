/*
 * Words how a child ended; a signal takes precedence over an exit code, and a missing code reads
 * as 0.
 */
#include "models/process_runtime.h"

std::string exit_text(const ProcessExit& value)
{
    if (value.signal) {
        std::string text = "killed by signal " + std::to_string(*value.signal);
        if (value.signal_name)
            text += " (" + *value.signal_name + ")";
        return text;
    }
    return "exited with code " + std::to_string(value.exit_code.value_or(0));
}
