#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records of the display subsystem, in the shared JSON form (fields in declaration order).

// The values are the words the rotation tool uses; JSON shows the value, log lines show
// "Rotation.<member>".
enum class Rotation { Normal, Right, Inverted, Left };

inline constexpr std::array<Rotation, 4> ROTATIONS{Rotation::Normal, Rotation::Right, Rotation::Inverted,
                                                   Rotation::Left};

// "normal", "right", "inverted", "left"
std::string_view rotation_value(Rotation rotation);
// Exact, case-sensitive lookup by value.
std::optional<Rotation> rotation_from_value(std::string_view value);
// "Rotation.Left"
std::string rotation_text(Rotation rotation);

struct TouchController {
    std::string vendor;
    std::string model_name;
    std::string device_node; // the event device, e.g. /dev/input/event5
    std::string serial;
    std::optional<std::int64_t> xinput_id;
};

struct PhysicalSize {
    double width = 0.0; // cm
    double height = 0.0;
};

struct Resolution {
    std::int64_t width = 0; // pixels
    std::int64_t height = 0;
};

struct Display {
    std::string name; // the output name as the query tool prints it
    std::optional<PhysicalSize> physical_size_cm;
    std::optional<double> diagonal_in;
    std::optional<Resolution> current_resolution;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<Rotation> current_rotation;
    std::optional<TouchController> touch_controller;
};

class JsonWriter;
void write_json(JsonWriter& out, Rotation value);
void write_json(JsonWriter& out, const TouchController& value);
void write_json(JsonWriter& out, const PhysicalSize& value);
void write_json(JsonWriter& out, const Resolution& value);
void write_json(JsonWriter& out, const Display& value);
