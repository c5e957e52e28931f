/*
 * Runs the real application inside the test process on a private X desktop and checks its main
 * window, tray icon, quit paths, maintenance button and hotkeys. Each test hands a scenario to
 * run_application, which builds the desktop, the environment and a configuration file, constructs
 * the application and starts the scenario from its event loop. Application and scenario share one
 * thread, so waits have to handle events through QTest instead of blocking. Results come back in
 * two ways: expectations inside the scenario, and the exit status checked after the application
 * has ended.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QHostAddress>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include "app/ravere_app.h"
#include "virtual_desktop.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "mainwindow/main_window.h"
#include "platform/keyboard_hook_manager.h"
#include "temp_dir.h"
#include "watchdog_environment.h"
#include "private_network.h"

namespace {

// Matches a part of an entry, so callers can leave out what precedes the level, such as the time.
// Entries of level DEBU are looked for only in a test that passes debug = true to run_application.
bool logged(const std::string& text)
{
    for (const auto& line : logging::buffer_handler()->entries())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The application run in this process on a private X desktop: `scenario` runs inside the event
// loop; whatever it does, the application is asked to quit when it returns.
class WindowInApplication : public ::testing::Test {
protected:
    // The options text goes under "options:" in the YAML as it is, so each of its lines needs two
    // leading spaces and a final newline, as in "  max_history: 2000\n". An empty string leaves
    // the section without entries. The scenario is kept by reference, which holds because the call
    // returns only after the event loop has ended.
    int run_application(VirtualDesktop::Tray tray, const std::string& options,
                        const std::function<void(RAVEREApp&, VirtualDesktop&)>& scenario, bool debug = false)
    {
        // Declared before the application, so it is destroyed after it: the X server must outlive
        // its client.
        VirtualDesktop desktop(tray);
        EXPECT_TRUE(desktop.ready());
        // The ASSERT macros cannot be used in a function that returns int, so the failure is
        // recorded above and -100 is returned, which no test takes for the expected status 0.
        if (!desktop.ready())
            return -100;
        // Qt picks its platform and display when the application object is constructed, so these
        // variables must be set before that. The bus address leads to no session bus, which keeps
        // the desktop session of the person running the tests out of it.
        qputenv("DISPLAY", desktop.display().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        // Kept in the fixture because a scenario that talks to the command server needs the port;
        // the other two ports are only written to the file.
        _command_port = free_port();
        const std::string endpoints = "remote_endpoints:\n  command_server_port: " + std::to_string(_command_port)
            + "\n  http_port: " + std::to_string(free_port()) + "\n  prometheus_port: " + std::to_string(free_port())
            + "\n";
        const auto config = _dir.write("wdconf.yaml", "options:\n" + options + endpoints + "processes:\n");
        // The first word is the program name, from which Qt also derives the class name of its X
        // windows; the tray click test searches for that name, so the two must stay equal.
        std::vector<std::string> words{"vudevuzerizo", "-c", config.string()};
        if (debug)
            words.emplace_back("--debug");
        // These pointers lead into the strings of `words`, so nothing may be added to that vector
        // from here on, and it has to live as long as the application.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        // argv ends with a null pointer as in a C main, and argc does not count it: without
        // --debug there are three words and four pointers.
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());

        RAVEREApp app(argc, argv.data());
        // A timer of 0 ms fires once the event loop is running, so the scenario sees the
        // application started. An ASSERT that fails in the scenario returns from the scenario
        // alone, and the quit below still follows.
        QTimer::singleShot(0, &app, [&app, &desktop, &scenario] {
            scenario(app, desktop);
            app.quit();
        });
        // Fires within the nested event loops of the scenario's own waits, and turns a scenario
        // still going after 90 s into a failure.
        QTimer::singleShot(90000, &app, [&app] {
            ADD_FAILURE() << "the scenario did not end";
            app.quit();
        });
        return app.run();
    }

    TempDir _dir;
    int _command_port = 0;
};

// Flushes first, so that entries logged but not yet shown are among the lines. A text block of the
// document is one line here.
QStringList pane_lines(MainWindow& window)
{
    window.flush_log_entries();
    QStringList lines;
    for (auto block = window.output_pane()->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

TEST_F(WindowInApplication, HiddenAtStartWithTheStartUpLineFirstAndTheTrayMenu)
{
    // max_history is set so that its effect can be told apart: it must turn up below as the block
    // limit of the output pane.
    const int status = run_application(
        VirtualDesktop::Tray::TRAYER, "  max_history: 2000\n", [](RAVEREApp& app, VirtualDesktop& desktop) {
            MainWindow* window = app.main_window();
            ASSERT_NE(window, nullptr);
            EXPECT_FALSE(window->isVisible());
            // Asked of the X server as well as of Qt, since the two could disagree about what is
            // on the screen.
            EXPECT_FALSE(desktop.window_visible("ORVL Watchdog v5.2.2"));
            EXPECT_EQ(window->windowTitle(), "ORVL Watchdog v5.2.2");
            EXPECT_EQ(window->output_pane()->maximumBlockCount(), 2000);
            const QStringList lines = pane_lines(*window);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_TRUE(lines[0].endsWith("] INFO [OWD] ORVL Watchdog v5.2.2 starting up")) << lines[0].toStdString();
            EXPECT_TRUE(lines.last().contains("INFO [OWD] System stats: ")) << lines.last().toStdString();

            // The tray icon comes once the tray is seen, with its menu in order.
            ASSERT_TRUE(QTest::qWaitFor([window] { return window->tray_icon != nullptr; }, 20000));
            EXPECT_TRUE(window->tray_icon->isVisible());
            EXPECT_EQ(window->tray_icon->toolTip(), "Felmar Watchdog");
            EXPECT_FALSE(window->tray_icon->icon().isNull());
            EXPECT_FALSE(window->windowIcon().isNull());
            ASSERT_EQ(window->tray_icon->contextMenu(), window->tray_icon_menu);
            QStringList entries;
            // Separators count as entries of the menu: Show is 0, Hide 1, Open Web UI 3 and Quit
            // 5. The tests that trigger entries by index depend on this order.
            for (QAction* action : window->tray_icon_menu->actions())
                entries.append(action->isSeparator() ? "-" : action->text());
            EXPECT_EQ(entries, (QStringList{"&Show", "&Hide", "-", "&Open Web UI", "-", "&Quit"}));

            // Show from the tray, as a person would, and keep a picture of it.
            const auto actions = window->tray_icon_menu->actions();
            actions[0]->trigger();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            EXPECT_TRUE(desktop.wait_window_visible("ORVL Watchdog v5.2.2", true));
            // Maintenance mode is on only while the pictures are taken.
            app.set_operating_mode(WatchdogOperatingMode::MAINTENANCE_MODE);
            window->flush_log_entries();
            QTest::qWait(300); // let it paint before the screen is read
            EXPECT_TRUE(window->grab().save(WD_TEST_OUTPUT_DIR "/main_window.png"));
            EXPECT_TRUE(desktop.screenshot(WD_TEST_OUTPUT_DIR "/main_window_screen.png"));
            app.set_operating_mode(WatchdogOperatingMode::NORMAL_OPERATION);

            actions[1]->trigger();
            EXPECT_FALSE(window->isVisible());
            EXPECT_TRUE(desktop.wait_window_visible("ORVL Watchdog v5.2.2", false));
        });
    EXPECT_EQ(status, 0);
}

TEST_F(WindowInApplication, TrayDoubleClickShowsTheWindowASingleClickOnlyLogs)
{
    const int status = run_application(
        VirtualDesktop::Tray::TRAYER, "",
        [](RAVEREApp& app, VirtualDesktop& desktop) {
            MainWindow* window = app.main_window();
            ASSERT_TRUE(QTest::qWaitFor([window] { return window->tray_icon != nullptr; }, 20000));
            // The icon's window is embedded in the tray's panel, where Qt does not know its place:
            // xdotool finds it as the application's only viewable window.
            // The search fails (and nothing is clicked) until the icon's window is mapped.
            const auto click_icon = [&desktop](const QStringList& click) {
                // One xdotool call chains three commands: the search leaves its matches for the
                // next ones, "%1" names the first of them, the pointer moves to 11,11 counted from
                // that window's corner, and `click` takes its arguments from the caller. The main
                // window has to be hidden, or the search could find it instead.
                const QStringList on_icon{"search",    "--onlyvisible", "--classname", "vudevuzerizo",
                                          "mousemove", "--window",      "%1",          "11",
                                          "11",        "click"};
                // Repeats the whole chain until it exits with 0, so the wait ends with the first
                // click that succeeds.
                return QTest::qWaitFor([&] { return desktop.xdotool(on_icon + click) == 0; }, 20000);
            };
            ASSERT_TRUE(click_icon({"1"}));
            ASSERT_TRUE(QTest::qWaitFor([] { return logged("DEBU [OWD] Tray activated reason: Trigger"); }, 20000));
            EXPECT_FALSE(window->isVisible());

            // Two presses of button 1, 80 ms apart, close enough to count as a double click.
            ASSERT_TRUE(click_icon({"--repeat", "2", "--delay", "80", "1"}));
            ASSERT_TRUE(QTest::qWaitFor([window] { return window->isVisible(); }, 20000));
            EXPECT_TRUE(logged("DEBU [OWD] Tray activated reason: DoubleClick"));
        },
        true);
    EXPECT_EQ(status, 0);
}

// Without a tray the window stops looking and waits for the X server's notice of a new tray;
// a tray started later still gets the icon.
TEST_F(WindowInApplication, ATrayThatAppearsLaterGetsTheIconWithoutPolling)
{
    const int status = run_application(VirtualDesktop::Tray::NONE, "", [](RAVEREApp& app, VirtualDesktop& desktop) {
        MainWindow* window = app.main_window();
        // A stopped timer with no icon is the state being tested: from here on only a notice from
        // the X server can bring the icon.
        ASSERT_TRUE(QTest::qWaitFor([window] { return !window->tray_creation_timer().isActive(); }, 20000));
        EXPECT_EQ(window->tray_icon, nullptr);

        ASSERT_TRUE(desktop.start_tray());
        ASSERT_TRUE(QTest::qWaitFor([window] { return window->tray_icon != nullptr; }, 20000));
        EXPECT_TRUE(window->tray_icon->isVisible());
        EXPECT_FALSE(window->windowIcon().isNull());
        EXPECT_FALSE(window->tray_creation_timer().isActive());
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WindowInApplication, ClosingOnlyHidesAndQuitEndsWithStatus0)
{
    // Lives outside the scenario because aboutToQuit is emitted after the scenario has returned.
    bool quit_sequence_ran = false;
    const int status = run_application(
        VirtualDesktop::Tray::NONE, "", [&quit_sequence_ran](RAVEREApp& app, VirtualDesktop&) {
            QObject::connect(&app, &QCoreApplication::aboutToQuit, [&quit_sequence_ran] { quit_sequence_ran = true; });
            MainWindow* window = app.main_window();
            window->bring_up();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            window->close();
            QTest::keyClick(window, Qt::Key_Escape);
            QTest::qWait(200); // a quit on the last window's close would be under way by now
            EXPECT_FALSE(window->isVisible());
            EXPECT_FALSE(quit_sequence_ran);
            EXPECT_EQ(app.current_state(), SystemState::RUNNING);

            window->bring_up();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            QTest::mouseClick(window->button_quit, Qt::LeftButton);
        });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(quit_sequence_ran);
    // run_application asks for a quit in any case, so the status and aboutToQuit alone would not
    // show that the button worked; this entry does.
    EXPECT_TRUE(logged("INFO [OWD] Shut down request from tray"));
}

// A peer of the command server switches the mode while the window is shown.
TEST_F(WindowInApplication, MaintenanceButtonFollowsMmodeFromTheCommandServer)
{
    const int status = run_application(VirtualDesktop::Tray::NONE, "", [this](RAVEREApp& app, VirtualDesktop&) {
        MainWindow* window = app.main_window();
        window->bring_up();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(_command_port));
        // The server runs on this thread: wait by handling events, never by blocking.
        const auto next_line = [&peer] {
            // On a timeout the empty string fails the caller's comparison, so a silent server ends
            // in a failed expectation and not in a hang.
            if (!QTest::qWaitFor([&peer] { return peer.canReadLine(); }, 20000))
                return std::string();
            return peer.readLine().trimmed().toStdString();
        };
        // The write is only buffered; the socket sends it while next_line handles events.
        const auto ask = [&peer, &next_line](const QByteArray& line) {
            peer.write(line);
            return next_line();
        };
        // Must be read before the first question, or each answer would be taken for that of the
        // question after it.
        EXPECT_EQ(next_line().substr(0, 4), "101 "); // the greeting
        EXPECT_EQ(ask("MMODE:ON\n"), "320 Entering maintenance mode");
        // Checked without a wait: the button has to be up to date by the time the reply is sent.
        // Its text names what the next press does, so it reads "Disable" while the mode is on.
        EXPECT_TRUE(window->button_maintenance->isChecked());
        EXPECT_EQ(window->button_maintenance->text(), "Disable maintenance");
        EXPECT_EQ(app.operating_mode(), WatchdogOperatingMode::MAINTENANCE_MODE);

        EXPECT_EQ(ask("MMODE:OFF\n"), "321 Leaving maintenance mode");
        EXPECT_FALSE(window->button_maintenance->isChecked());
        EXPECT_EQ(window->button_maintenance->text(), "Enable maintenance");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WindowInApplication, TrayQuitEntryEndsWithStatus0)
{
    const int status = run_application(VirtualDesktop::Tray::TRAYER, "", [](RAVEREApp& app, VirtualDesktop&) {
        MainWindow* window = app.main_window();
        ASSERT_TRUE(QTest::qWaitFor([window] { return window->tray_icon != nullptr; }, 20000));
        // Entry 5 is Quit, with the two separators counted.
        window->tray_icon_menu->actions().at(5)->trigger();
        // The next action of the scenario would be the fallback quit; the entry has done it.
        EXPECT_TRUE(logged("INFO [OWD] Shut down request from tray"));
    });
    EXPECT_EQ(status, 0);
}

// The hotkey capture with the real dispatch: the test's own receiver of key_pressed runs after
// the application's, so it sees each key's effect.
class HotkeyProbe {
public:
    // The connection is queued, so a key is added to `keys` from the event loop and not during the
    // emit: the list grows only while events are handled, as press() does in its wait.
    explicit HotkeyProbe(RAVEREApp& app)
    {
        QObject::connect(
            app.hook_manager(), &KeyboardHookManager::key_pressed, &app,
            [this](const QString& key) { keys.append(key); }, Qt::QueuedConnection);
    }
    // Presses `key` until its press has been handled once more than before.
    bool press(VirtualDesktop& desktop, const QString& key)
    {
        // Counts instead of clearing the list, so earlier keys stay available to the test. With
        // one F12 recorded, the wait ends at the second.
        const auto before = keys.count(key);
        // Up to 40 presses with 500 ms each, about 20 s in all, because a press made before the
        // capture is recording is lost. One call may therefore press the key more than once, which
        // suits only keys whose effect does not change on repetition.
        for (int attempt = 0; attempt < 40; ++attempt) {
            desktop.key(key);
            if (QTest::qWaitFor([&] { return keys.count(key) > before; }, 500))
                return true;
        }
        return false;
    }
    QStringList keys;
};

TEST_F(WindowInApplication, SameKeyForShowAndHideOnlyShows)
{
    const int status = run_application(VirtualDesktop::Tray::NONE, "  show_key: F11\n  hide_key: F11\n",
                                       [](RAVEREApp& app, VirtualDesktop& desktop) {
                                           HotkeyProbe probe(app);
                                           ASSERT_TRUE(probe.press(desktop, "F11"));
                                           EXPECT_TRUE(app.main_window()->isVisible());
                                           // The second press finds the window shown, which is
                                           // where a hide or a toggle would make it vanish.
                                           ASSERT_TRUE(probe.press(desktop, "F11"));
                                           EXPECT_TRUE(app.main_window()->isVisible());
                                           EXPECT_TRUE(desktop.window_visible("ORVL Watchdog v5.2.2"));
                                       });
    EXPECT_EQ(status, 0);
}

TEST_F(WindowInApplication, NullHotkeysAreNeitherCapturedNorMatched)
{
    const int status
        = run_application(VirtualDesktop::Tray::NONE, "  quit_key: F10\n  show_key: null\n  hide_key: F12\n",
                          [](RAVEREApp& app, VirtualDesktop& desktop) {
                              ASSERT_NE(app.hook_manager(), nullptr);
                              EXPECT_EQ(app.hook_manager()->hotkeys(), (QStringList{"F10", "F12"}));
                              HotkeyProbe probe(app);
                              ASSERT_TRUE(probe.press(desktop, "F12")); // the capture records from here on
                              ASSERT_TRUE(desktop.key("F11"));
                              // Serves as a marker: keys arrive in order, so once this F12 is
                              // recorded, a captured F11 would be in the list already.
                              ASSERT_TRUE(probe.press(desktop, "F12"));
                              EXPECT_FALSE(probe.keys.contains("F11"));
                              EXPECT_FALSE(app.main_window()->isVisible());
                          });
    EXPECT_EQ(status, 0);
}

TEST_F(WindowInApplication, NoHotkeysMeansNoCapture)
{
    // With no key left to capture, the application creates no hook manager at all; a single key
    // that is not null is enough to have one.
    const int status
        = run_application(VirtualDesktop::Tray::NONE, "  quit_key: null\n  show_key: null\n  hide_key: null\n",
                          [](RAVEREApp& app, VirtualDesktop&) { EXPECT_EQ(app.hook_manager(), nullptr); });
    EXPECT_EQ(status, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before any test runs, so the servers and processes that tests start are all started
    // after it.
    enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
