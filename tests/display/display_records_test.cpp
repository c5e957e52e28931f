/*
 * Pins the text forms of the display records: rotation values, rotation log texts and the JSON
 * written by to_json. The rotation test goes from enum to text and back, and the record test
 * compares whole JSON strings, so a renamed, reordered or dropped field fails.
 */
#include <gtest/gtest.h>

#include "display/display_records.h"
#include "models/json_writer.h"

TEST(RotationTest, ValuesLogTextsAndExactLookup)
{
    struct Row {
        Rotation rotation;
        const char* value;
        const char* text;
    };
    const std::vector<Row> rows{{Rotation::Normal, "normal", "Rotation.Normal"},
                                {Rotation::Right, "right", "Rotation.Right"},
                                {Rotation::Inverted, "inverted", "Rotation.Inverted"},
                                {Rotation::Left, "left", "Rotation.Left"}};
    // Guards the indexing of ROTATIONS below, and fails when a rotation is added without a row
    // here.
    ASSERT_EQ(rows.size(), ROTATIONS.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ROTATIONS[i], rows[i].rotation);
        EXPECT_EQ(rotation_value(rows[i].rotation), rows[i].value);
        EXPECT_EQ(rotation_text(rows[i].rotation), rows[i].text);
        EXPECT_EQ(rotation_from_value(rows[i].value), rows[i].rotation);
        EXPECT_EQ(to_json(rows[i].rotation), std::string("\"") + rows[i].value + "\"");
    }
    // Lookup does not fold case, trim spaces or accept the log text; an unknown value gives
    // nullopt.
    for (const char* bad : {"Left", "LEFT", "Rotation.Left", " left", "", "upside-down"})
        EXPECT_EQ(rotation_from_value(bad), std::nullopt) << bad;
}

TEST(DisplayRecordsTest, JsonFormHasEveryFieldInDeclarationOrder)
{
    // Unset optional fields are written as null, not left out.
    Display bare;
    bare.name = "Display1";
    EXPECT_EQ(to_json(bare), R"({"name":"Display1","physical_size_cm":null,"diagonal_in":null,)"
                             R"("current_resolution":null,"manufacturer":null,"model":null,)"
                             R"("current_rotation":null,"touch_controller":null})");

    // Whole doubles keep their ".0" (53.0), integers have none, and quotes inside the model are
    // escaped.
    Display full;
    full.name = "HDMI-1";
    full.physical_size_cm = PhysicalSize{53.0, 30.0};
    full.diagonal_in = 24.0;
    full.current_resolution = Resolution{1920, 1080};
    full.manufacturer = "Dell Inc.";
    full.model = "DELL \"U2414H\"";
    full.current_rotation = Rotation::Inverted;
    full.touch_controller = TouchController{"eGalax_Inc.", "EXC3000", "/dev/input/event5", "S1", 11};
    EXPECT_EQ(to_json(full), R"({"name":"HDMI-1","physical_size_cm":{"width":53.0,"height":30.0},"diagonal_in":24.0,)"
                             R"("current_resolution":{"width":1920,"height":1080},"manufacturer":"Dell Inc.",)"
                             R"("model":"DELL \"U2414H\"","current_rotation":"inverted",)"
                             R"("touch_controller":{"vendor":"eGalax_Inc.","model_name":"EXC3000",)"
                             R"("device_node":"/dev/input/event5","serial":"S1","xinput_id":11}})");

    // Unset strings here are written as "", while the unset id becomes null.
    EXPECT_EQ(to_json(TouchController{}),
              R"({"vendor":"","model_name":"","device_node":"","serial":"","xinput_id":null})");
}
