/*
 * Writes the login and endpoint settings as JSON objects, field by field. Neither struct has a
 * FieldList in the header, so a new member shows up in the JSON only once a line for it stands
 * here.
 */
#include "config/config_records.h"

#include "models/json_writer.h"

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
