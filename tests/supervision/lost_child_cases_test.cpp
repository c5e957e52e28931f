// Ways a watchdog could lose control of its children, each played with real children through the
// registry: requests in one event-loop turn, children that ignore SIGTERM, launcher scripts and
// programs that cannot start. The registry's timers run on the test clock, moved past the delays
// each case involves; then no child may be left that should not be, and every process shows the
// state the requests ask for.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "supervision/watcher.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using State = ProcessState;

// The kill delay of every TERM-ignoring child here.
constexpr auto KILL_DELAY = 1s;

struct LostChildCase {
    const char* name;
    int processes;
    // The entry of process i (named base-i).
    std::function<ProcessConfig(SupervisionTest&, const std::string& name, int i)> entry;
    // Drives the registry after every process runs; returns when the requests are sent.
    std::function<void(SupervisionTest&, Watcher&, WatchdogOperatingMode& mode)> drive;
    // Checks once the requests have settled.
    std::function<void(SupervisionTest&, Watcher&)> check;
    bool wait_running = true;
};

void PrintTo(const LostChildCase& row, std::ostream* out)
{
    *out << row.name;
}

// SIGTERM ignored from the exec on (inherited), so even a child caught starting ignores it.
ProcessConfig term_ignoring(const std::string& name)
{
    auto config = SupervisionTest::child_config(name, {});
    config.program = "/bin/sh";
    config.arguments = "-c 'trap \"\" TERM; exec " + std::string(CHILD_BEHAVIOUR) + " out ready\\\\n wait'";
    config.kill_delay = KILL_DELAY.count();
    return config;
}

// A script that starts the real program and waits for it; the program ignores SIGTERM.
ProcessConfig launcher(const std::string& name)
{
    auto config = SupervisionTest::child_config(name, {});
    config.program = "/bin/sh";
    config.arguments = "-c '" + std::string(CHILD_BEHAVIOUR) + " ignore-term out ready\\\\n wait & wait'";
    config.kill_delay = KILL_DELAY.count();
    return config;
}

std::vector<long> live_children(const ProcessManager& process)
{
    return process.child_pid() > 0 ? group_members(process.child_pid()) : std::vector<long>{};
}

void expect_all(Watcher& watcher, State state, bool children)
{
    for (ProcessManager* process : watcher.processes()) {
        SCOPED_TRACE(process->name().toStdString());
        EXPECT_EQ(process->state(), state);
        EXPECT_EQ(process->has_child(), children);
    }
}

std::string ready_line(const ProcessManager& process)
{
    return "(" + process.name().toStdString() + "/stdout): ready";
}

// Every process's child has said it is ready: it ignores SIGTERM from then on.
bool all_ready(SupervisionTest& t, Watcher& watcher, int count = 1)
{
    for (auto* p : watcher.processes())
        if (!t.wait_for_log(ready_line(*p), count))
            return false;
    return true;
}

// Every child has ended. The kill has been sent; the wait allows for a loaded machine, while a
// child that is never killed stays.
bool no_child_left(Watcher& watcher)
{
    return SupervisionTest::wait_until([&] {
        for (auto* p : watcher.processes())
            if (p->has_child())
                return false;
        return true;
    });
}

const std::vector<LostChildCase> CASES{
    // Maintenance off and stop-all in one turn while twenty children are starting: every child
    // ends (killed at the kill delay), none comes back as RUNNING, not even after a respawn delay.
    {"StopWhileStarting", 20,
     [](SupervisionTest&, const std::string& name, int) {
         auto config = term_ignoring(name);
         config.autostart = false;
         return config;
     },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode&) {
         w.start_all_processes();
         w.deactivate_maintenance_mode();
         w.stop_all_processes();
         t.pass_the_kill_delay(KILL_DELAY);
     },
     [](SupervisionTest& t, Watcher& w) {
         ASSERT_TRUE(no_child_left(w));
         t.advance(1s);
         QTest::qWait(0);
         expect_all(w, State::STOPPED, false);
         EXPECT_EQ(t.count_lines("-> RUNNING"), 0);
     },
     false},
    // The quit's wait while children are starting ends at the kill delay, with no child left.
    {"QuitWhileStarting", 20,
     [](SupervisionTest&, const std::string& name, int) {
         auto config = term_ignoring(name);
         config.autostart = false;
         return config;
     },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode&) {
         w.start_all_processes();
         QTimer::singleShot(0, &w, [&t] { t.pass_the_kill_delay(KILL_DELAY); });
         w.terminate();
         // Not cut short: the check finds every child ended once the wait is over.
         EXPECT_EQ(t.count_lines("All processes terminated"), 1);
     },
     [](SupervisionTest&, Watcher& w) { expect_all(w, State::STOPPED, false); }, false},
    // A paused child that ignores SIGTERM is killed; after maintenance it runs again, and a stop
    // then ends it.
    {"PauseOfATermIgnoringChild", 2,
     [](SupervisionTest&, const std::string& name, int) { return term_ignoring(name); },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode& mode) {
         ASSERT_TRUE(all_ready(t, w));
         mode = WatchdogOperatingMode::MAINTENANCE_MODE;
         w.activate_maintenance_mode();
         t.pass_the_kill_delay(KILL_DELAY, w.processes());
         ASSERT_TRUE(no_child_left(w));
         expect_all(w, State::MAINTENANCE, false);
         mode = WatchdogOperatingMode::NORMAL_OPERATION;
         w.deactivate_maintenance_mode();
         for (auto* p : w.processes())
             ASSERT_TRUE(SupervisionTest::wait_until([&] { return p->state() == State::RUNNING; }));
         ASSERT_TRUE(all_ready(t, w, 2));
         w.stop_all_processes();
         t.pass_the_kill_delay(KILL_DELAY, w.processes());
         ASSERT_TRUE(no_child_left(w));
     },
     [](SupervisionTest&, Watcher& w) { expect_all(w, State::STOPPED, false); }},
    // Restart twice, and stop then start, within the kill delay: the new child starts once the
    // old one has been killed, and exactly one runs.
    {"RepeatedRequestsWithinTheKillDelay", 2,
     [](SupervisionTest&, const std::string& name, int) { return term_ignoring(name); },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode&) {
         ASSERT_TRUE(all_ready(t, w));
         auto processes = w.processes();
         processes[0]->restart();
         processes[0]->restart();
         processes[1]->stop();
         processes[1]->start();
         t.pass_the_kill_delay(KILL_DELAY, processes);
     },
     [](SupervisionTest& t, Watcher& w) {
         for (auto* p : w.processes()) {
             SCOPED_TRACE(p->name().toStdString());
             ASSERT_TRUE(t.wait_for_state(*p, State::RUNNING));
             EXPECT_EQ(live_children(*p).size(), 1u);
             EXPECT_EQ(p->status().errors_count, 0);
             EXPECT_EQ(t.count_lines("Starting process " + p->name().toStdString()), 2);
         }
         EXPECT_EQ(t.count_lines("Process is already running"), 0);
     }},
    // A process restarted during maintenance and running at its end keeps nothing of the pause:
    // a later crash is recorded and gives FAILED, not MAINTENANCE.
    {"NothingOfThePauseStaysPending", 1,
     [](SupervisionTest&, const std::string& name, int) {
         auto config = SupervisionTest::child_config(name, {"out", "ready\\n", "wait"});
         config.kill_delay = KILL_DELAY.count();
         return config;
     },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode& mode) {
         ProcessManager* p = w.processes()[0];
         mode = WatchdogOperatingMode::MAINTENANCE_MODE;
         w.activate_maintenance_mode();
         ASSERT_TRUE(t.wait_until([&] { return !p->has_child(); }));
         const std::string ready = ready_line(*p);
         const int readies = t.count_lines(ready);
         p->restart();
         ASSERT_TRUE(t.wait_for_state(*p, State::RUNNING));
         mode = WatchdogOperatingMode::NORMAL_OPERATION;
         w.deactivate_maintenance_mode();
         EXPECT_EQ(p->pending_command(), ProcessPendingCommand::RESUME);
         // Running as a program, not still starting up inside the sanitizer's runtime.
         ASSERT_TRUE(t.wait_for_log(ready, readies + 1));
         ::kill(static_cast<pid_t>(p->child_pid()), SIGSEGV);
         ASSERT_TRUE(t.wait_for_log("Process " + p->name().toStdString() + " changed state RUNNING -> FAILED"));
     },
     [](SupervisionTest& t, Watcher& w) {
         ProcessManager* p = w.processes()[0];
         EXPECT_EQ(p->status().errors_count, 1);
         EXPECT_EQ(t.count_lines("Process " + p->name().toStdString() + " changed state RUNNING -> MAINTENANCE"), 0);
     }},
    // Restarted twice during maintenance, so that the second restart's stop replaces the pause:
    // the end of maintenance still brings both back, with no respawn delay to do it, the one
    // that ended at once and the one still ending its TERM-ignoring child once that is killed.
    {"RestartedTwiceDuringMaintenance", 2,
     [](SupervisionTest&, const std::string& name, int i) {
         auto config = i == 0 ? SupervisionTest::child_config(name, {"out", "ready\\n", "wait"}) : term_ignoring(name);
         config.kill_delay = KILL_DELAY.count();
         config.respawn_delay = std::nullopt;
         return config;
     },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode& mode) {
         ProcessManager* ending_at_once = w.processes()[0];
         ProcessManager* resisting = w.processes()[1];
         ASSERT_TRUE(t.wait_for_log(ready_line(*resisting)));
         mode = WatchdogOperatingMode::MAINTENANCE_MODE;
         w.activate_maintenance_mode();
         t.pass_the_kill_delay(KILL_DELAY, {resisting});
         for (auto* p : w.processes())
             ASSERT_TRUE(t.wait_until([&] { return !p->has_child(); }));
         w.restart_all_processes();
         for (auto* p : w.processes())
             ASSERT_TRUE(t.wait_for_state(*p, State::RUNNING));
         ASSERT_TRUE(t.wait_for_log(ready_line(*resisting), 2));
         w.restart_all_processes();
         ASSERT_TRUE(t.wait_for_state(*ending_at_once, State::STOPPED));
         mode = WatchdogOperatingMode::NORMAL_OPERATION;
         w.deactivate_maintenance_mode();
         ASSERT_TRUE(t.wait_for_state(*ending_at_once, State::RUNNING));
         t.pass_the_kill_delay(KILL_DELAY, {resisting});
     },
     [](SupervisionTest& t, Watcher& w) {
         for (auto* p : w.processes()) {
             SCOPED_TRACE(p->name().toStdString());
             ASSERT_TRUE(t.wait_for_state(*p, State::RUNNING));
             EXPECT_EQ(live_children(*p).size(), 1u);
             EXPECT_EQ(p->status().wished_state, ProcessWishedState::RUNNING);
             // The resume was spent on the start it made.
             EXPECT_EQ(p->pending_command(), ProcessPendingCommand::NONE);
         }
     }},
    // A stop that catches a program that cannot start while STARTING ends its retries, even
    // with no respawn delay.
    {"StopEndsTheRetriesOfAMissingProgram", 1,
     [](SupervisionTest& t, const std::string& name, int) {
         ProcessConfig config;
         config.name = name;
         config.program = (static_cast<SupervisionTest&>(t)._dir.path() / "missing").string();
         config.respawn_delay = 0;
         config.autostart = false;
         return config;
     },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode&) {
         w.start_all_processes();
         ASSERT_EQ(w.processes()[0]->state(), State::STARTING);
         w.stop_all_processes();
         ASSERT_TRUE(t.wait_for_state(*w.processes()[0], State::STOPPED));
     },
     [](SupervisionTest& t, Watcher& w) {
         ProcessManager* p = w.processes()[0];
         const auto errors = p->status().errors_count;
         EXPECT_EQ(errors, 1);
         // A retry, however far the back-off had put it, would have come due by now.
         t.advance(1h);
         QTest::qWait(0);
         EXPECT_EQ(p->status().errors_count, errors) << "still retried";
         EXPECT_EQ(p->status().wished_state, ProcessWishedState::STOPPED);
         EXPECT_EQ(t.count_lines("Starting process " + p->name().toStdString()), 1);
     },
     false},
    // The program a launcher script started ends with it: at a restart (no second copy, gone
    // before the new script starts) and at a stop.
    {"LauncherScriptProgramsEndWithTheScript", 1,
     [](SupervisionTest&, const std::string& name, int) { return launcher(name); },
     [](SupervisionTest& t, Watcher& w, WatchdogOperatingMode&) {
         ProcessManager* p = w.processes()[0];
         ASSERT_TRUE(t.wait_for_log(ready_line(*p)));
         const long first_group = p->child_pid();
         ASSERT_EQ(group_members(first_group).size(), 2u);
         p->restart();
         ASSERT_TRUE(t.wait_for_log("Respawning process " + p->name().toStdString() + " in 1s"));
         EXPECT_TRUE(t.wait_until([&] { return group_members(first_group).empty(); }))
             << "a copy of the old program still runs";
         t.advance(1s);
         ASSERT_TRUE(t.wait_for_log(ready_line(*p), 2));
         EXPECT_TRUE(group_members(first_group).empty()) << "a copy of the old program still runs";
         EXPECT_EQ(live_children(*p).size(), 2u);
         // The watchdog's own account of the process's programs: the script and the one it started.
         auto members = p->member_pids();
         auto in_group = group_members(p->child_pid());
         std::sort(members.begin(), members.end());
         std::sort(in_group.begin(), in_group.end());
         EXPECT_EQ(std::vector<long>(members.begin(), members.end()), in_group);
         const long second_group = p->child_pid();
         p->stop();
         ASSERT_TRUE(no_child_left(w));
         EXPECT_TRUE(t.wait_until([&] { return group_members(second_group).empty(); }));
     },
     [](SupervisionTest&, Watcher& w) { expect_all(w, State::STOPPED, false); }},
};

class LostChildTest : public SupervisionTest, public ::testing::WithParamInterface<LostChildCase> {};

TEST_P(LostChildTest, NoChildIsLost)
{
    const LostChildCase& row = GetParam();
    Watcher watcher([this] { return _mode; }, _clock);
    const std::string base = unique_name();
    std::vector<ProcessConfig> configs;
    for (int i = 0; i < row.processes; ++i)
        configs.push_back(row.entry(*this, base + "-" + std::to_string(i), i));
    watcher.setup_processes(configs);
    if (row.wait_running) {
        for (ProcessManager* process : watcher.processes())
            ASSERT_TRUE(wait_for_state(*process, State::RUNNING)) << process->name().toStdString();
    }
    row.drive(*this, watcher, _mode);
    if (HasFatalFailure())
        return;
    row.check(*this, watcher);
}

INSTANTIATE_TEST_SUITE_P(Supervision, LostChildTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
