/*
 * Exercises the Windows display manager and the factory that picks a manager from a system name.
 * The manager reports a single display, Display1, and a rotation changes its own record while it
 * logs that real rotation is not implemented. The tests read that record back through the same
 * manager, since a fresh one starts at Normal again.
 */
#include <gtest/gtest.h>

#include "display/display_errors.h"
#include "display/windows_display_manager.h"
#include "log_capture.h"
#include "models/json_writer.h"

TEST(WindowsDisplayManagerTest, OneDisplayWhoseRotationLivesOnlyInTheManager)
{
    LogCapture log;
    WindowsDisplayManager manager;
    EXPECT_EQ(to_json(manager.connected_displays()),
              R"([{"name":"Display1","physical_size_cm":null,"diagonal_in":null,"current_resolution":null,)"
              R"("manufacturer":null,"model":null,"current_rotation":"normal","touch_controller":null}])");
    EXPECT_TRUE(manager.touch_controllers().empty());

    manager.rotate_display_by_name("Display1", Rotation::Left);
    EXPECT_EQ(manager.get_display_by_name("Display1")->current_rotation, Rotation::Left);
    // The whole log is compared in order. Each discovery warning appears once although several
    // calls asked for displays, so one manager discovers just once.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"WARN Touchscreen discovery not yet implemented for Windows",
                                                        "WARN Display enumeration not yet implemented for Windows",
                                                        "INFO Rotating display Display1 to Rotation.Left",
                                                        "WARN Display rotation not yet implemented for Windows"}));

    // The next request's manager knows nothing of it.
    EXPECT_EQ(WindowsDisplayManager().connected_displays().front().current_rotation, Rotation::Normal);
}

TEST(WindowsDisplayManagerTest, OtherNamesAreRefusedAsOnLinux)
{
    WindowsDisplayManager manager;
    // display1 differs from the accepted name in case alone, so the match is case-sensitive.
    for (const char* name : {"Display2", "display1", "HDMI-1"}) {
        try {
            manager.rotate_display_by_name(name, Rotation::Right);
            ADD_FAILURE() << name;
        } catch (const RotationRequestError& error) {
            EXPECT_EQ(error.what(), "No display named '" + std::string(name) + "'");
        }
    }
    manager.rotate_all_displays(Rotation::Inverted);
    EXPECT_EQ(manager.connected_displays().front().current_rotation, Rotation::Inverted);
}

TEST(CreateDisplayManagerTest, ChoosesByTheSystemName)
{
    // The temporary owner lives until the end of the full expression, so the pointer is still
    // valid when compared.
    EXPECT_NE(dynamic_cast<WindowsDisplayManager*>(create_display_manager("Windows").get()), nullptr);
    for (const char* other : {"Darwin", "FreeBSD", "linux", ""}) {
        try {
            create_display_manager(other);
            ADD_FAILURE() << other;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.what(), "Unsupported platform: " + std::string(other));
        }
    }
}
