/*
 * Runs the watchdog binary as a separate process and judges it from outside: by its standard
 * error, its exit code and whether the pids its children printed still exist. The fixture turns
 * process entries into a config file and starts the program on it. A test then waits for log lines
 * that prove the wanted state is reached, sends SIGTERM or closes the error box, and reads the log
 * again once the program has ended. Signalling before those lines have come would make the later
 * checks meaningless.
 */
#include <csignal>

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "child_program.h"
#include "message_box.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"
#include "xvfb_server.h"

namespace {

// Signal 0 delivers nothing and only tests whether the pid can be signalled. The guard matters
// because kill treats 0 and negative values as process groups. A zombie still counts as existing,
// so false after a stop means the child was reaped too.
bool process_exists(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

class SupervisionE2E : public ::testing::Test {
protected:
    // Returns as soon as the program has been started, so callers must wait for a log line before
    // relying on anything. The options block comes first in the file, so config_text has to begin
    // with a top-level key such as "processes:".
    std::unique_ptr<ChildProgram> start_watchdog(const std::string& config_text,
                                                 const QProcessEnvironment& environment = headless_environment())
    {
        // Headless: with every hotkey off no X display is needed.
        const std::string no_hotkeys = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n";
        const QString config = QString::fromStdString(_dir.write("wdconf.yaml", no_hotkeys + config_text).string());
        auto program = std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", config}, environment,
                                                      QString::fromStdString(_dir.path().string()));
        program->start();
        return program;
    }

    // "  - name: <name>\n    program: <child_behaviour>\n    arguments: '<arguments>'\n" and more keys.
    static std::string entry(const std::string& name, const std::string& arguments, const std::string& more = {})
    {
        // YAML single quotes pass double quotes and backslashes through unchanged, so the watchdog
        // itself splits the arguments. A single quote inside them would end the value early. Extra
        // keys need four spaces of indent and a closing newline.
        return "  - name: " + name + "\n    program: " + CHILD_BEHAVIOUR + "\n    arguments: '" + arguments +
               "'\n    autostart_delay: 0\n" + more;
    }

    // The pids the child printed with its "pid" step, in order.
    static std::vector<qint64> printed_pids(const QString& log, const QString& name)
    {
        std::vector<qint64> pids;
        const QRegularExpression line("INFO \\[APP\\] \\(" + QRegularExpression::escape(name) + "/stdout\\): pid (\\d+)");
        for (auto it = line.globalMatch(log); it.hasNext();)
            pids.push_back(it.next().captured(1).toLongLong());
        return pids;
    }

    // Other log lines may lie between the texts; only their relative order counts.
    static ::testing::AssertionResult in_order(const QString& log, const QStringList& texts)
    {
        qsizetype from = 0;
        for (const QString& text : texts) {
            const qsizetype at = log.indexOf(text, from);
            if (at < 0)
                return ::testing::AssertionFailure() << "missing or out of order: " << text.toStdString() << "\n"
                                                     << log.toStdString();
            // Continuing behind the match stops one stretch of log from serving two texts: "ab"
            // then "b" fails on the log "ab", because the second search starts at 2.
            from = at + text.size();
        }
        return ::testing::AssertionSuccess();
    }

    // A fixture member, so it outlives the watchdog held in the test body, which uses its path.
    TempDir _dir;
};

TEST_F(SupervisionE2E, AutostartLogsTheOutputAndSigtermStopsTheChild)
{
    auto watchdog = start_watchdog("processes:\n" + entry("talker", R"(out "hello\n" err "partial" pid wait)"));
    ASSERT_TRUE(watchdog->wait_for_stderr("(talker/stdout): pid ")) << watchdog->std_err().toStdString();
    ASSERT_TRUE(watchdog->wait_for_stderr("Process talker changed state STARTING -> RUNNING"));
    const auto pids = printed_pids(watchdog->std_err(), "talker");
    ASSERT_EQ(pids.size(), 1u);
    // Shows the printed pid is a live process, without which the check after the stop would prove
    // nothing.
    EXPECT_TRUE(process_exists(pids[0]));

    watchdog->send_signal(SIGTERM);
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
    EXPECT_FALSE(process_exists(pids[0])) << "child left behind";

    const QString log = watchdog->std_err();
    // "partial" has no newline, so it is expected only once the child is being stopped, yet ahead
    // of its exit line. Code 15 is the number of SIGTERM.
    EXPECT_TRUE(in_order(log, {
                                  "INFO [OWD] Process talker set up with config: name='talker' program='",
                                  "INFO [OWD] Process talker scheduled to start in 0 seconds",
                                  "INFO [OWD] 1 processes configured",
                                  "INFO [OWD] Starting process talker",
                                  "INFO [OWD] Process talker changed state INIT -> STARTING",
                                  "INFO [OWD] Process talker changed state STARTING -> RUNNING",
                                  "INFO [APP] (talker/stdout): hello\n",
                                  "INFO [OWD] Terminating process talker",
                                  "INFO [OWD] Waiting for 1 processes to terminate",
                                  "INFO [APP] (talker/stderr): partial\n",
                                  "INFO [OWD] Process talker exited with code 15",
                                  "INFO [OWD] Process talker changed state STOPPING -> STOPPED",
                                  "INFO [OWD] All processes terminated",
                              }));
}

// The quit's stop cancels a respawn that is due, so nothing is started while a slow child is
// waited for, and nothing is left running.
TEST_F(SupervisionE2E, ChildrenStillAliveAtTheEndAreKilled)
{
    const std::string marker = (_dir.path() / "ran-once").string();
    // The delays are chosen to overlap: the respawn falls due after 1 second, while the slow child
    // is killed only after 3, leaving about 2 seconds in which a respawn that was not cancelled
    // would show.
    auto watchdog = start_watchdog("processes:\n" + entry("slow", "ignore-term pid wait", "    kill_delay: 3\n") +
                                   entry("again", "once " + marker + " pid wait", "    respawn_delay: 1\n"));
    ASSERT_TRUE(watchdog->wait_for_stderr("Respawning process again in 1s")) << watchdog->std_err().toStdString();
    // ignore-term stands before pid in the arguments, so this line shows the child already ignores
    // SIGTERM when the quit begins.
    ASSERT_TRUE(watchdog->wait_for_stderr("(slow/stdout): pid "));
    watchdog->send_signal(SIGTERM);
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);

    const QString log = watchdog->std_err();
    EXPECT_TRUE(in_order(log, {"Waiting for 1 processes to terminate", "Killing process slow",
                               "All processes terminated"}));
    // The one start is the first run; a second would be the respawn.
    EXPECT_EQ(log.count("Starting process again"), 1) << log.toStdString();
    const auto slow = printed_pids(log, "slow");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_FALSE(process_exists(slow[0]));
}

// Each bad entry shows the fatal-error box; a person closes it, then the program ends with 1
// without having started any child.
TEST_F(SupervisionE2E, BadProcessEntriesEndWithStatus1)
{
    struct Case {
        const char* name;
        std::string processes;
        QString message;
    };
    // The first two rows also hold valid entries, so a missing start line there shows that one bad
    // entry refuses the whole config.
    const std::vector<Case> cases{
        {"duplicate name", entry("p", "wait") + entry("q", "wait") + entry("p", "wait"),
         "RuntimeError: Duplicate process name p"},
        {"unclosed quote", entry("p", "wait") + entry("q", "out \"x"),
         "RuntimeError: Process q: cannot split arguments 'out \"x': unclosed double quote"},
        {"negative delay", entry("p", "wait", "    kill_delay: -1\n"),
         "RuntimeError: Process p: kill_delay must not be negative (-1)"},
    };
    // The error box needs a display, unlike the other tests. One server is shared by all rows and
    // outlives each row's watchdog.
    XvfbServer x_server;
    ASSERT_FALSE(x_server.display().isEmpty());
    auto environment = x_display_environment(x_server.display());

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto watchdog = start_watchdog("processes:\n" + row.processes, environment);
        ASSERT_TRUE(watchdog->wait_for_stderr("Watchdog exception RuntimeError")) << watchdog->std_err().toStdString();
        ASSERT_TRUE(dismiss_message_box(x_server.display(), *watchdog));
        EXPECT_EQ(watchdog->exit_code(), 1);
        const QString log = watchdog->std_err();
        EXPECT_TRUE(log.contains(row.message)) << log.toStdString();
        // A config that is accepted logs this line before starting any process, as the first test
        // expects, so its absence places the failure during setup.
        EXPECT_FALSE(log.contains("processes configured")) << log.toStdString();
        EXPECT_FALSE(log.contains("Starting process")) << log.toStdString();
    }
}

} // namespace
