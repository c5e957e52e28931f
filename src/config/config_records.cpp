#include "config/config_records.h"

#include "models/json_writer.h"

void write_json(JsonWriter& out, const WatchdogOptions& value)
{
    out.begin_object();
    out.field("hide_taskbar", value.hide_taskbar);
    out.field("max_history", value.max_history);
    out.field("log_target", value.log_target);
    out.field("quit_key", value.quit_key);
    out.field("show_key", value.show_key);
    out.field("hide_key", value.hide_key);
    out.end_object();
}

void write_json(JsonWriter& out, const HttpAuthConfig& value)
{
    out.begin_object();
    out.field("user", value.user);
    out.field("password_hash", value.password_hash);
    out.field("token", value.token);
    out.end_object();
}

void write_json(JsonWriter& out, const RemoteEndpointsConfig& value)
{
    out.begin_object();
    out.field("command_server_port", value.command_server_port);
    out.field("http_port", value.http_port);
    out.field("prometheus_port", value.prometheus_port);
    out.field("allow_shutdown", value.allow_shutdown);
    out.field("http_allowed_hosts", value.http_allowed_hosts);
    out.field("http_auth", value.http_auth);
    out.end_object();
}

void write_json(JsonWriter& out, const ProcessConfig& value)
{
    out.begin_object();
    out.field("name", value.name);
    out.field("program", value.program);
    out.field("arguments", value.arguments);
    out.field("working_directory", value.working_directory);
    out.field("env", value.env);
    out.field("respawn_delay", value.respawn_delay);
    out.field("kill_delay", value.kill_delay);
    out.field("autostart", value.autostart);
    out.field("autostart_delay", value.autostart_delay);
    out.field("meta", value.meta);
    out.end_object();
}

void write_json(JsonWriter& out, const WatchdogConfig& value)
{
    out.begin_object();
    out.field("options", value.options);
    out.field("remote_endpoints", value.remote_endpoints);
    out.field("processes", value.processes);
    out.end_object();
}
