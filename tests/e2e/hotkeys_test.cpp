#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "child_program.h"
#include "virtual_desktop.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

const QString WINDOW_TITLE = QStringLiteral("ORVL Watchdog v5.2.2");
const QString QUIT_LINE = QStringLiteral("INFO [OWD] Quit upon request from keystroke");

// The watchdog on a private X desktop, driven by key presses. Keys pressed before the capture
// records are not seen, so every wait on an effect presses its key again until the effect shows.
class HotkeysEndToEnd : public ::testing::Test {
protected:
    void start_watchdog(const std::string& options, VirtualDesktop::Tray tray = VirtualDesktop::Tray::NONE,
                        const QStringList& server_arguments = {})
    {
        _desktop = std::make_unique<VirtualDesktop>(tray, server_arguments);
        ASSERT_TRUE(_desktop->ready());
        const auto config = _dir.write("wdconf.yaml", "options:\n" + options + "processes:\n");
        _watchdog = std::make_unique<ChildProgram>(
            watchdog_binary(), QStringList{"-c", QString::fromStdString(config.string())}, _desktop->environment(),
            QString::fromStdString(_dir.path().string()));
        _watchdog->start();
    }

    void wait_started()
    {
        ASSERT_TRUE(_watchdog->wait_for_stderr("System stats: ")) << _watchdog->std_err().toStdString();
    }

    // Presses `keys` until `done` (which waits a little for the effect) holds.
    bool press_until(const QString& keys, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            _desktop->key(keys);
            if (done())
                return true;
        }
        return false;
    }

    bool press_until_window(const QString& keys, bool visible)
    {
        return press_until(
            keys, [&] { return _desktop->wait_window_visible(WINDOW_TITLE, visible, std::chrono::milliseconds(500)); });
    }

    bool press_until_finished(const QString& keys)
    {
        return press_until(keys, [&] { return _watchdog->wait_finished(std::chrono::milliseconds(500)); });
    }

    void stop_with_sigterm()
    {
        ASSERT_TRUE(_watchdog->running()) << _watchdog->std_err().toStdString();
        _watchdog->send_signal(SIGTERM);
        ASSERT_TRUE(_watchdog->wait_finished());
        EXPECT_EQ(_watchdog->exit_code(), 0);
    }

    TempDir _dir;
    std::unique_ptr<VirtualDesktop> _desktop;
    std::unique_ptr<ChildProgram> _watchdog;
};

TEST_F(HotkeysEndToEnd, ShowHideAndQuitWithTheDefaultKeys)
{
    start_watchdog("  max_history: 2000\n");
    wait_started();
    EXPECT_FALSE(_desktop->window_visible(WINDOW_TITLE)) << "hidden at start";

    ASSERT_TRUE(press_until_window("F11", true));
    ASSERT_TRUE(press_until_window("F12", false));
    ASSERT_TRUE(press_until_finished("F10"));
    EXPECT_EQ(_watchdog->exit_code(), 0);
    EXPECT_TRUE(_watchdog->std_err().contains(QUIT_LINE)) << _watchdog->std_err().toStdString();
}

TEST_F(HotkeysEndToEnd, QuitKeyWithShiftStillQuits)
{
    start_watchdog("  max_history: 2000\n");
    wait_started();
    ASSERT_TRUE(press_until_finished("shift+F10"));
    EXPECT_EQ(_watchdog->exit_code(), 0);
    EXPECT_TRUE(_watchdog->std_err().contains(QUIT_LINE)) << _watchdog->std_err().toStdString();
}

TEST_F(HotkeysEndToEnd, HotkeyInLowerCaseNeverMatches)
{
    start_watchdog("  quit_key: f10\n");
    wait_started();
    // Once F11 has shown the window, the capture records; the F10 pressed before F12 has been
    // handled by the time F12 hides the window again.
    ASSERT_TRUE(press_until_window("F11", true));
    ASSERT_TRUE(_desktop->key("F10"));
    ASSERT_TRUE(press_until_window("F12", false));
    EXPECT_FALSE(_watchdog->std_err().contains(QUIT_LINE));
    stop_with_sigterm();
}

TEST_F(HotkeysEndToEnd, WithoutSystemTrayTheShowKeyStillShowsTheWindow)
{
    // Bare Xvfb has no system tray: the tray icon never appears and the program runs on.
    start_watchdog("  max_history: 2000\n");
    wait_started();
    ASSERT_TRUE(press_until_window("F11", true));
    stop_with_sigterm();
}

TEST_F(HotkeysEndToEnd, DisplayWithoutRecordFailsTheStartWithStatus1)
{
    start_watchdog("  max_history: 2000\n", VirtualDesktop::Tray::NONE, {"-extension", "RECORD"});
    ASSERT_TRUE(_watchdog->wait_for_stderr("Watchdog exception RuntimeError")) << _watchdog->std_err().toStdString();
    // The critical message box waits for a person, who closes it.
    ASSERT_TRUE(_desktop->close_window("ORVL Watchdog"));
    ASSERT_TRUE(_watchdog->wait_finished());
    EXPECT_EQ(_watchdog->exit_code(), 1);
    const QString log = _watchdog->std_err();
    EXPECT_TRUE(log.contains("RuntimeError: X11 RECORD extension not found: cannot capture keystrokes"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("System stats: ")) << "the start-up went on";
}

} // namespace
