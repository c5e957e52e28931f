/*
 * Runs a Watcher against real child processes and checks what it reports: states, status lists,
 * error texts and log lines. Two kinds of time meet here. Children start, print and end in real
 * time, so the tests wait for them with wait_for_state, wait_for_log or wait_until; respawn and
 * kill delays pass when a test moves the clock on. Watcher::terminate blocks while it waits for
 * children, so whatever has to happen during that wait is posted beforehand with a zero QTimer.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "models/errors.h"
#include "supervision/watcher.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;

class WatcherTest : public SupervisionTest {
protected:
    // The mode is read from the fixture each time the watcher asks for it, so the watcher must go
    // before the fixture does, as a local of the test body does.
    std::unique_ptr<Watcher> make_watcher()
    {
        return std::make_unique<Watcher>([this] { return _mode; }, _clock);
    }

    // Without autostart the process stays in INIT until a test starts it, so setting it up creates
    // no child.
    static ProcessConfig idle(const std::string& name, bool autostart = false)
    {
        auto config = child_config(name, {"wait"});
        config.autostart = autostart;
        return config;
    }
};

TEST_F(WatcherTest, NamesResolveExactlyFirstThenWithoutRegardToCase)
{
    auto watcher = make_watcher();
    const std::string base = unique_name();
    const std::string lower = "player-" + base;
    const std::string upper = "Player-" + base;
    const std::string umlaut = "\xC3\xA4rger-" + base; // "ärger"
    watcher->setup_processes({idle(lower), idle(upper), idle(umlaut)});

    const auto resolved = [&](const std::string& name) -> std::string {
        const ProcessManager* process = watcher->find_process(QString::fromStdString(name));
        return process ? process->name().toStdString() : "(none)";
    };
    EXPECT_EQ(resolved(lower), lower);
    EXPECT_EQ(resolved(upper), upper);
    // Several match without regard to case: the first configured one.
    EXPECT_EQ(resolved("PLAYER-" + base), lower);
    // Upper-cased through QString, since the first letter takes two bytes in UTF-8 and a bytewise
    // conversion would leave it alone. Only a look-up that folds case beyond ASCII finds it.
    EXPECT_EQ(resolved(QString::fromStdString(umlaut).toUpper().toStdString()), umlaut);
    EXPECT_EQ(resolved("nobody"), "(none)");
    EXPECT_TRUE(watcher->check_process_name(QString::fromStdString("PLAYER-" + base)));
    EXPECT_FALSE(watcher->check_process_name("player"));

    // Here the exact name has to win over the configuration order: a look-up that ignored case
    // would take the first entry, lower, which is checked below to be in INIT still.
    watcher->start_process(QString::fromStdString(upper));
    ASSERT_TRUE(wait_for_state(*watcher->find_process(QString::fromStdString(upper)), ProcessState::RUNNING));
    watcher->stop_process(QString::fromStdString(upper));
    ASSERT_TRUE(wait_for_state(*watcher->find_process(QString::fromStdString(upper)), ProcessState::STOPPED));
    EXPECT_EQ(watcher->find_process(QString::fromStdString(lower))->state(), ProcessState::INIT);

    const auto statuses = watcher->get_processes_status();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].name, lower);
    EXPECT_EQ(statuses[1].name, upper);
    EXPECT_EQ(statuses[2].name, umlaut);
    EXPECT_EQ(statuses[1].current_state, ProcessState::STOPPED);
}

TEST_F(WatcherTest, UnknownNameFailsAndChangesNothing)
{
    auto watcher = make_watcher();
    const std::string name = unique_name();
    watcher->setup_processes({idle(name)});
    const std::vector<std::pair<const char*, void (Watcher::*)(const QString&)>> operations{
        {"start", &Watcher::start_process}, {"stop", &Watcher::stop_process}, {"restart", &Watcher::restart_process}};
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        try {
            (watcher.get()->*operation)("Nobody");
            // Not FAIL, which would return from the test and leave the remaining operations
            // untried.
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(), "Process name Nobody not found");
        }
    }
    // Through a request signal nobody waits for the result: the error is logged.
    watcher->request_start_process("Nobody");
    // Read without waiting, so the request has to be carried out, and its error caught, before the
    // call returns.
    EXPECT_TRUE(logged_in_order({"ERRO [OWD] Process name Nobody not found"}));
    const auto statuses = watcher->get_processes_status();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].current_state, ProcessState::INIT);
    EXPECT_EQ(statuses[0].wished_state, ProcessWishedState::STOPPED);
}

// A repeated name fails after the entries before it are set up; those after it are not created.
// The program ends with the error, so the autostarts already scheduled are cancelled: a child
// started while the fatal-error box is up would outlive the program.
TEST_F(WatcherTest, DuplicateNameFailsAfterTheEntriesBeforeIt)
{
    auto watcher = make_watcher();
    const std::string first = unique_name("a");
    const std::string same_but_case = unique_name("A");
    auto repeated = idle(first);
    const std::string after = unique_name("after");
    try {
        // The third entry repeats the first exactly; the second differs and is accepted, which
        // leaves two processes and nothing for the fourth.
        watcher->setup_processes({idle(first, true), idle(same_but_case), repeated, idle(after)});
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.what(), "Duplicate process name " + first);
        EXPECT_STREQ(error.kind(), "RuntimeError");
    }
    const auto statuses = watcher->get_processes_status();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].name, first);
    EXPECT_EQ(statuses[1].name, same_but_case);
    EXPECT_EQ(count_lines("Process " + after + " set up"), 0);
    EXPECT_TRUE(logged_in_order({"Process " + first + " scheduled to start in 0 seconds",
                                 "WARN [OWD] Disabling initial spawn for process " + first}));
    // The autostart would have come due at the next turn of the event loop; nothing starts later.
    advance(1h);
    // Moving the clock fires whatever timer is still armed, and this turn of the event loop lets a
    // posted zero wait run, so a start that survived in either way would show.
    QTest::qWait(0);
    EXPECT_EQ(watcher->find_process(QString::fromStdString(first))->state(), ProcessState::INIT);
    EXPECT_EQ(count_lines("Starting process"), 0);
}

TEST_F(WatcherTest, AllProcessAndMaintenanceOperationsGoInConfigurationOrder)
{
    auto watcher = make_watcher();
    const std::string a = unique_name("a");
    const std::string b = unique_name("b");
    watcher->setup_processes({idle(a), idle(b)});
    watcher->start_all_processes();
    for (auto* process : watcher->processes())
        ASSERT_TRUE(wait_for_state(*process, ProcessState::RUNNING));
    watcher->activate_maintenance_mode();
    for (auto* process : watcher->processes())
        EXPECT_EQ(process->state(), ProcessState::MAINTENANCE);
    watcher->deactivate_maintenance_mode();
    for (auto* process : watcher->processes())
        ASSERT_TRUE(wait_for_state(*process, ProcessState::RUNNING));
    watcher->restart_all_processes();
    for (const auto& name : {a, b})
        ASSERT_TRUE(wait_for_log("Respawning process " + name + " in 1s"));
    // One millisecond short of the 1s delay: 999 ms must leave both processes STOPPED, and the
    // next 1 ms, making 1000, lets them start.
    advance(999ms);
    for (auto* process : watcher->processes())
        EXPECT_EQ(process->state(), ProcessState::STOPPED) << "respawned before its delay";
    advance(1ms);
    // The third such line for b: the first came from start_all_processes, the second from leaving
    // maintenance, the third from the respawn.
    ASSERT_TRUE(wait_for_log("Process " + b + " changed state STARTING -> RUNNING", 3));
    watcher->stop_all_processes();
    for (auto* process : watcher->processes())
        ASSERT_TRUE(wait_for_state(*process, ProcessState::STOPPED));
    EXPECT_TRUE(logged_in_order({"Pausing process " + a, "Pausing process " + b, "Resuming process " + a,
                                 "Resuming process " + b, "Terminating process " + a, "Terminating process " + b}));
}

struct TerminateCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::function<std::vector<ProcessConfig>(const std::string& base)> processes;
    // Runs before the quit; what it posts runs during the quit's wait (the kill delay passing).
    std::function<void(SupervisionTest&, Watcher&)> prepare;
    // Log texts in the order expected; the first % in each is replaced by the base name.
    std::vector<std::string> in_order;
    std::vector<ProcessState> final_states;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TerminateCase; without it a failing row would be printed as raw bytes.
void PrintTo(const TerminateCase& row, std::ostream* out)
{
    *out << row.name;
}

class TerminateTest : public WatcherTest, public ::testing::WithParamInterface<TerminateCase> {};

const std::vector<TerminateCase> TERMINATE_CASES{
    {"NoProcesses", [](const std::string&) { return std::vector<ProcessConfig>{}; },
     [](SupervisionTest&, Watcher&) {}, {"INFO [OWD] No processes left to terminate"}, {}},
    {"RunningResistantAndStopped",
     [](const std::string& base) {
         auto running = SupervisionTest::child_config(base + "-running", {"wait"});
         auto resistant =
             SupervisionTest::child_config(base + "-resistant", {"ignore-term", "out", "ready\\n", "wait"});
         // Matches the 1s that prepare lets pass; a longer delay here would leave the kill
         // pending.
         resistant.kill_delay = 1;
         auto stopped = SupervisionTest::child_config(base + "-stopped", {"wait"});
         // Never started, so it is not counted: three processes, but a wait for 2, and INIT at the
         // end.
         stopped.autostart = false;
         return std::vector<ProcessConfig>{running, resistant, stopped};
     },
     [](SupervisionTest& t, Watcher& w) {
         ASSERT_TRUE(t.wait_for_state(*w.processes()[0], ProcessState::RUNNING));
         // The child prints ready after it has begun to ignore SIGTERM; a stop sent earlier could
         // end it at once, and no kill would be logged.
         ASSERT_TRUE(t.wait_for_log("(" + w.processes()[1]->name().toStdString() + "/stdout): ready"));
         // Runs once terminate turns the event loop. Called directly, it would move the clock
         // before the stop had even been asked for.
         QTimer::singleShot(0, &w, [&t] { t.pass_the_kill_delay(1s); });
     },
     {"INFO [OWD] Waiting for 2 processes to terminate", "Killing process %-resistant",
      "Process %-resistant changed state STOPPING -> STOPPED", "INFO [OWD] All processes terminated"},
     {ProcessState::STOPPED, ProcessState::STOPPED, ProcessState::INIT}},
    // The paused child still terminating is waited for; once it has ended nothing is.
    {"InMaintenanceWhileThePausedChildEnds",
     [](const std::string& base) {
         auto resistant = SupervisionTest::child_config(base, {"ignore-term", "out", "ready\\n", "wait"});
         resistant.kill_delay = 1;
         return std::vector<ProcessConfig>{resistant};
     },
     [](SupervisionTest& t, Watcher& w) {
         ASSERT_TRUE(t.wait_for_log("(" + w.processes()[0]->name().toStdString() + "/stdout): ready"));
         // Pausing changes the state, yet the child ignores the request to end and lives on, so
         // the quit still has 1 process to wait for.
         w.activate_maintenance_mode();
         QTimer::singleShot(0, &w, [&t] { t.pass_the_kill_delay(1s); });
     },
     {"INFO [OWD] Waiting for 1 processes to terminate", "Killing process %",
      "Process % exited with code 9", "INFO [OWD] All processes terminated"},
     {ProcessState::MAINTENANCE}},
    {"AllInMaintenance",
     [](const std::string& base) { return std::vector<ProcessConfig>{SupervisionTest::child_config(base, {"wait"})}; },
     [](SupervisionTest& t, Watcher& w) {
         ASSERT_TRUE(SupervisionTest::wait_until([&] { return w.processes()[0]->state() == ProcessState::RUNNING; }));
         w.activate_maintenance_mode();
         // The end must be seen first. A paused child still alive would be waited for, as in the
         // row above, and the log would differ.
         ASSERT_TRUE(t.wait_for_log("Process " + w.processes()[0]->name().toStdString() + " exited with code 15"));
     },
     {"INFO [OWD] No processes left to terminate"},
     {ProcessState::MAINTENANCE}},
    // STARTING when the wait begins, then the start fails: no end is reported, the wait ends anyway,
    // and the stop settles as STOPPED.
    {"StartFailsWhileStopping",
     [](const std::string& base) {
         auto missing = SupervisionTest::child_config(base, {});
         missing.program = "/nonexistent/program";
         missing.autostart = false;
         return std::vector<ProcessConfig>{missing};
     },
     [](SupervisionTest&, Watcher& w) {
         w.start_all_processes();
         // The failure is not reported until the event loop turns, which first happens inside
         // terminate, so the quit finds the process STARTING and counts it.
         ASSERT_EQ(w.processes()[0]->state(), ProcessState::STARTING);
     },
     {"INFO [OWD] Waiting for 1 processes to terminate", "QProcess.FailedToStart",
      "INFO [OWD] All processes terminated"},
     {ProcessState::STOPPED}},
};

TEST_P(TerminateTest, StopsAndWaitsForTheStoppingChildren)
{
    const auto& row = GetParam();
    auto watcher = make_watcher();
    const std::string base = unique_name();
    const auto configs = row.processes(base);
    if (!configs.empty())
        watcher->setup_processes(configs);
    row.prepare(*this, *watcher);
    // A failed ASSERT in prepare returns from that lambda alone, so the test has to stop itself
    // here.
    if (HasFatalFailure())
        return;
    watcher->terminate();
    std::vector<std::string> in_order;
    for (auto text : row.in_order) {
        // With base x, "Killing process %-resistant" becomes "Killing process x-resistant"; a text
        // without % stays as it is.
        if (const auto at = text.find('%'); at != std::string::npos)
            text.replace(at, 1, base);
        in_order.push_back(text);
    }
    EXPECT_TRUE(logged_in_order(in_order));
    std::vector<ProcessState> states;
    for (const auto& status : watcher->get_processes_status())
        states.push_back(status.current_state);
    EXPECT_EQ(states, row.final_states);
}

INSTANTIATE_TEST_SUITE_P(Watcher, TerminateTest, ::testing::ValuesIn(TERMINATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The quit's stop also cancels a respawn that is due: nothing is started while the others are
// waited for, though the wait outlasts the respawn delay. A child that a request starts during the
// wait is killed when the registry goes.
TEST_F(WatcherTest, NothingStartsByItselfDuringTheWaitAndLateChildrenAreKilledAtTheEnd)
{
    auto watcher = make_watcher();
    const std::string base = unique_name();
    auto resistant = child_config(base + "-resistant", {"ignore-term", "out", "ready\\n", "wait"});
    // Longer than the 1s respawn delay, so passing 2s also goes beyond the moment the respawn was
    // due.
    resistant.kill_delay = 2;
    auto respawning = child_config(base + "-respawning", {"once", (_dir.path() / "ran").string(), "pid", "wait"});
    auto late = child_config(base + "-late", {"pid", "wait"});
    late.autostart = false;
    watcher->setup_processes({resistant, respawning, late});
    ASSERT_TRUE(wait_for_log("Respawning process " + base + "-respawning in 1s"));
    ASSERT_TRUE(wait_for_log("(" + base + "-resistant/stdout): ready"));
    QTimer::singleShot(0, watcher.get(), [&] {
        watcher->start_process(QString::fromStdString(base + "-late"));
        pass_the_kill_delay(2s);
    });
    watcher->terminate();
    EXPECT_TRUE(logged_in_order({"Waiting for 1 processes to terminate", "Starting process " + base + "-late",
                                 "Killing process " + base + "-resistant", "All processes terminated"}));
    EXPECT_EQ(count_lines("Starting process " + base + "-respawning"), 1);
    EXPECT_EQ(watcher->processes()[1]->state(), ProcessState::STOPPED);
    ProcessManager* started = watcher->processes()[2];
    ASSERT_TRUE(wait_until([&] { return !output_lines(started->name().toStdString(), "stdout").empty(); }));
    const auto pid = static_cast<pid_t>(started->child_pid());
    // A pid of 0 would make kill address the test's own process group, and the check below would
    // succeed for the wrong reason.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    // Destroys the process managers as well, so started must not be used after this.
    watcher.reset();
    // An ended child that has not been reaped still answers signal 0, so this also requires that
    // it was waited for.
    EXPECT_NE(::kill(pid, 0), 0) << "left behind";
}

// Statuses and name checks from another thread while the main thread sets processes up and
// changes their states: every snapshot is whole (see also the ThreadSanitizer run).
TEST_F(WatcherTest, StatusIsReadableFromAnotherThread)
{
    auto watcher = make_watcher();
    const std::string base = unique_name();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& status : watcher->get_processes_status()) {
                // A status copied halfway through a change could hold more errors than it counts,
                // or a damaged name; rfind with position 0 tests that the name begins with base.
                if (status.last_errors.size() > static_cast<std::size_t>(status.errors_count) ||
                    status.last_errors.size() > ProcessManager::MAXIMUM_STORED_ERRORS ||
                    status.name.rfind(base, 0) != 0)
                    ++inconsistent;
            }
            // The answer changes once the fourth process is set up, so it is ignored; what counts
            // is looking names up while the list grows.
            watcher->check_process_name(QString::fromStdString(base + "-3"));
            ++reads;
        }
    });

    std::vector<ProcessConfig> configs;
    for (int i = 0; i < 6; ++i) {
        auto config = child_config(base + "-" + std::to_string(i), {"sleep", "30", "exit", std::to_string(i % 2)});
        config.respawn_delay = 0;
        configs.push_back(config);
    }
    for (const auto& config : configs)
        watcher->setup_processes({config});
    // Rounds of changes: six more ends of children that end by themselves after 30 ms, the
    // respawns the back-off holds meanwhile coming due, and a maintenance that pauses them all.
    const auto churn = [&] {
        for (int round = 0; round < 5; ++round) {
            // Taken before the wait, so ends from earlier rounds do not count: with 12 lines so
            // far, the wait lasts until there are 18.
            const int ends = count_lines(" exited with code ");
            if (!wait_until([&] { return count_lines(" exited with code ") >= ends + 6; }))
                return false;
            advance(1min);
            watcher->activate_maintenance_mode();
            const auto processes = watcher->processes();
            const auto childless = [](const ProcessManager* p) { return !p->has_child(); };
            if (!wait_until([&] { return std::all_of(processes.begin(), processes.end(), childless); }))
                return false;
            watcher->deactivate_maintenance_mode();
        }
        return true;
    };
    // Kept for later rather than asserted here: an ASSERT that returned now would destroy a
    // joinable std::thread, which ends the whole program.
    const bool churned = churn();
    watcher->terminate();
    done = true;
    reader.join();
    ASSERT_TRUE(churned);
    // Without a single read, zero inconsistencies would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(watcher->get_processes_status()[0].errors_count, 0);
}

} // namespace
