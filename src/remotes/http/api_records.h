#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "display/display_records.h"
#include "models/enums.h"
#include "models/record_fields.h"
#include "models/records.h"

// The records of the API's own bodies. Every member is required; members a record does not
// declare are ignored when a body is parsed.

struct Displays {
    std::vector<Display> displays;
};

template <>
struct FieldList<Displays> {
    static constexpr std::string_view name = "Displays";
    static constexpr std::tuple fields{
        field("displays", &Displays::displays),
    };
};

struct ProcessStatuses {
    std::vector<ProcessStatus> process_statuses;
};

template <>
struct FieldList<ProcessStatuses> {
    static constexpr std::string_view name = "ProcessStatuses";
    static constexpr std::tuple fields{
        field("process_statuses", &ProcessStatuses::process_statuses),
    };
};

struct OperatingMode {
    WatchdogOperatingMode mode = WatchdogOperatingMode::NORMAL_OPERATION;
};

template <>
struct FieldList<OperatingMode> {
    static constexpr std::string_view name = "OperatingMode";
    static constexpr std::tuple fields{
        field("mode", &OperatingMode::mode),
    };
};

struct RotationRequest {
    Rotation rotation = Rotation::Normal;
};

template <>
struct FieldList<RotationRequest> {
    static constexpr std::string_view name = "RotationRequest";
    static constexpr std::tuple fields{
        field("rotation", &RotationRequest::rotation),
    };
};

// Request bodies: throw RequestValidationError listing each failing field.
OperatingMode parse_operating_mode(std::string_view body);
RotationRequest parse_rotation_request(std::string_view body);

// An optional integer query parameter; throws RequestValidationError when it is not one.
// Values beyond the 64-bit range are clamped to it.
std::optional<std::int64_t> integer_query_parameter(std::string_view raw_query, std::string_view name);
