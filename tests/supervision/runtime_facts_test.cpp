// The runtime facts of a supervised process (pid, starts, last start and end, how the last child
// ended, the crash-loop flag) with real children, and their metric samples.

#include <filesystem>

#include <gtest/gtest.h>

#include <signal.h>

#include "models/json_writer.h"
#include "supervision/process_metrics.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using State = ProcessState;

class RuntimeFactsTest : public SupervisionTest {};

// How the child ends decides the words and the two exit gauges.
struct EndCase {
    // Used only as the trace label, so a failed check says which way of ending it belongs to.
    const char* name;
    const char* script; // for /bin/sh: a sanitized child would turn its own crash into an abort
    std::optional<int> exit_code;
    // Each case sets either this or exit_code; the other stays empty, as a child ends by a signal
    // or with a code.
    std::optional<int> signal;
    const char* text;
    // An end by signal shows in the exit code gauge as 128 plus the signal number: 128 + 11 = 139
    // for SIGSEGV. The signal itself has a gauge of its own.
    double code_gauge;
};

TEST_F(RuntimeFactsTest, EachKindOfEndIsRecordedWithItsWords)
{
    // The sleep runs in real time, not on the test clock. It keeps the child alive after its "up"
    // line, so that the running facts can be read before the end.
    const std::vector<EndCase> cases{
        {"signal", "echo up; sleep 0.2; kill -SEGV $$", std::nullopt, SIGSEGV,
         "killed by signal 11 (SIGSEGV)", 128 + 11},
        {"exit code", "echo up; sleep 0.2; exit 3", 3, std::nullopt, "exited with code 3", 3},
        {"clean exit", "echo up; sleep 0.2", 0, std::nullopt, "exited with code 0", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string name = unique_name();
        auto config = child_config(name, {});
        config.program = "/bin/sh";
        // The single quotes hand the whole script to the shell as one argument, so a script must
        // not contain a single quote itself.
        config.arguments = std::string("-c '") + row.script + "'";
        config.respawn_delay = 60; // one child only
        auto process = make_process(config);

        // The process starts its child only once the event loop runs, which happens in the wait
        // below. Until then the counter is 0 although autostart is on.
        EXPECT_EQ(process->runtime().starts, 0);
        EXPECT_FALSE(process->runtime().last_exit);
        ASSERT_TRUE(wait_for_log("(" + name + "/stdout): up"));
        // A snapshot, kept so that the facts after the end can be compared with those of the live
        // child.
        const ProcessRuntime running = process->runtime();
        EXPECT_EQ(running.name, name);
        ASSERT_TRUE(running.pid);
        EXPECT_EQ(*running.pid, process->child_pid());
        EXPECT_EQ(running.starts, 1);
        ASSERT_TRUE(running.last_start);
        EXPECT_LE(*running.last_start, utc_now());
        ASSERT_TRUE(running.uptime_seconds);
        EXPECT_GE(*running.uptime_seconds, 0.0);
        EXPECT_FALSE(running.last_end);

        ASSERT_TRUE(wait_for_log("Process " + name + " exited"));
        const ProcessRuntime ended = process->runtime();
        EXPECT_FALSE(ended.pid);
        EXPECT_FALSE(ended.uptime_seconds);
        ASSERT_TRUE(ended.last_end);
        EXPECT_GE(*ended.last_end, *running.last_start);
        ASSERT_TRUE(ended.last_exit);
        EXPECT_EQ(ended.last_exit->exit_code, row.exit_code);
        EXPECT_EQ(ended.last_exit->signal, row.signal);
        EXPECT_EQ(exit_text(*ended.last_exit), row.text);
        // This holds for exit code 0 as well: a clean end still counts when no stop, restart or
        // pause asked for it.
        EXPECT_EQ(ended.recent_failures, 1) << "an end nobody asked for is a failure";
        EXPECT_FALSE(ended.crash_loop);
        EXPECT_EQ(metric_value(ProcessMetrics::STARTS, name), 1.0);
        EXPECT_EQ(metric_value(ProcessMetrics::LAST_EXIT_CODE, name), row.code_gauge);
        // The signal gauge reads 0 after an ordinary exit, so 0 means no signal.
        EXPECT_EQ(metric_value(ProcessMetrics::LAST_EXIT_SIGNAL, name), row.signal.value_or(0));
        EXPECT_EQ(metric_value(ProcessMetrics::CRASH_LOOP, name), 0.0);
        const double start_time = metric_value(ProcessMetrics::START_TIME, name);
        // The gauge holds seconds since the epoch and is read back through the exposition text,
        // hence the tolerance of a millisecond instead of an exact match.
        EXPECT_NEAR(start_time, std::chrono::duration<double>(running.last_start->time_since_epoch()).count(), 1e-3);
        process->stop();
    }
}

TEST_F(RuntimeFactsTest, RestartCountsAStartAndAStopIsNoFailure)
{
    const std::string name = unique_name();
    auto process = make_process(child_config(name, {"out", "up\\n", "wait"}));
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): up"));
    const ProcessRuntime first = process->runtime();

    process->restart();
    // This line shows that the respawn timer is set. Moving the clock before that would not count
    // towards the delay, and the second child would never come.
    ASSERT_TRUE(wait_for_log("Respawning process " + name + " in 1s"));
    advance(1s);
    // The first child's "up" is still in the log, so only a count of 2 proves the output of the
    // second.
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): up", 2));
    ASSERT_TRUE(wait_for_state(*process, State::RUNNING));
    const ProcessRuntime second = process->runtime();
    EXPECT_EQ(second.starts, 2);
    ASSERT_TRUE(second.pid);
    EXPECT_NE(*second.pid, *first.pid);
    EXPECT_GT(*second.last_start, *first.last_start);
    ASSERT_TRUE(second.last_exit);
    // The last exit is still that of the first child: a new start does not clear it.
    EXPECT_EQ(exit_text(*second.last_exit), "killed by signal 15 (SIGTERM)");
    EXPECT_EQ(second.recent_failures, 0);

    process->stop();
    ASSERT_TRUE(wait_for_state(*process, State::STOPPED));
    const ProcessRuntime stopped = process->runtime();
    EXPECT_FALSE(stopped.pid);
    // A stop leaves the number of starts as it is.
    EXPECT_EQ(stopped.starts, 2);
    EXPECT_EQ(stopped.recent_failures, 0);
    EXPECT_FALSE(stopped.crash_loop);
    EXPECT_EQ(metric_value(ProcessMetrics::STARTS, name), 2.0);
}

// Three failed ends within the window show a crash loop before the guard holds anything back;
// the flag and its gauge go when the failures have left the window (shortened through the seam).
TEST_F(RuntimeFactsTest, RepeatedFailuresShowACrashLoopThatEndsWithTheWindow)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"kill-self", "6"});
    // With no delay the children follow each other without the clock being moved, so all their
    // failures fall on the same moment of the test clock.
    config.respawn_delay = 0;
    auto process = make_process(config);
    // Set before the event loop first runs, so it covers the first child too. The first value, 50,
    // keeps the guard inactive here; three failures (the 3) within the window (the final 3s) show
    // the loop.
    process->set_crash_loop_policy(CrashLoopPolicy{50, 10s, 60s, 4, 3, 3s});

    ASSERT_TRUE(wait_until([&] { return process->runtime().crash_loop; }));
    EXPECT_FALSE(process->crash_loop().active) << "shown, though not held back";
    EXPECT_EQ(metric_value(ProcessMetrics::CRASH_LOOP, name), 1.0);
    // At least three, not exactly: more children may have come and gone before the wait looked
    // again.
    EXPECT_GE(process->runtime().starts, 3);
    process->stop();
    ASSERT_TRUE(wait_for_state(*process, State::STOPPED));
    // A stop does not forget the failures; only time takes them out of the window.
    EXPECT_TRUE(process->runtime().crash_loop);

    // Exactly the length of the window: a failure 3 s old still counts, and 100 ms later it no
    // longer does.
    advance(3s);
    EXPECT_TRUE(process->runtime().crash_loop) << "the last failure is still within the window";
    EXPECT_EQ(metric_value(ProcessMetrics::CRASH_LOOP, name), 1.0);
    advance(100ms);
    EXPECT_FALSE(process->runtime().crash_loop);
    EXPECT_EQ(metric_value(ProcessMetrics::CRASH_LOOP, name), 0.0);
}

// A child that runs for the good-run time ends the crash loop at once, and its failures before.
TEST_F(RuntimeFactsTest, AGoodRunEndsTheCrashLoopAndItsFailures)
{
    const std::string name = unique_name();
    // While this file exists, each child kills itself with SIGSEGV; once it is gone, the next one
    // goes on to run the real program.
    const auto marker = _dir.path() / "crash";
    auto config = child_config(name, {});
    config.program = "/bin/sh";
    const auto release = _dir.path() / "release";
    // The shell takes one backslash from the two that reach it, so child_behaviour gets \n as in
    // the other tests. The exec replaces the shell, so the supervised pid is that of the program
    // itself.
    config.arguments = "-c 'test -e " + marker.string() + " && kill -SEGV $$; exec " + CHILD_BEHAVIOUR +
                       " out ready\\\\n until " + release.string() + " exit 4'";
    config.respawn_delay = 0;
    _dir.write("crash", "");
    auto process = make_process(config);
    // A good run takes 1 s here, while the window is 5 min. The clock moves about a second in all,
    // so the failures cannot simply age out and only the good run can end the loop.
    process->set_crash_loop_policy(CrashLoopPolicy{50, 10s, 1s, 4, 3, 5min});

    ASSERT_TRUE(wait_until([&] { return process->runtime().crash_loop; }));
    std::filesystem::remove(marker);
    // The clock has not moved since the start of this child, so its good run is measured from
    // here: 999 ms are too short, 1 ms more completes the second.
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready"));
    EXPECT_TRUE(process->runtime().crash_loop);
    advance(999ms);
    EXPECT_TRUE(process->runtime().crash_loop) << "ended before the good run";
    advance(1ms);
    EXPECT_FALSE(process->runtime().crash_loop);
    EXPECT_TRUE(process->runtime().pid) << "while the good run goes on";
    // The runtime facts turn at the exact millisecond; the gauge is read a little later.
    advance(100ms);
    EXPECT_EQ(metric_value(ProcessMetrics::CRASH_LOOP, name), 0.0);

    // Its end is one failure, not the fourth of a loop.
    _dir.write("release", "");
    ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 4"));
    const ProcessRuntime after = process->runtime();
    // Had the earlier crashes been kept, this would be at least 4 and the flag would be set again.
    EXPECT_EQ(after.recent_failures, 1);
    EXPECT_FALSE(after.crash_loop);
    process->stop();
}

// A start that fails is a failure too, and no start; the guard's back-off shows as a crash loop.
TEST_F(RuntimeFactsTest, FailedStartsHeldBackShowACrashLoopWithoutStarts)
{
    const std::string name = unique_name();
    auto config = child_config(name, {});
    // Nothing creates this file, so each start fails and no child ever lives.
    config.program = (_dir.path() / "missing").string();
    config.respawn_delay = 0;
    auto process = make_process(config);
    // The loop would show by count only at 100 failures, so the flag can come only from the guard,
    // which holds back once there are more than 2. The clock stands still, so no failure leaves
    // the window of 1 s.
    process->set_crash_loop_policy(CrashLoopPolicy{2, 10s, 60s, 4, 100, 1s});

    ASSERT_TRUE(wait_until([&] { return process->crash_loop().active; }));
    const ProcessRuntime runtime = process->runtime();
    EXPECT_TRUE(runtime.crash_loop);
    EXPECT_EQ(runtime.starts, 0);
    EXPECT_FALSE(runtime.pid);
    // A failed start has no exit to report, though it counts as a failure.
    EXPECT_FALSE(runtime.last_exit);
    EXPECT_GE(runtime.recent_failures, 3);
    process->stop();
}

TEST(ProcessRuntimeJson, EveryFieldIsWrittenNullWhenUnknown)
{
    ProcessRuntime empty;
    empty.name = "player";
    EXPECT_EQ(to_json(empty), R"({"name":"player","pid":null,"last_start":null,"last_end":null,)"
                              R"("uptime_seconds":null,"starts":0,"last_exit":null,"recent_failures":0,)"
                              R"("crash_loop":false})");
    ProcessRuntime full = empty;
    full.pid = 42;
    full.last_start = UtcTimestamp{std::chrono::seconds(1714978801)};
    // Signal 64 has no name here, so signal_name is null and the text lacks the brackets seen in
    // "killed by signal 11 (SIGSEGV)".
    full.last_exit = ProcessExit{std::nullopt, 64, std::nullopt};
    full.crash_loop = true;
    // The writer derives nothing: uptime stays null despite a pid and a last start, and the
    // crash-loop flag is written as set beside 0 failures.
    EXPECT_EQ(to_json(full), R"({"name":"player","pid":42,"last_start":"2024-05-06T07:00:01Z","last_end":null,)"
                             R"("uptime_seconds":null,"starts":0,"last_exit":{"exit_code":null,"signal":64,)"
                             R"("signal_name":null,"text":"killed by signal 64"},"recent_failures":0,)"
                             R"("crash_loop":true})");
}

} // namespace
