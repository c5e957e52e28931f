/*
 * Drives ProcessManager with real child processes and checks the outcome through its state, the
 * log, the error list and the metrics. A table of scenarios is played by one parameterised test,
 * which starts a child, hands control to the row's drive function once the process is RUNNING and
 * then compares the recorded history with the row. Separate tests cover set-up, arguments,
 * environment, delay limits, failed starts and the end of children. Timer delays are passed with
 * advance(), while what a child does takes real time and is awaited through the log or the state.
 * The order of the two matters: a test first waits for the event that begins a delay and then
 * advances past it.
 */
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>

#include <gtest/gtest.h>

#include <QTest>

#include "metrics/metrics_registry.h"
#include "models/errors.h"
#include "supervision/process_manager.h"
#include "supervision/process_metrics.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using State = ProcessState;

// The usual sequences: each drives a real child and checks the state changes, the log lines in
// order, the counters and the final state.
struct Scenario {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // nothing but letters, digits and underscores.
    const char* name;
    std::vector<std::string> steps; // of the child
    // In seconds. Without a value nothing brings an ended child back, not even after a restart().
    std::optional<std::int64_t> respawn_delay;
    // Drives the process after it has reached RUNNING; returns when the scenario has played out.
    std::function<void(SupervisionTest&, ProcessManager&, const std::string& name)> drive;
    // Compared as a whole, so one extra or missing transition fails the scenario.
    std::vector<std::string> changes;
    // Parts of log lines that must appear in this order. Other lines may lie between them: the
    // Stop row, for instance, leaves out the start of the child.
    std::vector<std::string> in_order; // "%" stands for the process name
    // Both counts are doubles because they are compared with metric values; the error count is
    // cast to an integer for the comparison with the status.
    double errors;
    double clean_exits;
    // Also picks the labelled sample of the state metric that must be 1 at the end.
    State final_state;
    // May differ from the final state: a crash in maintenance mode ends as FAILED while the
    // process is still wished RUNNING.
    ProcessWishedState final_wished;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Scenario. Without it a failing row would be printed as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

// Fills the process name into an expected log text, which is needed because the name is not known
// until the test runs.
std::string with_name(std::string text, const std::string& name)
{
    // The search goes on behind the inserted name, so a "%" within the name is not replaced again
    // and the loop ends. In "Process %" the sign is at 8; with a name of five characters the next
    // search begins at 13.
    for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at + name.size()))
        text.replace(at, 1, name);
    return text;
}

// Fixture of the table's rows. The drive functions receive it as a SupervisionTest and cast it
// back down, which is valid because the body of the parameterised test, whose object derives from
// this class, is what calls them.
class ProcessScenario : public SupervisionTest, public ::testing::WithParamInterface<Scenario> {
public:
    // Hands out a reference so that the drive functions, which are not members, can switch the
    // operating mode in the middle of a scenario.
    WatchdogOperatingMode& mode() { return _mode; }
};

// Helpers for the drive functions.
void wait_log(SupervisionTest& test, const std::string& text, int count = 1)
{
    // A failed ASSERT leaves this helper but not the drive function that called it, which runs on;
    // the test body asks HasFatalFailure() afterwards. The count is a total over the test, so the
    // second start of a child is awaited with 2, not with 1.
    ASSERT_TRUE(static_cast<ProcessScenario&>(test).wait_for_log(text, count)) << text;
}

void wait_state(SupervisionTest& test, ProcessManager& process, State state)
{
    // As with the log helper, a failure here does not end the calling drive function.
    ASSERT_TRUE(static_cast<ProcessScenario&>(test).wait_for_state(process, state)) << enum_name(state);
}

// The rows are filled by position. After the two lists come the number of errors, the number of
// clean exits, the state reached and the state wished for, so swapping two neighbours of the same
// type would still compile.
const std::vector<Scenario> SCENARIOS{
    {"Autostart",
     {"wait"},
     1,
     [](SupervisionTest&, ProcessManager&, const std::string&) {},
     {"INIT -> STARTING", "STARTING -> RUNNING"},
     {"Process % scheduled to start in 0 seconds", "Starting process %", "Process % changed state INIT -> STARTING",
      "Process % changed state STARTING -> RUNNING"},
     0, 0, State::RUNNING, ProcessWishedState::RUNNING},
    {"CrashThenRespawn",
     {"sleep", "100", "kill-self", "9"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         // The child kills itself. Waiting for this line makes sure that the respawn is already
         // pending when the stop arrives, which is the case this row is about.
         wait_log(t, "Respawning process " + n + " in 1s");
         wait_state(t, p, State::FAILED);
         p.stop(); // FAILED with a pending respawn: the stop settles as STOPPED
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> FAILED", "FAILED -> STOPPED"},
     {"ERRO [OWD] Process % reports an error: QProcess.Crashed: Process crashed", "Process % exited with code 9",
      "Process % changed state RUNNING -> FAILED", "Respawning process % in 1s",
      "WARN [OWD] Failed process % will not respawn", "Process % changed state FAILED -> STOPPED"},
     1, 0, State::STOPPED, ProcessWishedState::STOPPED},
    {"CrashRespawnsAndRunsAgain",
     {"sleep", "200", "kill-self", "15"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         wait_log(t, "Respawning process " + n + " in 1s");
         // Tests the edge of the 1 s delay: after 999 ms the process must still be FAILED, and one
         // more millisecond brings the start.
         t.advance(999ms);
         EXPECT_EQ(p.state(), State::FAILED) << "respawned before its delay";
         t.advance(1ms);
         // Counts to 2 because the first start was logged before the drive function was called.
         wait_log(t, "Process " + n + " changed state STARTING -> RUNNING", 2);
         // The second child would kill itself with signal 15 as well. The stop has to come first,
         // so that this end counts as requested and the errors stay at 1.
         p.stop();
         wait_state(t, p, State::STOPPED);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> FAILED", "FAILED -> STARTING", "STARTING -> RUNNING",
      "RUNNING -> STOPPING", "STOPPING -> STOPPED"},
     {"QProcess.Crashed", "Process % exited with code 15", "Respawning process % in 1s", "Starting process %",
      "Terminating process %", "Process % exited with code 15", "Process % changed state STOPPING -> STOPPED"},
     1, 0, State::STOPPED, ProcessWishedState::STOPPED},
    // The stop cancels the respawn that is due: nothing starts after a stop.
    {"CleanExitThenStopWhileRespawnPending",
     {"sleep", "50", "exit", "0"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         // An exit with code 0 that nobody asked for counts twice, as an error and as a clean
         // exit, and is respawned like a crash.
         wait_log(t, "Respawning process " + n + " in 1s");
         p.stop();
         // Goes past the 1 s respawn delay, so a respawn that survived the stop would show up as
         // an additional state change.
         t.advance(1300ms);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> EXITED", "EXITED -> STOPPED"},
     {"Process % exited with code 0", "Process % changed state RUNNING -> EXITED",
      "Process % reports an error: Unexpected clean exit", "Respawning process % in 1s",
      "Process % changed state EXITED -> STOPPED"},
     1, 1, State::STOPPED, ProcessWishedState::STOPPED},
    {"RestartOfARunningChild",
     {"wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         // A restart ends the child as a stop does, through STOPPING and STOPPED, but leaves the
         // wished state at RUNNING. The end by signal 15 is requested, so no error is counted.
         p.restart();
         // The delay is announced after the old child has ended. Advancing before this line could
         // spend the second before the respawn is pending.
         wait_log(t, "Respawning process " + n + " in 1s");
         t.advance(1s);
         wait_log(t, "Process " + n + " changed state STARTING -> RUNNING", 2);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> STOPPED", "STOPPED -> STARTING",
      "STARTING -> RUNNING"},
     {"Terminating process %", "Process % exited with code 15", "Process % changed state STOPPING -> STOPPED",
      "Respawning process % in 1s", "Starting process %"},
     0, 0, State::RUNNING, ProcessWishedState::RUNNING},
    {"RestartWithoutRespawnDelayStaysStopped",
     {"wait"},
     std::nullopt,
     [](SupervisionTest& t, ProcessManager& p, const std::string&) {
         // The restart depends on the respawn delay to bring the child back. With none set, the
         // process stays STOPPED although it is still wished RUNNING.
         p.restart();
         wait_state(t, p, State::STOPPED);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> STOPPED"},
     {"Terminating process %", "Process % changed state STOPPING -> STOPPED"},
     0, 0, State::STOPPED, ProcessWishedState::RUNNING},
    {"Stop",
     {"wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string&) {
         p.stop();
         wait_state(t, p, State::STOPPED);
         t.advance(1200ms); // longer than the respawn delay: nothing comes back
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> STOPPED"},
     {"Terminating process %", "Process % exited with code 15", "Process % changed state STOPPING -> STOPPED"},
     0, 0, State::STOPPED, ProcessWishedState::STOPPED},
    {"MaintenancePauseAndResume",
     {"wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         static_cast<ProcessScenario&>(t).mode() = WatchdogOperatingMode::MAINTENANCE_MODE;
         // The state goes through STOPPING to MAINTENANCE within this call, before the child has
         // ended. That is why the expected log has the change to MAINTENANCE ahead of the exit
         // with code 15.
         p.pause();
         EXPECT_EQ(p.state(), State::MAINTENANCE) << "at once, while the child terminates";
         wait_log(t, "Process " + n + " exited with code 15");
         // Longer than the respawn delay: the end of a paused child must not lead to a respawn.
         t.advance(1200ms);
         EXPECT_EQ(p.state(), State::MAINTENANCE);
         static_cast<ProcessScenario&>(t).mode() = WatchdogOperatingMode::NORMAL_OPERATION;
         p.resume();
         // No time is advanced after the resume, so the start does not wait for the respawn delay.
         wait_log(t, "Process " + n + " changed state STARTING -> RUNNING", 2);
         p.resume(); // repeated: the running child is left alone
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> MAINTENANCE",
      "MAINTENANCE -> STARTING", "STARTING -> RUNNING"},
     {"Pausing process %", "Terminating process %", "Process % changed state STOPPING -> MAINTENANCE",
      "Process % exited with code 15", "Resuming process %", "Starting process %"},
     0, 0, State::RUNNING, ProcessWishedState::RUNNING},
    {"StopDuringMaintenanceResumesToStopped",
     {"wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         p.pause();
         // While paused, a stop changes the wished state and leaves the state at MAINTENANCE. The
         // resume then settles the process as STOPPED without starting anything.
         p.stop();
         // The child has to be gone before the resume; with a child still running, the resume
         // would be put off until its end.
         wait_log(t, "Process " + n + " exited with code 15");
         p.resume();
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> MAINTENANCE",
      "MAINTENANCE -> STOPPED"},
     {"Pausing process %", "Process % exited with code 15", "Process % changed state MAINTENANCE -> STOPPED"},
     0, 0, State::STOPPED, ProcessWishedState::STOPPED},
    {"CrashInMaintenanceModeIsNotRespawned",
     {"sleep", "100", "kill-self", "9"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string&) {
         // Set while the child still runs. The mode alone holds back the respawn here, without any
         // pause(): the process stays FAILED beyond the 1 s delay and the crash is still counted.
         static_cast<ProcessScenario&>(t).mode() = WatchdogOperatingMode::MAINTENANCE_MODE;
         wait_state(t, p, State::FAILED);
         t.advance(1200ms);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> FAILED"},
     {"QProcess.Crashed", "Process % changed state RUNNING -> FAILED"},
     1, 0, State::FAILED, ProcessWishedState::RUNNING},
    // The new child starts only once the paused one has ended; the kill timer ends it although
    // the state is MAINTENANCE, and its end is no error.
    {"PauseThenResumeWhileTerminating",
     {"ignore-term", "out", "ready\\n", "wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         wait_log(t, "(" + n + "/stdout): ready"); // the child ignores SIGTERM now
         const auto pid = static_cast<pid_t>(p.child_pid());
         // Guards the probes below: kill() with pid 0 addresses the caller's own process group and
         // would succeed whatever became of the child.
         ASSERT_GT(pid, 0);
         p.pause();
         p.resume(); // the old child still runs: no start yet
         EXPECT_EQ(p.state(), State::MAINTENANCE);
         // The kill delay is 2 s, so 1999 ms must leave the child alive and the next millisecond
         // must kill it.
         t.advance(1999ms);
         EXPECT_EQ(p.state(), State::MAINTENANCE);
         // Signal 0 delivers nothing and merely tells whether the pid still exists.
         EXPECT_EQ(::kill(pid, 0), 0) << "killed before the kill delay";
         t.advance(1ms);
         wait_log(t, "Process " + n + " changed state STARTING -> RUNNING", 2);
         // A zombie keeps its pid, so this also requires that the old child has been reaped by the
         // time the new one runs.
         EXPECT_NE(::kill(pid, 0), 0) << "the old child still lives";
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> MAINTENANCE",
      "MAINTENANCE -> STARTING", "STARTING -> RUNNING"},
     {"Pausing process %", "Resuming process %", "Killing process %", "Process % exited with code 9",
      "Starting process %"},
     0, 0, State::RUNNING, ProcessWishedState::RUNNING},
    // A request is spent once the child it was meant for has ended: the crash of the child that
    // the restart started is a crash, recorded and respawned.
    {"CrashAfterARestartIsRecorded",
     {"out", "ready\\n", "wait"},
     1,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         wait_log(t, "(" + n + "/stdout): ready");
         p.restart();
         // This first respawn line belongs to the restart; the second one, awaited further down,
         // belongs to the crash.
         wait_log(t, "Respawning process " + n + " in 1s");
         t.advance(1s);
         // The second "ready" comes from the new child, so child_pid() now names that one and the
         // SIGKILL hits the child the restart started.
         wait_log(t, "(" + n + "/stdout): ready", 2);
         ::kill(static_cast<pid_t>(p.child_pid()), SIGKILL);
         wait_log(t, "Respawning process " + n + " in 1s", 2);
         t.advance(1s);
         // The third start: the initial one, the one after the restart and the one after the
         // crash.
         wait_log(t, "Process " + n + " changed state STARTING -> RUNNING", 3);
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> STOPPING", "STOPPING -> STOPPED", "STOPPED -> STARTING",
      "STARTING -> RUNNING", "RUNNING -> FAILED", "FAILED -> STARTING", "STARTING -> RUNNING"},
     {"Terminating process %", "Process % changed state STOPPING -> STOPPED", "Respawning process % in 1s",
      "ERRO [OWD] Process % reports an error: QProcess.Crashed: Process crashed", "Process % exited with code 9",
      "Process % changed state RUNNING -> FAILED", "Respawning process % in 1s"},
     1, 0, State::RUNNING, ProcessWishedState::RUNNING},
    // A stop that catches a crashed child waiting for its respawn settles as STOPPED; the stop is
    // spent, so a later restart's child that crashes is recorded again.
    {"StopOfAFailedProcessThenRestart",
     {"out", "ready\\n", "wait"},
     5,
     [](SupervisionTest& t, ProcessManager& p, const std::string& n) {
         wait_log(t, "(" + n + "/stdout): ready");
         ::kill(static_cast<pid_t>(p.child_pid()), SIGKILL);
         wait_state(t, p, State::FAILED);
         // No time has been advanced since the crash, so the 5 s respawn is still pending here.
         p.stop();
         // With no child left to wait for, the stop settles within the call, without passing
         // through STOPPING.
         EXPECT_EQ(p.state(), State::STOPPED);
         // From STOPPED a restart starts the child directly: the next "ready" arrives although the
         // 5 s respawn delay is never advanced.
         p.restart();
         wait_log(t, "(" + n + "/stdout): ready", 2);
         ::kill(static_cast<pid_t>(p.child_pid()), SIGKILL);
         wait_state(t, p, State::FAILED);
         p.stop();
     },
     {"INIT -> STARTING", "STARTING -> RUNNING", "RUNNING -> FAILED", "FAILED -> STOPPED", "STOPPED -> STARTING",
      "STARTING -> RUNNING", "RUNNING -> FAILED", "FAILED -> STOPPED"},
     {"QProcess.Crashed", "Respawning process % in 5s", "WARN [OWD] Failed process % will not respawn",
      "Starting process %", "QProcess.Crashed", "Respawning process % in 5s",
      "WARN [OWD] Failed process % will not respawn"},
     2, 0, State::STOPPED, ProcessWishedState::STOPPED},
};

// Plays one row: starts the child, lets the drive function act and then checks history, log,
// status and metrics. The checks follow the drive function without further waiting, so that
// function must not return before its last expected change has happened.
TEST_P(ProcessScenario, Plays)
{
    const Scenario& scenario = GetParam();
    const std::string name = unique_name();
    auto config = child_config(name, scenario.steps);
    config.respawn_delay = scenario.respawn_delay;
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_state(*process, State::RUNNING));
    scenario.drive(*this, *process, name);
    // Catches a fatal failure inside the wait helpers or the drive function; the comparisons after
    // an aborted scenario would just add misleading failures.
    if (HasFatalFailure())
        return;

    EXPECT_EQ(state_changes(name), scenario.changes);
    std::vector<std::string> in_order;
    for (const auto& text : scenario.in_order)
        in_order.push_back(with_name(text, name));
    EXPECT_TRUE(logged_in_order(in_order));

    const ProcessStatus status = process->status();
    EXPECT_EQ(status.current_state, scenario.final_state);
    EXPECT_EQ(status.wished_state, scenario.final_wished);
    EXPECT_EQ(status.errors_count, static_cast<std::int64_t>(scenario.errors));
    EXPECT_EQ(metric_value(ProcessMetrics::ERRORS, name), scenario.errors);
    EXPECT_EQ(metric_value(ProcessMetrics::CLEAN_EXITS, name), scenario.clean_exits);
    // One sample for each of INIT, STARTING, RUNNING, STOPPING, STOPPED, EXITED, FAILED and
    // MAINTENANCE. A new state has to be added to this number.
    EXPECT_EQ(sample_count(ProcessMetrics::STATES, name), 8);
    EXPECT_EQ(metric_value(ProcessMetrics::STATES, name, std::string(enum_name(scenario.final_state))), 1.0);
}

// Names each test after its row, for example UsualSequences/ProcessScenario.Plays/Stop, which can
// be used in a test filter.
INSTANTIATE_TEST_SUITE_P(UsualSequences, ProcessScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

using ProcessManagerTest = SupervisionTest;

// With autostart off nothing is started, so what set-up alone leaves behind can be seen: both
// counters exist with the value 0, while the state metric has no sample before the first state
// change.
TEST_F(ProcessManagerTest, SetUpLogsTheEntryAndCreatesCountersButNoStateSample)
{
    const std::string name = unique_name();
    ProcessConfig config;
    config.name = name;
    config.program = "/bin/true";
    config.arguments = "-x 'a b'";
    config.autostart = false;
    config.env = StringMap{{"A", "1"}};
    config.meta = StringMap{{"room", "lobby"}};
    auto process = make_process(config);

    // Values are written as Python literals: None, False, and double quotes around a text that
    // itself contains single quotes. The delays 2, 2 and 5 are not set above but are the defaults
    // of ProcessConfig, so changing a default changes this line.
    EXPECT_TRUE(logged_in_order({"INFO [OWD] Process " + name + " set up with config: name='" + name +
                                     "' program='/bin/true' arguments=\"-x 'a b'\" working_directory=None "
                                     "env={'A': '1'} respawn_delay=2 kill_delay=2 autostart=False "
                                     "autostart_delay=5 meta={'room': 'lobby'} crash_loop=None",
                                 "INFO [OWD] Process " + name + " will not start automatically"}));
    EXPECT_EQ(process->state(), State::INIT);
    const ProcessStatus status = process->status();
    EXPECT_EQ(status.name, name);
    EXPECT_EQ(status.wished_state, ProcessWishedState::STOPPED);
    EXPECT_EQ(status.meta, config.meta);
    EXPECT_EQ(metric_value(ProcessMetrics::ERRORS, name), 0.0);
    EXPECT_EQ(metric_value(ProcessMetrics::CLEAN_EXITS, name), 0.0);
    EXPECT_EQ(sample_count(ProcessMetrics::STATES, name), 0);
    const std::string scrape = metrics::exposition_text();
    EXPECT_NE(scrape.find("# HELP vudevuzerizo_process_states Process states\n# TYPE vudevuzerizo_process_states gauge\n"),
              std::string::npos) << scrape;
    EXPECT_NE(scrape.find("# HELP vudevuzerizo_process_errors_total Process errors\n"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("vudevuzerizo_process_errors_total{name=\"" + name + "\"} 0"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("vudevuzerizo_process_clean_exits_total{name=\"" + name + "\"} 0"), std::string::npos)
        << scrape;
    // The searched text ends after the name label, so a sample for any state of this process would
    // be found.
    EXPECT_EQ(scrape.find("vudevuzerizo_process_states{name=\"" + name + "\""), std::string::npos) << scrape;

    // Far beyond the default autostart_delay of 5 s, so a start that was scheduled in spite of
    // autostart=False would have come due.
    advance(1h);
    EXPECT_EQ(process->state(), State::INIT);
}

// Masking goes by the variable's name: those with TOKEN, PASSWORD or PASSWD are hidden, whereas
// KEYBOARD_LAYOUT is shown although it contains KEY. It applies to env alone; a meta entry called
// "password" is printed as it is.
TEST_F(ProcessManagerTest, SetUpLineMasksTheSecretVariablesAsTheConfigurationViewDoes)
{
    const std::string name = unique_name();
    ProcessConfig config;
    config.name = name;
    config.program = "/bin/true";
    config.autostart = false;
    config.env = StringMap{{"API_TOKEN", "tok-1"}, {"DB_PASSWORD", "pw-2"}, {"KEYBOARD_LAYOUT", "de"}, {"PASSWD", ""}};
    config.meta = StringMap{{"password", "shown"}};
    auto process = make_process(config);

    EXPECT_TRUE(logged_in_order({"INFO [OWD] Process " + name + " set up with config: name='" + name +
                                 "' program='/bin/true' arguments=None working_directory=None "
                                 "env={'API_TOKEN': '********', 'DB_PASSWORD': '********', 'KEYBOARD_LAYOUT': 'de', "
                                 "'PASSWD': '********'} respawn_delay=2 kill_delay=2 autostart=False "
                                 "autostart_delay=5 meta={'password': 'shown'} crash_loop=None"}));
}

TEST_F(ProcessManagerTest, StopDuringTheAutostartDelayDisablesTheInitialSpawn)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"wait"});
    config.autostart_delay = 1;
    auto process = make_process(config);
    EXPECT_TRUE(logged_in_order({"Process " + name + " scheduled to start in 1 seconds"}));
    // No child exists yet, so the stop just cancels the scheduled start. The process remains in
    // INIT instead of going to STOPPED, and therefore no state sample is created either.
    process->stop();
    EXPECT_TRUE(logged_in_order({"WARN [OWD] Disabling initial spawn for process " + name}));
    advance(1300ms);
    // Lets the event loop deliver what is pending; otherwise a start that wrongly came due might
    // go unnoticed by the checks below.
    QTest::qWait(0);
    EXPECT_EQ(process->state(), State::INIT);
    EXPECT_EQ(count_lines("Starting process " + name), 0);
    EXPECT_EQ(sample_count(ProcessMetrics::STATES, name), 0);
}

TEST_F(ProcessManagerTest, ChildIgnoringSigtermIsKilledAfterKillDelay)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"ignore-term", "out", "ready\\n", "wait"});
    config.kill_delay = 1;
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready")); // the child ignores SIGTERM now
    process->stop();
    // Stops one millisecond short of the 1 s kill delay, so that a kill that comes too early is
    // told apart from one on time.
    advance(999ms);
    EXPECT_EQ(count_lines("Killing process " + name), 0) << "before the kill delay";
    advance(1ms);
    ASSERT_TRUE(wait_for_state(*process, State::STOPPED));
    EXPECT_TRUE(logged_in_order({"Terminating process " + name, "Killing process " + name,
                                 "Process " + name + " exited with code 9",
                                 "Process " + name + " changed state STOPPING -> STOPPED"}));
    // The end by SIGKILL follows from a requested stop and is not an error, even though the child
    // did not obey SIGTERM.
    EXPECT_EQ(process->status().errors_count, 0);
}

// Retried after every respawn delay while wished running; maintenance holds the retries and its
// end brings them back; a stop ends them.
TEST_F(ProcessManagerTest, MissingProgramIsRetriedUntilStopped)
{
    const std::string name = unique_name();
    ProcessConfig config;
    config.name = name;
    config.program = (_dir.path() / "no-such-program").string();
    config.respawn_delay = 1;
    config.autostart_delay = 0;
    auto process = make_process(config);
    const std::string failed = "reports an error: QProcess.FailedToStart: ";
    // The autostart delay of 0 makes the first attempt without advancing the time; each further
    // attempt needs the 1 s respawn delay.
    ASSERT_TRUE(wait_for_log(failed, 1));
    advance(1s);
    ASSERT_TRUE(wait_for_log(failed, 2));
    EXPECT_EQ(process->state(), State::FAILED);

    _mode = WatchdogOperatingMode::MAINTENANCE_MODE;
    ASSERT_TRUE(wait_for_state(*process, State::FAILED));
    process->pause();
    EXPECT_EQ(process->state(), State::MAINTENANCE);
    // Taken after the pause as the base for the checks below, first that nothing is added during
    // maintenance and then that the resume adds attempts again.
    int attempts = count_lines(failed);
    advance(1500ms);
    QTest::qWait(0);
    EXPECT_EQ(count_lines(failed), attempts) << "retried during maintenance";
    EXPECT_EQ(process->state(), State::MAINTENANCE);

    _mode = WatchdogOperatingMode::NORMAL_OPERATION;
    process->resume();
    // The resume tries again without waiting for the respawn delay. The attempt after that is a
    // normal retry and needs the second advanced below.
    ASSERT_TRUE(wait_for_log(failed, attempts + 1));
    advance(1s);
    ASSERT_TRUE(wait_for_log(failed, attempts + 2));
    ASSERT_TRUE(wait_for_state(*process, State::FAILED));

    attempts = count_lines(failed);
    process->stop();
    EXPECT_TRUE(logged_in_order({"WARN [OWD] Failed process " + name + " will not respawn"}));
    advance(1500ms);
    QTest::qWait(0);
    EXPECT_EQ(count_lines(failed), attempts);
    EXPECT_EQ(process->state(), State::STOPPED);
    // Every failed attempt counts as one error, so the log, the status and the metric must agree
    // on the number.
    EXPECT_EQ(process->status().errors_count, attempts);
    EXPECT_EQ(metric_value(ProcessMetrics::ERRORS, name), attempts);
    // QProcess emits no finished signal for a program that could not be started.
    EXPECT_EQ(count_lines("Process " + name + " exited"), 0) << "a failed start reports no end";
}

TEST_F(ProcessManagerTest, TwentyFirstErrorDropsTheOldest)
{
    const std::string name = unique_name();
    ProcessConfig config;
    config.name = name;
    config.program = (_dir.path() / "no-such-program").string();
    // With neither respawn nor autostart, errors come from the explicit start() calls alone, so
    // the i-th call brings the count to exactly i.
    config.respawn_delay = std::nullopt;
    config.autostart = false;
    auto process = make_process(config);
    std::vector<ProcessErrorEntry> first_two;
    for (int i = 1; i <= 21; ++i) {
        process->start();
        ASSERT_TRUE(wait_until([&] { return process->status().errors_count == i; }));
        // Gives each error a time of its own; the strict ordering check at the end would fail for
        // two errors with the same time.
        advance(1ms);
        // Remembers the times of the first two errors. After 21 errors the list holds 20, so one
        // was dropped and the second must now be at the front.
        if (i == 2)
            first_two = process->status().last_errors;
    }
    const ProcessStatus status = process->status();
    // The count goes on to 21 although the list of stored errors is limited.
    EXPECT_EQ(status.errors_count, 21);
    // Must be an ASSERT, since front() and back() of an empty list would be undefined behaviour.
    ASSERT_EQ(status.last_errors.size(), ProcessManager::MAXIMUM_STORED_ERRORS);
    ASSERT_EQ(first_two.size(), 2u);
    EXPECT_EQ(status.last_errors.front().time, first_two[1].time) << "the oldest entry is gone";
    for (std::size_t i = 1; i < status.last_errors.size(); ++i)
        EXPECT_LT(status.last_errors[i - 1].time, status.last_errors[i].time);
    // rfind() with position 0 can match at the start alone, so this tests for a prefix; the text
    // after it comes from Qt and is left open.
    EXPECT_EQ(status.last_errors.back().error.rfind("QProcess.FailedToStart: ", 0), 0u) << status.last_errors.back().error;
    EXPECT_EQ(metric_value(ProcessMetrics::ERRORS, name), 21.0);
}

TEST_F(ProcessManagerTest, BareProgramNameIsTakenFromTheWorkingDirectory)
{
    // "ls" is also on the search path; the copy in the working directory must win.
    const auto work = _dir.path() / "work";
    std::filesystem::create_directories(work);
    // The test child is copied under the name of a well-known program. It answers the argument
    // "cwd" with its working directory, so the output shows which of the two programs ran.
    std::filesystem::copy_file(CHILD_BEHAVIOUR, work / "ls");
    for (const std::string program : {"ls", "./ls"}) {
        SCOPED_TRACE(program);
        const std::string name = unique_name();
        auto config = child_config(name, {"cwd"});
        config.program = program;
        config.working_directory = work.string();
        // The child's clean exit would otherwise schedule a respawn, and a second run could add to
        // the output that is compared below.
        config.respawn_delay = std::nullopt;
        auto process = make_process(config);
        ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 0"));
        EXPECT_EQ(output_lines(name, "stdout"), std::vector<std::string>{"cwd " + work.string()});
    }
}

TEST_F(ProcessManagerTest, ArgumentsAreSplitByShellQuoting)
{
    const std::string name = unique_name();
    auto config = child_config(name, {});
    // The first word is the step for the child, which prints each following argument in brackets.
    // Outside quotes a backslash keeps the next character, so d\e gives de; empty quotes still
    // make an argument; within double quotes \" gives a plain quote.
    config.arguments = R"(args -a 'b c' d\e "" "q\"x")";
    config.respawn_delay = std::nullopt;
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 0"));
    EXPECT_EQ(output_lines(name, "stdout"),
              (std::vector<std::string>{"arg[-a]", "arg[b c]", "arg[de]", "arg[]", "arg[q\"x]"}));
}

TEST_F(ProcessManagerTest, EnvironmentLeavesOutExcludedNamesAndAddsEntries)
{
    // The excluded names match from the start and are open at the end: LD_LIBRARY_PATH_EXTRA goes
    // as well, but XLD_LIBRARY_PATH stays. The variables are set in the test's own environment,
    // from which the child's is built.
    const std::vector<std::pair<const char*, const char*>> own{
        {"LD_LIBRARY_PATH", "/lib/a"}, {"LD_LIBRARY_PATH_EXTRA", "/lib/b"}, {"QT_PLUGIN_PATH", "/plugins"},
        // The dot of "QML._IMPORT_PATH" stands for exactly one character.
        {"QML2_IMPORT_PATH", "/qml2"}, {"QML_IMPORT_PATH", "/qml"},         {"XLD_LIBRARY_PATH", "kept"},
        {"WD_TEST_KEPT", "yes"}};
    for (const auto& [key, value] : own)
        qputenv(key, value);
    const std::string name = unique_name();
    auto config = child_config(name, {"env", "LD_LIBRARY_PATH", "env", "LD_LIBRARY_PATH_EXTRA", "env", "QT_PLUGIN_PATH",
                                      "env", "QML2_IMPORT_PATH", "env", "QML_IMPORT_PATH", "env", "XLD_LIBRARY_PATH",
                                      "env", "WD_TEST_KEPT", "env", "WD_TEST_ADDED"});
    // Configured entries are added after the exclusion, so QT_PLUGIN_PATH reaches the child with
    // its configured value although the inherited one is left out.
    config.env = StringMap{{"QT_PLUGIN_PATH", "/from/config"}, {"WD_TEST_ADDED", "added"}, {"WD_TEST_TOKEN", "tok-1"}};
    config.respawn_delay = std::nullopt;
    auto process = make_process(config);
    // Possible before the child has ended because its environment was taken at set-up. It also
    // comes before the first ASSERT, so a failure there does not leave these variables to later
    // tests.
    for (const auto& [key, value] : own)
        qunsetenv(key);
    ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 0"));
    EXPECT_EQ(output_lines(name, "stdout"),
              (std::vector<std::string>{"env LD_LIBRARY_PATH unset", "env LD_LIBRARY_PATH_EXTRA unset",
                                        "env QT_PLUGIN_PATH=/from/config", "env QML2_IMPORT_PATH unset",
                                        "env QML_IMPORT_PATH=/qml", "env XLD_LIBRARY_PATH=kept",
                                        "env WD_TEST_KEPT=yes", "env WD_TEST_ADDED=added"}));
    EXPECT_TRUE(logged_in_order({"DEBU [OWD] Excluding ENV LD_LIBRARY_PATH=/lib/a"}));
    EXPECT_TRUE(logged_in_order({"DEBU [OWD] Excluding ENV QML2_IMPORT_PATH=/qml2"}));
    EXPECT_TRUE(logged_in_order({"DEBU [OWD] Process " + name + " environment variables:",
                                 "DEBU [OWD]   key=WD_TEST_ADDED   value=added"}));
    // Names are padded to 15 columns before the separating space: WD_TEST_ADDED with 13 characters
    // is followed by three spaces, this one with 16 by a single one.
    EXPECT_TRUE(logged_in_order({"DEBU [OWD]   key=XLD_LIBRARY_PATH value=kept"}));
    // A secret's value stays out of the log at every level.
    EXPECT_TRUE(logged_in_order({"DEBU [OWD]   key=WD_TEST_TOKEN   value=********"}));
    EXPECT_FALSE(logged_in_order({"tok-1"}));
}

// The environment is the watchdog's as it is when each process is set up: shared by processes
// set up alike, taken afresh once it changed.
TEST_F(ProcessManagerTest, EnvironmentIsTheOneAtSetUpOfEachProcess)
{
    const std::string before = unique_name();
    const std::string after = unique_name();
    auto config = [](const std::string& name) {
        auto c = child_config(name, {"env", "WD_TEST_LATE"});
        c.respawn_delay = std::nullopt;
        return c;
    };
    auto first = make_process(config(before));
    // Set up while the environment is unchanged, so this process must see the same variables as
    // the first.
    auto second = make_process(config(before + "b"));
    // Changed after two processes were set up but possibly before their children run. They must
    // still report the variable as unset, which shows that set-up time counts and not start time.
    qputenv("WD_TEST_LATE", "set");
    auto third = make_process(config(after));
    qunsetenv("WD_TEST_LATE");
    for (const std::string& name : {before, before + "b", after})
        ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 0"));
    EXPECT_EQ(output_lines(before, "stdout"), std::vector<std::string>{"env WD_TEST_LATE unset"});
    EXPECT_EQ(output_lines(before + "b", "stdout"), std::vector<std::string>{"env WD_TEST_LATE unset"});
    EXPECT_EQ(output_lines(after, "stdout"), std::vector<std::string>{"env WD_TEST_LATE=set"});
}

// Faulty entries must be refused by the constructor with a message that names the process and the
// entry, and no child may be started.
TEST_F(ProcessManagerTest, BadEntriesFailConstructionNamingTheFault)
{
    struct Bad {
        const char* what;
        std::function<void(ProcessConfig&)> change;
        // The start of the text that follows "Process " and the name; the rest of the error may
        // differ, as in the row with the trailing backslash.
        const char* message;
    };
    // 2147483 s are 2,147,483,000 ms and fit, while 2147484 s are 2,147,484,000 ms and do not. The
    // largest 64-bit number of seconds cannot even be multiplied by 1000, so the limit has to be
    // compared in seconds, before the conversion.
    const std::vector<Bad> cases{
        {"unclosed quote", [](ProcessConfig& c) { c.arguments = "-a 'b"; },
         ": cannot split arguments \"-a 'b\": unclosed single quote"},
        {"trailing backslash", [](ProcessConfig& c) { c.arguments = "a\\"; }, ": cannot split arguments 'a\\\\': backslash"},
        {"negative respawn_delay", [](ProcessConfig& c) { c.respawn_delay = -1; }, ": respawn_delay must not be negative"},
        {"negative kill_delay", [](ProcessConfig& c) { c.kill_delay = -2; }, ": kill_delay must not be negative"},
        {"negative autostart_delay", [](ProcessConfig& c) { c.autostart_delay = -3; },
         ": autostart_delay must not be negative"},
        // The timers hold at most 2,147,483,647 ms; the largest whole-second delay below that still works.
        {"autostart_delay past the timers", [](ProcessConfig& c) { c.autostart_delay = 2147484; },
         ": autostart_delay must be at most 2147483 seconds (2147484)"},
        {"kill_delay that would overflow in milliseconds",
         [](ProcessConfig& c) { c.kill_delay = std::numeric_limits<std::int64_t>::max(); },
         ": kill_delay must be at most 2147483 seconds (9223372036854775807)"},
        {"respawn_delay past the timers", [](ProcessConfig& c) { c.respawn_delay = 4294968; },
         ": respawn_delay must be at most 2147483 seconds (4294968)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string name = unique_name();
        auto config = child_config(name, {"wait"});
        row.change(config);
        try {
            make_process(config);
            // Reached when the constructor accepts a faulty entry; the remaining rows are still
            // tried.
            ADD_FAILURE() << "constructed";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Process " + name + row.message, 0), 0u) << error.what();
        }
    }
    // Gives a start that was queued before the refusal the chance to run, so that the count below
    // would reveal it.
    QTest::qWait(0);
    EXPECT_EQ(count_lines("Starting process"), 0);
}

// The largest accepted delay is held whole: cut to 32 bits, 4294968 s once came due after 0.7 s.
TEST_F(ProcessManagerTest, LargestDelayIsNotCut)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"wait"});
    config.autostart_delay = 2147483;
    auto process = make_process(config);
    // One second short of the delay, so the child must not have started yet, whereas a delay cut
    // to fewer bits would have come due long before.
    advance(2147482s);
    QTest::qWait(0);
    EXPECT_EQ(count_lines("Starting process " + name), 0);
    EXPECT_EQ(count_lines("Process " + name + " scheduled to start in 2147483 seconds"), 1);
}

// A null autostart_delay starts at once, a null kill_delay kills at once.
TEST_F(ProcessManagerTest, NullDelaysMeanAtOnce)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"ignore-term", "out", "ready\\n", "wait"});
    config.autostart_delay = std::nullopt;
    config.kill_delay = std::nullopt;
    auto process = make_process(config);
    EXPECT_TRUE(logged_in_order({"Process " + name + " scheduled to start in 0 seconds"}));
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready"));
    // No time is advanced after this call, so the kill has to follow without a delay. SIGTERM is
    // still sent first, as the order of the log lines shows.
    process->stop();
    ASSERT_TRUE(wait_for_state(*process, State::STOPPED));
    EXPECT_TRUE(logged_in_order({"Terminating process " + name, "Killing process " + name}));
}

// A child still alive when its process object goes is killed, with what it started in its group.
TEST_F(ProcessManagerTest, ChildStillAliveAtTheEndIsKilled)
{
    const std::string name = unique_name();
    const auto grandchild_pid_file = _dir.path() / "grandchild";
    auto config = child_config(name, {});
    config.program = "/bin/sh";
    // The shell puts a grandchild that ignores SIGTERM in the background and writes its pid to the
    // file. "ready" is printed after that, so the file can be read once the line has appeared, and
    // the final wait keeps the shell alive.
    config.arguments = "-c '" + std::string(CHILD_BEHAVIOUR) + " ignore-term wait & echo $! > " +
                       grandchild_pid_file.string() + "; echo ready; wait'";
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready"));
    const auto pid = static_cast<pid_t>(process->child_pid());
    ASSERT_GT(pid, 0);
    const auto grandchild = static_cast<pid_t>(std::stol(read_file(grandchild_pid_file)));
    // Makes sure that the grandchild runs beforehand; without this the check for its end could
    // pass for one that never lived.
    ASSERT_EQ(::kill(grandchild, 0), 0);
    // Destroys the process object while its child is running. The child's pid is probed right
    // afterwards without waiting, so the destructor must both kill and reap it before it returns.
    process.reset();
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
    // The grandchild is not a child of this test and is reaped by another process, so its end is
    // polled for instead of being expected at once.
    EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); })) << "grandchild left behind";
    EXPECT_TRUE(logged_in_order({"Killing process " + name}));
}

} // namespace

// Maintenance switched off again before the paused child has ended: the new child starts only
// after the old one is gone, and the old one's end is no error.
TEST_F(ProcessManagerTest, ResumeBeforeThePausedChildHasEndedStartsAfterItsEnd)
{
    const std::string name = unique_name();
    auto process = make_process(child_config(name, {"out", "ready\\n", "wait"}));
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready", 1));
    // Kept to show that the process running after the resume is a new one.
    const auto first_pid = process->child_pid();

    // Both before the event loop can report the child's end.
    process->pause();
    process->resume();
    // The resume has been accepted but must wait for the old child's end, so the state does not
    // change yet.
    EXPECT_EQ(process->state(), State::MAINTENANCE);

    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready", 2));
    ASSERT_TRUE(wait_for_state(*process, State::RUNNING));
    EXPECT_NE(process->child_pid(), first_pid);
    EXPECT_TRUE(logged_in_order({"Pausing process " + name, "Resuming process " + name,
                                 "Process " + name + " exited with code", "Starting process " + name}));
    // The resume is carried out later, when the child has ended, but must not be logged a second
    // time then.
    EXPECT_EQ(count_lines("Resuming process " + name), 1);
    EXPECT_EQ(process->status().errors_count, 0);

    // Paused again before the deferred resume came due: the child stays down.
    process->pause();
    process->resume();
    process->pause();
    // The first end belongs to the first child, the second to the one just paused. Waiting for it
    // matters because that end is the moment at which a resume still pending would start a child.
    ASSERT_TRUE(wait_until([&] { return count_lines("Process " + name + " exited with code") == 2; }));
    advance(1h);
    QTest::qWait(0);
    EXPECT_EQ(process->state(), State::MAINTENANCE);
    // The initial start and the one after the first resume; the resume that was followed by
    // another pause adds none.
    EXPECT_EQ(count_lines("Starting process " + name), 2);
    EXPECT_EQ(process->status().errors_count, 0);
}
