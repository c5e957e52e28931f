#include "models/process_runtime.h"

#include "models/json_writer.h"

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

void write_json(JsonWriter& out, const ProcessExit& value)
{
    out.begin_object();
    out.field("exit_code", value.exit_code);
    out.field("signal", value.signal);
    out.field("signal_name", value.signal_name);
    out.field("text", exit_text(value));
    out.end_object();
}

void write_json(JsonWriter& out, const ProcessRuntime& value)
{
    out.begin_object();
    out.field("name", value.name);
    out.field("pid", value.pid);
    out.field("last_start", value.last_start);
    out.field("last_end", value.last_end);
    out.field("uptime_seconds", value.uptime_seconds);
    out.field("starts", value.starts);
    out.field("last_exit", value.last_exit);
    out.field("recent_failures", value.recent_failures);
    out.field("crash_loop", value.crash_loop);
    out.end_object();
}
