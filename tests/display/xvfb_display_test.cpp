/*
 * Runs the Linux display manager against a virtual X server whose screen is 1280 by 800 and cannot
 * rotate. DISPLAY is redirected for the length of the test and the factory builds the manager. A
 * refused rotation must then raise the tool's own error text and leave the recorded rotation at
 * Normal.
 */
#include <gtest/gtest.h>

#include <QtGlobal>

#include "display/display_errors.h"
#include "display/linux_display_manager.h"
#include "xvfb_server.h"

namespace {

class ScopedDisplay {
public:
    explicit ScopedDisplay(const QString& display) : _saved(qgetenv("DISPLAY"))
    {
        qputenv("DISPLAY", display.toLocal8Bit());
    }
    ~ScopedDisplay()
    {
        // A null array means DISPLAY was unset before, which differs from set but empty; writing
        // it back would leave an empty variable behind.
        if (_saved.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", _saved);
    }

private:
    QByteArray _saved;
};

} // namespace

// The real query and rotation tool against a virtual frame buffer server, through the factory.
TEST(XvfbDisplayTest, DiscoveryListsTheScreenAndItsRotationIsRefused)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    // Declared after the server, so it is destroyed first and DISPLAY is restored before the
    // server object goes.
    const ScopedDisplay display(server.display());

    const auto manager = create_display_manager();
    ASSERT_NE(dynamic_cast<LinuxDisplayManager*>(manager.get()), nullptr);
    ASSERT_EQ(manager->connected_displays().size(), 1u);
    const Display& screen = manager->connected_displays().front();
    EXPECT_EQ(screen.name, "screen");
    ASSERT_TRUE(screen.current_resolution);
    EXPECT_EQ(screen.current_resolution->width, 1280);
    EXPECT_EQ(screen.current_resolution->height, 800);
    EXPECT_EQ(screen.current_rotation, Rotation::Normal);
    EXPECT_EQ(screen.physical_size_cm, std::nullopt);

    try {
        manager->rotate_display_by_name("screen", Rotation::Left);
        ADD_FAILURE() << "rotated";
    } catch (const RotationRequestError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to rotate display screen: /usr/bin/xrandr: output screen cannot use rotation \"left\" "
                     "reflection \"none\"\n");
    }
    EXPECT_EQ(manager->connected_displays().front().current_rotation, Rotation::Normal);
}
