#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "display/display_records.h"
#include "models/enums.h"
#include "models/records.h"

// The records of the API's own bodies. Every member is required; members a record does not
// declare are ignored when a body is parsed.

struct Displays {
    std::vector<Display> displays;
};

struct ProcessStatuses {
    std::vector<ProcessStatus> process_statuses;
};

struct OperatingMode {
    WatchdogOperatingMode mode = WatchdogOperatingMode::NORMAL_OPERATION;
};

struct RotationRequest {
    Rotation rotation = Rotation::Normal;
};

class JsonWriter;
void write_json(JsonWriter& out, const Displays& value);
void write_json(JsonWriter& out, const ProcessStatuses& value);
void write_json(JsonWriter& out, const OperatingMode& value);
void write_json(JsonWriter& out, const RotationRequest& value);

// Request bodies: throw RequestValidationError listing each failing field.
OperatingMode parse_operating_mode(std::string_view body);
RotationRequest parse_rotation_request(std::string_view body);

// An optional integer query parameter; throws RequestValidationError when it is not one.
// Values beyond the 64-bit range are clamped to it.
std::optional<std::int64_t> integer_query_parameter(std::string_view raw_query, std::string_view name);
