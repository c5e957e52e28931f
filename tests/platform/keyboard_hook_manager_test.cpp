#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include "models/errors.h"
#include "platform/keyboard_hook_manager.h"
#include "platform/linux/keyboard_hook_manager.h"
#include "xvfb_server.h"

namespace {

// Pressed after each case: once it arrives, every earlier key press has been handled.
const QString MARKER = QStringLiteral("F1");

// Presses and releases keys (xdotool notation) on `display`, like a person at the keyboard.
bool press_keys(const QString& display, const QString& keys)
{
    QProcess xdotool;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    xdotool.setProcessEnvironment(environment);
    xdotool.start("xdotool", {"key", keys});
    return xdotool.waitForFinished(20000) && xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// Points DISPLAY somewhere for one test.
class DisplayVariable {
public:
    explicit DisplayVariable(const QByteArray& value)
        : _had(qEnvironmentVariableIsSet("DISPLAY")), _old(qgetenv("DISPLAY"))
    {
        if (value.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", value);
    }
    ~DisplayVariable()
    {
        if (_had)
            qputenv("DISPLAY", _old);
        else
            qunsetenv("DISPLAY");
    }

private:
    bool _had;
    QByteArray _old;
};

class HotkeyCapture : public ::testing::Test {
protected:
    // Without -noreset the server resets whenever its last client leaves, and a connection
    // made during the reset fails.
    static void SetUpTestSuite() { _server = new XvfbServer({"-noreset"}); }
    static void TearDownTestSuite()
    {
        delete _server;
        _server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_FALSE(_server->display().isEmpty());
        _display = std::make_unique<DisplayVariable>(_server->display().toUtf8());
    }

    static bool key(const QString& keys) { return press_keys(_server->display(), keys); }

    // A started manager whose every emitted name lands in _received (on this thread).
    std::unique_ptr<KeyboardHookManager> start_capture(QStringList hotkeys)
    {
        hotkeys.append(MARKER);
        auto manager = std::make_unique<KeyboardHookManager>(hotkeys);
        QObject::connect(manager.get(), &KeyboardHookManager::key_pressed, qApp,
                         [this](const QString& name) { _received.append(name); });
        manager->start();
        // Keys pressed before the server records are not seen: press the marker until one arrives.
        for (int attempt = 0; attempt < 100 && _received.isEmpty(); ++attempt) {
            key(MARKER);
            if (QTest::qWaitFor([this] { return !_received.isEmpty(); }, 200))
                break;
        }
        EXPECT_FALSE(_received.isEmpty()) << "the capture never reported the marker key";
        _received.clear();
        return manager;
    }

    // Presses `keys`, then the marker, and returns the names emitted before the marker.
    QStringList emitted_for(const QString& keys)
    {
        _received.clear();
        EXPECT_TRUE(key(keys));
        EXPECT_TRUE(key(MARKER));
        EXPECT_TRUE(QTest::qWaitFor([this] { return _received.contains(MARKER); }, 20000));
        QStringList before = _received.mid(0, _received.indexOf(MARKER));
        _received.clear();
        return before;
    }

    static XvfbServer* _server;
    std::unique_ptr<DisplayVariable> _display;
    QStringList _received;
};

XvfbServer* HotkeyCapture::_server = nullptr;

struct KeyCase {
    const char* what;
    QStringList hotkeys;
    QString pressed; // xdotool notation
    QStringList expected;
};

TEST_F(HotkeyCapture, EmitsConfiguredKeysByTheirPlainName)
{
    const QStringList defaults{"F10", "F11", "F12"};
    const std::vector<KeyCase> cases{
        {"quit key", defaults, "F10", {"F10"}},
        {"F11, not L1", defaults, "F11", {"F11"}},
        {"F12, not L2", defaults, "F12", {"F12"}},
        {"with Shift", defaults, "shift+F10", {"F10"}},
        {"with Control", defaults, "ctrl+F11", {"F11"}},
        {"with Alt", defaults, "alt+F12", {"F12"}}, // Control+Alt+Fn would switch the console
        {"unlisted key", {"F10", "F12"}, "F11", {}},
        {"names compare with case", {"f10"}, "F10", {}},
        {"a combination is no key name", {"ctrl+F10", "Control_L+F10"}, "ctrl+F10", {}},
        {"modifiers are keys of their own", {"Shift_L"}, "shift+F10", {"Shift_L"}},
        {"column 0: a Shifted letter is named in lower case", {"A", "a"}, "shift+a", {"a"}},
        {"Page Down is Next", {"Page_Down", "Next"}, "Next", {"Next"}},
        {"Page Up is Page_Up", {"Prior", "Page_Up"}, "Prior", {"Page_Up"}},
        {"a key listed twice is emitted once", {"F11", "F11"}, "F11", {"F11"}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        auto manager = start_capture(test_case.hotkeys);
        EXPECT_EQ(emitted_for(test_case.pressed), test_case.expected);
        manager->stop();
        EXPECT_TRUE(manager->isFinished());
    }
}

TEST_F(HotkeyCapture, EmptyListRecordsButNeverEmits)
{
    // Only the marker would be emitted; with nothing listed nothing is, even for the defaults.
    auto manager = std::make_unique<KeyboardHookManager>(QStringList{});
    QStringList received;
    QObject::connect(manager.get(), &KeyboardHookManager::key_pressed, qApp,
                     [&received](const QString& name) { received.append(name); });
    manager->start();
    // A second capture shows when the keys have reached the server.
    auto witness = start_capture({});
    for (const char* keys : {"F10", "F11", "F12", "a"})
        EXPECT_TRUE(key(keys));
    EXPECT_TRUE(emitted_for("Escape").isEmpty());
    // The server hands over what it recorded before it ends the recording, so once the capture
    // thread has ended every press has been handled and its signal (if any) is queued here.
    manager->stop();
    ASSERT_TRUE(manager->isFinished());
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.isEmpty()) << received.join(',').toStdString();
}

TEST_F(HotkeyCapture, StopEndsTheCaptureWhenNoKeyWasPressed)
{
    // Right after start (the recording may not have begun yet), and once it surely runs.
    for (const bool settle : {false, true}) {
        SCOPED_TRACE(settle ? "after a while" : "at once");
        KeyboardHookManager manager({"F10"});
        manager.start();
        if (settle)
            QTest::qWait(300);
        manager.stop();
        EXPECT_TRUE(manager.isFinished());
        manager.stop(); // again: nothing more happens
        EXPECT_TRUE(manager.isFinished());
    }
}

TEST_F(HotkeyCapture, StopBeforeStartMeansItNeverRuns)
{
    KeyboardHookManager manager({"F10"});
    manager.stop();
    manager.start();
    EXPECT_FALSE(manager.isRunning());
}

TEST(HotkeyCaptureFailures, DisplayWithoutRecordExtension)
{
    XvfbServer server({"-noreset", "-extension", "RECORD"});
    ASSERT_FALSE(server.display().isEmpty());
    DisplayVariable display(server.display().toUtf8());
    try {
        KeyboardHookManager manager({"F10"});
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "X11 RECORD extension not found: cannot capture keystrokes");
    }
}

TEST(HotkeyCaptureFailures, NoDisplay)
{
    struct Case {
        QByteArray display;
        std::string message;
    };
    const std::vector<Case> cases{
        {QByteArray(), "Bad display name \"\": DISPLAY is not set"},
        {":65000", "Can't connect to display \":65000\""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.message);
        DisplayVariable display(test_case.display);
        try {
            KeyboardHookManager manager({"F10"});
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.what(), test_case.message);
        }
    }
}

TEST(KeysymNames, FirstNameInCharacterCodeOrder)
{
    struct Case {
        unsigned long keysym;
        const char* name;
    };
    const std::vector<Case> cases{
        {0xffc7, "F10"},
        {0xffc8, "F11"},
        {0xffc9, "F12"}, // not L1, L2
        {0xff56, "Next"},
        {0xff55, "Page_Up"},
        {0xff1b, "Escape"},
        {0x0061, "a"},
        {0x0041, "A"},
        {0xffe1, "Shift_L"},
        {0x0000, "[0]"},
        {0x06c1, "[1729]"}, // not in the table (Cyrillic)
        {0x1008ff13, "[269025043]"},
    };
    for (const auto& test_case : cases)
        EXPECT_EQ(_lookup_keysym(test_case.keysym).toStdString(), test_case.name) << test_case.keysym;
}

} // namespace
