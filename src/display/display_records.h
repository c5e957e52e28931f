#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record_fields.h"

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

template <>
struct FieldList<TouchController> {
    static constexpr std::string_view name = "TouchController";
    static constexpr std::tuple fields{
        field("vendor", &TouchController::vendor),
        field("model_name", &TouchController::model_name),
        field("device_node", &TouchController::device_node),
        field("serial", &TouchController::serial),
        field("xinput_id", &TouchController::xinput_id),
    };
};

struct PhysicalSize {
    double width = 0.0; // cm
    double height = 0.0;
};

template <>
struct FieldList<PhysicalSize> {
    static constexpr std::string_view name = "PhysicalSize";
    static constexpr std::tuple fields{
        field("width", &PhysicalSize::width),
        field("height", &PhysicalSize::height),
    };
};

struct Resolution {
    std::int64_t width = 0; // pixels
    std::int64_t height = 0;
};

template <>
struct FieldList<Resolution> {
    static constexpr std::string_view name = "Resolution";
    static constexpr std::tuple fields{
        field("width", &Resolution::width),
        field("height", &Resolution::height),
    };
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

template <>
struct FieldList<Display> {
    static constexpr std::string_view name = "Display";
    static constexpr std::tuple fields{
        field("name", &Display::name),
        field("physical_size_cm", &Display::physical_size_cm),
        field("diagonal_in", &Display::diagonal_in),
        field("current_resolution", &Display::current_resolution),
        field("manufacturer", &Display::manufacturer),
        field("model", &Display::model),
        field("current_rotation", &Display::current_rotation),
        field("touch_controller", &Display::touch_controller),
    };
};

class JsonWriter;
void write_json(JsonWriter& out, Rotation value);
