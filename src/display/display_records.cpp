#include "display/display_records.h"

#include "models/json_writer.h"

namespace {

constexpr std::array<std::string_view, 4> VALUES{"normal", "right", "inverted", "left"};
constexpr std::array<std::string_view, 4> MEMBER_NAMES{"Normal", "Right", "Inverted", "Left"};

} // namespace

std::string_view rotation_value(Rotation rotation)
{
    return VALUES[static_cast<std::size_t>(rotation)];
}

std::optional<Rotation> rotation_from_value(std::string_view value)
{
    for (Rotation rotation : ROTATIONS)
        if (rotation_value(rotation) == value)
            return rotation;
    return std::nullopt;
}

std::string rotation_text(Rotation rotation)
{
    return "Rotation." + std::string(MEMBER_NAMES[static_cast<std::size_t>(rotation)]);
}

void write_json(JsonWriter& out, Rotation value)
{
    out.value(rotation_value(value));
}

void write_json(JsonWriter& out, const TouchController& value)
{
    out.begin_object();
    out.field("vendor", value.vendor);
    out.field("model_name", value.model_name);
    out.field("device_node", value.device_node);
    out.field("serial", value.serial);
    out.field("xinput_id", value.xinput_id);
    out.end_object();
}

void write_json(JsonWriter& out, const PhysicalSize& value)
{
    out.begin_object();
    out.field("width", value.width);
    out.field("height", value.height);
    out.end_object();
}

void write_json(JsonWriter& out, const Resolution& value)
{
    out.begin_object();
    out.field("width", value.width);
    out.field("height", value.height);
    out.end_object();
}

void write_json(JsonWriter& out, const Display& value)
{
    out.begin_object();
    out.field("name", value.name);
    out.field("physical_size_cm", value.physical_size_cm);
    out.field("diagonal_in", value.diagonal_in);
    out.field("current_resolution", value.current_resolution);
    out.field("manufacturer", value.manufacturer);
    out.field("model", value.model);
    out.field("current_rotation", value.current_rotation);
    out.field("touch_controller", value.touch_controller);
    out.end_object();
}
