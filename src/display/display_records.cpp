/*
 * Turns a rotation into its tool word, log text or JSON value, and a word back into a rotation.
 */
#include "display/display_records.h"

#include "models/json_writer.h"

namespace {

// Both tables are indexed by the enumerator's number, so they must keep the order of Rotation:
// Left is 3 and gives "left".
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
