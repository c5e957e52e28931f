/*
 * Tests the state, operating mode and power requests of the application object without running its
 * event loop. main builds one RAVEREApp and starts the logging before the tests run, and app()
 * gives each test that same object, so a mode or request set in one test is still there in the
 * next.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/ravere_app.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "private_network.h"

namespace {

RAVEREApp* app()
{
    return RAVEREApp::instance();
}

int count_lines(const std::vector<std::string>& lines, const std::string& text)
{
    // A line counts once if it contains the text anywhere, so whatever the logger puts around the
    // message does not matter.
    int count = 0;
    for (const auto& line : lines)
        count += line.find(text) != std::string::npos;
    return count;
}

// Must run before the tests below, which change the state; GoogleTest keeps the order of
// definition within a suite unless told to shuffle.
TEST(RAVEREAppState, StatusBeforeStartUpIsInitWithoutStatistics)
{
    const SystemStatus status = app()->system_status();
    EXPECT_EQ(status.watchdog_version, "5.2.2");
    EXPECT_EQ(status.state, SystemState::INIT);
    EXPECT_FALSE(status.system_stats.has_value());
}

TEST(RAVEREAppState, RepeatedModeRequestLogsOnceButActsAndSignalsEveryTime)
{
    QSignalSpy changes(app(), &RAVEREApp::operating_mode_changed);
    // Start-up or earlier tests may have logged already, so only the entries after this index are
    // counted below.
    const auto before = logging::buffer_handler()->entries().size();

    app()->set_operating_mode(WatchdogOperatingMode::MAINTENANCE_MODE);
    EXPECT_EQ(app()->current_state(), SystemState::MAINTENANCE);
    app()->set_operating_mode(WatchdogOperatingMode::MAINTENANCE_MODE);
    EXPECT_EQ(app()->operating_mode(), WatchdogOperatingMode::MAINTENANCE_MODE);
    app()->set_operating_mode(WatchdogOperatingMode::NORMAL_OPERATION);
    EXPECT_EQ(app()->current_state(), SystemState::RUNNING);

    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[0][0].value<WatchdogOperatingMode>(), WatchdogOperatingMode::MAINTENANCE_MODE);
    EXPECT_EQ(changes[1][0].value<WatchdogOperatingMode>(), WatchdogOperatingMode::MAINTENANCE_MODE);
    EXPECT_EQ(changes[2][0].value<WatchdogOperatingMode>(), WatchdogOperatingMode::NORMAL_OPERATION);

    auto lines = logging::buffer_handler()->entries();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(count_lines(lines, "INFO [OWD] Setting operating mode to MAINTENANCE_MODE"), 1);
    EXPECT_EQ(count_lines(lines, "INFO [OWD] Setting operating mode to NORMAL_OPERATION"), 1);
}

TEST(RAVEREAppState, LastPowerRequestWins)
{
    app()->_reboot_system();
    EXPECT_EQ(app()->shutdown_request_type(), RAVEREApp::ShutdownType::REBOOT);
    app()->_halt_system();
    EXPECT_EQ(app()->shutdown_request_type(), RAVEREApp::ShutdownType::HALT);
    app()->_reboot_system();
    EXPECT_EQ(app()->shutdown_request_type(), RAVEREApp::ShutdownType::REBOOT);
}

} // namespace

int main(int argc, char** argv)
{
    enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    // Qt picks its platform plugin while the application object is constructed, so this must be
    // set earlier; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    RAVEREApp application(argc, argv);
    logging::init(std::nullopt, 100, false);
    return RUN_ALL_TESTS();
}
