#include <chrono>
#include <csignal>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "child_program.h"
#include "message_box.h"
#include "test_paths.h"
#include "temp_dir.h"
#include "watchdog_environment.h"
#include "xvfb_server.h"

namespace {

// The key is there without a value, which YAML reads as null; the watchdog has to take that as an
// empty list and stand by.
constexpr const char* NO_PROCESSES = "processes:\n";

// gtest builds a new fixture for each test, so tests do not share a directory, while several
// starts within one test do.
class Lifecycle : public ::testing::Test {
protected:
    // Returns right after start(), so callers wait for a log line or for the end before they judge
    // anything. The caller owns the handle, and several can be alive at once, as in the
    // second-instance test.
    std::unique_ptr<ChildProgram> start_watchdog(const QStringList& arguments,
                                                 const QProcessEnvironment& environment = headless_environment())
    {
        auto program = std::make_unique<ChildProgram>(watchdog_binary(), arguments, environment,
                                                      QString::fromStdString(_dir.path().string()));
        program->start();
        return program;
    }

    // Headless: with every hotkey off no X display is needed.
    QString write_config(const std::string& text)
    {
        // This block goes in front of the caller's text, so that text must begin with a top-level
        // key of its own and must not bring a second options key. It also shifts the line numbers
        // that a YAML error reports.
        const std::string no_hotkeys = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n";
        return QString::fromStdString(_dir.write("wdconf.yaml", no_hotkeys + text).string());
    }

    // As a fixture member it outlives the ChildProgram handles, which are locals of the test body
    // and are destroyed first.
    TempDir _dir;
};

// Runs the same cycle once per signal. The second round can start only because the first instance
// has been waited for, as two cannot run side by side.
TEST_F(Lifecycle, StandsByWithoutProcessesAndQuitsOnSignals)
{
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        const QString config = write_config(NO_PROCESSES);
        auto watchdog = start_watchdog({"-c", config});
        // The signal is held back until this line shows. Sent earlier, it could land in the middle
        // of start-up, and lines checked below might not have been written.
        ASSERT_TRUE(watchdog->wait_for_stderr("No processes configured. Standing by")) << watchdog->std_err().toStdString();
        watchdog->send_signal(signal_number);
        ASSERT_TRUE(watchdog->wait_finished());
        EXPECT_EQ(watchdog->exit_code(), 0);

        const QString log = watchdog->std_err();
        // The entries are fragments, not whole lines: the timestamps, and what follows labels such
        // as the node, differ between runs and machines.
        const QStringList expected_in_order{
            "INFO [OWD] ORVL Watchdog v5.2.2 starting up",
            "INFO [OWD] Config file read from: " + config,
            "INFO [OWD] No log target defined",
            "INFO [OWD] Node  : ",
            "INFO [OWD] OS    : ",
            "INFO [OWD] CPU   : ",
            "INFO [OWD] RAM   : ",
            "INFO [OWD] FSpace: ",
            "INFO [OWD] No processes configured. Standing by",
        };
        // An empty result means that the entries were found in this order; otherwise the returned
        // text appears in the failure message.
        EXPECT_EQ(first_line_out_of_order(log, expected_in_order).toStdString(), "") << "missing or out of order\n" << log.toStdString();
        // Every line has the full form with local time and milliseconds.
        const QRegularExpression line_form(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] INFO \[OWD\] ORVL Watchdog)",
                                           QRegularExpression::MultilineOption);
        // MultilineOption lets ^ match after a line break too, so other output ahead of the banner
        // does not spoil the match.
        EXPECT_TRUE(line_form.match(log).hasMatch()) << log.toStdString();
    }
}

// Pins the wording "1 processes", plural even for one. With autostart off, the number has to come
// from the configuration and not from running children.
TEST_F(Lifecycle, CountsConfiguredProcessesInThePlural)
{
    const QString config =
        write_config("processes:\n  - name: player\n    program: /bin/true\n    autostart: false\n");
    auto watchdog = start_watchdog({"--config=" + config});
    EXPECT_TRUE(watchdog->wait_for_stderr("INFO [OWD] 1 processes configured")) << watchdog->std_err().toStdString();
    watchdog->send_signal(SIGTERM);
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
}

TEST_F(Lifecycle, SecondInstanceIsRefusedWithStatus255)
{
    const QString config = write_config(NO_PROCESSES);
    auto first = start_watchdog({"-c", config});
    // The first instance must hold the lock before the second starts, or either of them could be
    // the one refused.
    ASSERT_TRUE(first->wait_for_stderr("Standing by"));

    auto second = start_watchdog({"-c", config});
    ASSERT_TRUE(second->wait_finished());
    EXPECT_EQ(second->exit_code(), 255);
    EXPECT_TRUE(second->std_err().contains("ERRO [OWD] Another instance is currently running"))
        << second->std_err().toStdString();
    // The refusal has to come before the banner, so a refused start does not look like a real one
    // in the log.
    EXPECT_FALSE(second->std_err().contains("starting up"));
    EXPECT_TRUE(first->running());

    first->send_signal(SIGTERM);
    ASSERT_TRUE(first->wait_finished());
    EXPECT_EQ(first->exit_code(), 0);

    // Nothing is left behind: the next start gets the lock at once.
    auto third = start_watchdog({"-c", config});
    EXPECT_TRUE(third->wait_for_stderr("Standing by"));
    third->send_signal(SIGTERM);
    EXPECT_TRUE(third->wait_finished());
}

// SIGKILL cannot be caught, so the first instance gets no chance to clean up. The second start
// works only if the lock goes away with its process.
TEST_F(Lifecycle, LockIsFreeAgainAfterACrash)
{
    const QString config = write_config(NO_PROCESSES);
    auto first = start_watchdog({"-c", config});
    ASSERT_TRUE(first->wait_for_stderr("Standing by"));
    first->send_signal(SIGKILL);
    // Without this wait the second start could meet a process that is still ending and be refused.
    ASSERT_TRUE(first->wait_finished());

    auto second = start_watchdog({"-c", config});
    EXPECT_TRUE(second->wait_for_stderr("Standing by")) << second->std_err().toStdString();
    second->send_signal(SIGTERM);
    EXPECT_TRUE(second->wait_finished());
    EXPECT_EQ(second->exit_code(), 0);
}

TEST_F(Lifecycle, CommandLineHelpAndErrors)
{
    // Help and usage errors must not depend on a display, so the same three command lines run in
    // both environments.
    const std::vector<std::pair<const char*, QProcessEnvironment>> environments = {
        {"headless platform", headless_environment()},
        {"no display at all", no_display_environment()},
    };
    for (const auto& [name, environment] : environments) {
        SCOPED_TRACE(name);
        auto help = start_watchdog({"--help"}, environment);
        ASSERT_TRUE(help->wait_finished());
        EXPECT_EQ(help->exit_code(), 0);
        // Help belongs on standard output with status 0, while the usage error below goes to
        // standard error with status 2.
        EXPECT_TRUE(help->std_out().startsWith("usage: vudevuzerizo")) << help->std_out().toStdString();
        EXPECT_TRUE(help->std_out().contains("Enable debug messages"));

        auto bad = start_watchdog({"--frobnicate"}, environment);
        ASSERT_TRUE(bad->wait_finished());
        EXPECT_EQ(bad->exit_code(), 2);
        // Qt may put its own warnings first.
        EXPECT_TRUE(bad->std_err().contains("usage: vudevuzerizo [-h] [-v] [-c CONFIG]\n"
                                            "vudevuzerizo: error: unrecognized arguments: --frobnicate\n"))
            << bad->std_err().toStdString();

        auto missing_value = start_watchdog({"-c"}, environment);
        ASSERT_TRUE(missing_value->wait_finished());
        EXPECT_EQ(missing_value->exit_code(), 2);
    }
}

// A bad configuration shows the modal critical box; a person closes it, then the program ends with 1.
TEST_F(Lifecycle, BadConfigurationShowsTheMessageBoxAndEndsWithStatus1)
{
    // Declared before the watchdog handle and so destroyed after it, which keeps the display up as
    // long as the child needs it.
    XvfbServer x_server;
    ASSERT_FALSE(x_server.display().isEmpty());
    auto environment = x_display_environment(x_server.display());
    // Only the key can end it within the wait below.
    environment.insert("VUDEVUZERIZO_TEST_FATAL_BOX_TIMEOUT_MS", "600000");

    // The directory does not exist, and the path has a "." segment in it. The message checked at
    // the end must show the normalised form, nowhere/wd.yaml instead of nowhere/./wd.yaml.
    const std::string missing = (_dir.path() / "nowhere" / "." / "wd.yaml").string();
    auto watchdog = start_watchdog({"-c", QString::fromStdString(missing)}, environment);
    ASSERT_TRUE(watchdog->wait_for_stderr("Watchdog exception ConfigError")) << watchdog->std_err().toStdString();
    // The box is up and the program waits for the user.
    ASSERT_TRUE(wait_for_message_box(x_server.display()));
    EXPECT_TRUE(watchdog->running());

    // The status is read straight after this without wait_finished(), so the helper must not
    // report success before the program has ended.
    ASSERT_TRUE(dismiss_message_box(x_server.display(), *watchdog));
    EXPECT_EQ(watchdog->exit_code(), 1);
    const QString log = watchdog->std_err();
    const QString normalised = QString::fromStdString((_dir.path() / "nowhere" / "wd.yaml").string());
    EXPECT_TRUE(log.contains("ConfigError: Configuration file not found (" + normalised + ")")) << log.toStdString();
}

// Nobody at the kiosk: the box closes by itself and the program ends with 1, so that a service
// manager can start it again. The test seam shortens the minute.
TEST_F(Lifecycle, UnansweredMessageBoxEndsTheProgramByItself)
{
    XvfbServer x_server;
    ASSERT_FALSE(x_server.display().isEmpty());
    auto environment = x_display_environment(x_server.display());
    // Five seconds leave time to find the box and see the program running, and end well within the
    // 60 s wait below.
    environment.insert("VUDEVUZERIZO_TEST_FATAL_BOX_TIMEOUT_MS", "5000");

    const QString config = write_config("processes: [\n");
    auto watchdog = start_watchdog({"-c", config}, environment);
    ASSERT_TRUE(watchdog->wait_for_stderr("Watchdog exception YAMLError")) << watchdog->std_err().toStdString();

    // The box is up while the program waits.
    ASSERT_TRUE(wait_for_message_box(x_server.display()));
    EXPECT_TRUE(watchdog->running());

    ASSERT_TRUE(watchdog->wait_finished(std::chrono::seconds(60)));
    EXPECT_EQ(watchdog->exit_code(), 1);
    // "Watchdog error" is the text told on standard error when no box can be shown, as the next
    // test checks.
    EXPECT_FALSE(watchdog->std_err().contains("Watchdog error")) << "the box was not shown";
}

// Without a display there is no box: the error goes to the log and to standard error and the
// program ends with 1 at once, also when the display is first needed by the hotkey capture.
TEST_F(Lifecycle, WithoutADisplayAFatalErrorEndsAtOnceOnStandardError)
{
    // One way to fail without a display. kind and message are looked for on standard error;
    // to_log_file tells whether the exception line is expected in the log file or on standard
    // error as well.
    struct Case {
        const char* name;
        QProcessEnvironment environment;
        std::string config;
        QString kind;
        QString message;
        bool to_log_file;
    };
    const auto log_file = _dir.path() / "wd.log";
    // No hotkey is set to null here, so the start needs a display for the capture. write_config()
    // would switch the hotkeys off, and this case would not fail.
    const std::string hotkeys_and_file_log = "options:\n  log_target: file://" + log_file.string() + "\nprocesses:\n";
    const std::vector<Case> cases = {
        {"bad configuration, no display", no_display_environment(), "processes: [\n", "YAMLError",
         "YAML syntax error at line 2", false},
        {"bad configuration, headless platform", headless_environment(), "processes: [\n", "YAMLError",
         "YAML syntax error at line 2", false},
        {"hotkeys without a display, file log", no_display_environment(), hotkeys_and_file_log, "RuntimeError",
         "DISPLAY is not set", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes what an earlier row left, so text found below comes from this run. A file that
        // does not exist is no error for this call.
        std::filesystem::remove(log_file);
        const QString config = QString::fromStdString(_dir.write("wdconf.yaml", row.config).string());
        auto watchdog = start_watchdog({"-c", config}, row.environment);
        ASSERT_TRUE(watchdog->wait_finished(std::chrono::seconds(20))) << watchdog->std_err().toStdString();
        EXPECT_EQ(watchdog->exit_code(), 1);

        const QString err = watchdog->std_err();
        const QString told = "ORVL Watchdog: Watchdog error: " + row.kind + " : ";
        const qsizetype told_at = err.indexOf(told);
        ASSERT_GE(told_at, 0) << err.toStdString();
        // The search starts at the told line, so the same message in the earlier exception line
        // cannot satisfy it.
        EXPECT_TRUE(err.mid(told_at).contains(row.message)) << err.toStdString();
        const QString logged = "Watchdog exception " + row.kind;
        if (row.to_log_file) {
            std::ifstream in(log_file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("ERRO [OWD] " + logged.toStdString()), std::string::npos) << text;
        } else {
            // The guard's line comes first.
            const qsizetype logged_at = err.indexOf(logged);
            EXPECT_GE(logged_at, 0) << err.toStdString();
            EXPECT_LT(logged_at, told_at) << err.toStdString();
        }
    }
}

// Without a display and with every hotkey off the watchdog supervises without a window; the
// platform fallback that lets it start is not handed down to the children.
TEST_F(Lifecycle, WithoutADisplayItSupervisesAndChildrenKeepTheirEnvironment)
{
    // ${QT_QPA_PLATFORM-unset} gives "unset" only when the variable does not exist; one that is
    // set but empty would print "platform=" and nothing more. The sleep keeps the child alive
    // during the checks.
    const QString config = write_config(
        "processes:\n  - name: printer\n    program: /bin/sh\n"
        "    arguments: -c 'echo \"platform=${QT_QPA_PLATFORM-unset}\"; sleep 30'\n    autostart_delay: 0\n");
    auto watchdog = start_watchdog({"-c", config}, no_display_environment());
    // This wait takes any value, so if only the next one fails, the child did print but had
    // inherited a platform.
    ASSERT_TRUE(watchdog->wait_for_stderr("(printer/stdout): platform=")) << watchdog->std_err().toStdString();
    EXPECT_TRUE(watchdog->wait_for_stderr("(printer/stdout): platform=unset")) << watchdog->std_err().toStdString();
    EXPECT_TRUE(watchdog->std_err().contains(
        "WARN [OWD] No X display could be opened: running without the window and the tray icon"));
    watchdog->send_signal(SIGTERM);
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
}

} // namespace

