#include "supervision/process_config_text.h"

#include "models/text_form.h"

std::string process_config_text(const ProcessConfig& config)
{
    return TextForm()
        .field("name", config.name)
        .field("program", config.program)
        .field("arguments", config.arguments)
        .field("working_directory", config.working_directory)
        .field("env", config.env)
        .field("respawn_delay", config.respawn_delay)
        .field("kill_delay", config.kill_delay)
        .field("autostart", config.autostart)
        .field("autostart_delay", config.autostart_delay)
        .field("meta", config.meta)
        .take();
}
