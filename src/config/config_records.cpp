#include "config/config_records.h"

#include "models/json_writer.h"

void write_json(JsonWriter& out, const RemoteEndpointsConfig& value)
{
    out.begin_object();
    out.field("command_server_port", value.command_server_port);
    out.field("http_port", value.http_port);
    out.field("prometheus_port", value.prometheus_port);
    out.field("allow_shutdown", value.allow_shutdown);
    out.end_object();
}
