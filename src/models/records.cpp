/*
 * Each overload writes one record as a JSON object, with the same keys in the same order as its
 * FieldList in records.h. Nested values go through JsonWriter::field, which writes listed records
 * by their FieldList and not by these overloads, so a renamed or added member has to be changed in
 * both places.
 */
#include "models/records.h"

#include "models/json_writer.h"

void write_json(JsonWriter& out, const ProcessErrorEntry& value)
{
    out.begin_object();
    out.field("time", value.time);
    out.field("error", value.error);
    out.end_object();
}

void write_json(JsonWriter& out, const ProcessStatus& value)
{
    out.begin_object();
    out.field("name", value.name);
    // An unset meta is written as null, a set but empty map as an empty object.
    out.field("meta", value.meta);
    out.field("current_state", value.current_state);
    out.field("wished_state", value.wished_state);
    out.field("errors_count", value.errors_count);
    out.field("last_errors", value.last_errors);
    out.end_object();
}

void write_json(JsonWriter& out, const SystemStats& value)
{
    out.begin_object();
    out.field("last_shutdown_reason", value.last_shutdown_reason);
    out.field("total_startups", value.total_startups);
    out.field("total_uptime", value.total_uptime);
    out.field("average_uptime", value.average_uptime);
    out.field("power_failures", value.power_failures);
    out.field("commission_datetime", value.commission_datetime);
    out.end_object();
}

void write_json(JsonWriter& out, const SystemStatus& value)
{
    out.begin_object();
    out.field("watchdog_version", value.watchdog_version);
    out.field("state", value.state);
    out.field("time_started", value.time_started);
    // Stays in the object as null when there are no statistics.
    out.field("system_stats", value.system_stats);
    out.end_object();
}
