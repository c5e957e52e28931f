// The crash-loop guard: by itself on a fake clock, and on a real child that crashes at once.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QTest>

#include <signal.h>

#include "supervision/crash_loop_guard.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = CrashLoopGuard::Clock;

struct GuardCase {
    const char* name;
    std::int64_t configured;
    // The waits after each of ten failures one second apart.
    std::vector<std::int64_t> waits;
    int warnings;
};

TEST(CrashLoopGuard, WaitsDoubleFromTheConfiguredDelayUpToTheLongest)
{
    const std::vector<GuardCase> cases{
        {"no delay", 0, {0, 0, 0, 0, 0, 1, 2, 4, 8, 16}, 5},
        {"one second", 1, {1, 1, 1, 1, 1, 2, 4, 8, 16, 32}, 5},
        {"up to a minute", 20, {20, 20, 20, 20, 20, 40, 60, 60, 60, 60}, 2},
        {"longer than a minute is kept", 90, {90, 90, 90, 90, 90, 90, 90, 90, 90, 90}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CrashLoopGuard guard({}, row.configured);
        const auto start = Clock::now();
        std::vector<std::int64_t> waits;
        int warnings = 0;
        for (int i = 0; i < 10; ++i) {
            warnings += guard.failed(start + std::chrono::seconds(i) / 5);
            waits.push_back(guard.wait());
        }
        EXPECT_EQ(waits, row.waits);
        EXPECT_EQ(warnings, row.warnings);
        EXPECT_EQ(guard.state(start + 2s).active, row.configured < 60);
    }
}

TEST(CrashLoopGuard, FailuresSpreadOutAndALongRunEndTheBackOff)
{
    CrashLoopGuard guard;
    const auto start = Clock::now();
    // Five failures in any ten seconds are allowed.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(guard.failed(start + std::chrono::milliseconds(i * 2100)));
    EXPECT_FALSE(guard.state(start + 42s).active);

    for (int i = 0; i < 8; ++i)
        guard.failed(start + 100s + std::chrono::milliseconds(i));
    EXPECT_TRUE(guard.state(start + 101s).active);
    EXPECT_TRUE(guard.shown(start + 101s));
    guard.came_up(start + 101s);
    EXPECT_TRUE(guard.state(start + 160s - 1ms).active);
    guard.ended(start + 160s - 1ms);
    EXPECT_TRUE(guard.state(start + 160s).active) << "a run short of a minute";
    guard.came_up(start + 200s);
    EXPECT_FALSE(guard.state(start + 260s).active) << "a good run ends it while it lasts";
    EXPECT_FALSE(guard.shown(start + 260s));
    guard.ended(start + 260s);
    EXPECT_FALSE(guard.state(start + 260s).active);
    EXPECT_EQ(guard.wait(), 0);
    EXPECT_EQ(guard.recent_failures(start + 260s), 0) << "the failures before a good run are over";
}

TEST(CrashLoopGuard, PolicyFromTheConfigurationKeepsTheDefaultsForWhatIsNotGiven)
{
    const CrashLoopPolicy defaults;
    struct PolicyCase {
        const char* name;
        std::optional<CrashLoopConfig> config;
        int failures;
        std::chrono::milliseconds window;
        std::int64_t longest_wait_seconds;
    };
    const std::vector<PolicyCase> cases{
        {"absent", std::nullopt, defaults.failures, defaults.window, defaults.longest_wait_seconds},
        // The configuration's defaults are the guard's own.
        {"all keys absent", CrashLoopConfig{}, defaults.failures, defaults.window, defaults.longest_wait_seconds},
        {"all given", CrashLoopConfig{1, 5, 4}, 1, 5s, 4},
        {"largest", CrashLoopConfig{2147483647, 2147483, 2147483}, 2147483647, 2147483s, 2147483},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CrashLoopPolicy policy = crash_loop_policy(row.config);
        EXPECT_EQ(policy.failures, row.failures);
        EXPECT_EQ(policy.window, row.window);
        EXPECT_EQ(policy.longest_wait_seconds, row.longest_wait_seconds);
        // Not configurable: the good run and what is shown as a crash loop.
        EXPECT_EQ(policy.good_run, defaults.good_run);
        EXPECT_EQ(policy.shown_failures, defaults.shown_failures);
        EXPECT_EQ(policy.shown_window, defaults.shown_window);
    }
}

// Two children that crash at once, one with `crash_loop` set in its entry: it is held back from
// its second failed end on, with waits that stop growing at its longest wait, while the other,
// on the defaults, is still respawned after its configured delay.
using CrashLoopConfigTest = SupervisionTest;

TEST_F(CrashLoopConfigTest, ConfiguredPolicyTakesEffect)
{
    const std::string configured = unique_name("configured");
    const std::string by_default = unique_name("default");
    const auto crashing = [](const std::string& name) {
        auto config = child_config(name, {});
        config.program = "/bin/sh";
        config.arguments = "-c 'kill -SEGV $$'";
        config.respawn_delay = 1;
        return config;
    };
    auto entry = crashing(configured);
    entry.crash_loop = CrashLoopConfig{.failures = 1, .window = 5, .longest_wait = 4};
    auto held = make_process(entry);
    auto other = make_process(crashing(by_default));
    const auto set_up_line = [&](const std::string& name) {
        for (const auto& line : log_lines())
            if (line.find("Process " + name + " set up with config: ") != std::string::npos)
                return line;
        return std::string();
    };
    EXPECT_TRUE(set_up_line(configured)
                    .ends_with(" meta=None crash_loop=CrashLoopConfig(failures=1, window=5, longest_wait=4)"))
        << set_up_line(configured);
    EXPECT_TRUE(set_up_line(by_default).ends_with(" meta=None crash_loop=None")) << set_up_line(by_default);

    const std::string warning = "WARN [OWD] Process " + configured + " is failing repeatedly; next start in ";
    const std::string respawning = "Respawning process " + configured + " in ";
    ASSERT_TRUE(wait_for_log(respawning + "1s"));
    ASSERT_TRUE(wait_for_log("Respawning process " + by_default + " in 1s"));
    advance(1s);
    ASSERT_TRUE(wait_for_log(warning, 1));
    EXPECT_EQ(count_lines("Process " + configured + " exited with code"), 2) << "more than one failed end";
    ASSERT_TRUE(wait_for_log("Respawning process " + by_default + " in 1s", 2));
    EXPECT_EQ(count_lines("Process " + by_default + " is failing repeatedly"), 0) << "five failed ends allowed";
    other.reset();

    ASSERT_TRUE(wait_for_log(respawning + "2s"));
    advance(2s);
    ASSERT_TRUE(wait_for_log(respawning + "4s"));
    advance(4s);
    ASSERT_TRUE(wait_for_log(respawning + "4s", 2)) << logged_in_order({"DEBUGDUMP"}).message();
    EXPECT_TRUE(logged_in_order({respawning + "1s", warning + "2s", respawning + "2s", warning + "4s", respawning + "4s",
                                 respawning + "4s"}));
    EXPECT_EQ(count_lines(warning), 2) << "no warning once the wait has stopped growing";
    EXPECT_EQ(count_lines(respawning + "1s"), 1);
    EXPECT_TRUE(held->crash_loop().active);
    EXPECT_EQ(held->crash_loop().wait_seconds, 4);
}

class CrashLoopTest : public SupervisionTest, public ::testing::WithParamInterface<std::int64_t> {};

// A child that crashes at once: after the allowed failures the starts slow down with a warning
// per escalation; a run longer than the good-run window brings the configured delay back. The
// windows are shortened through the test seam.
TEST_P(CrashLoopTest, CrashingChildIsHeldBackAndReleasedAfterAGoodRun)
{
    const std::int64_t configured = GetParam();
    const std::string name = unique_name();
    const auto marker = _dir.path() / "crash";
    // Crashes at once while the marker file exists; runs normally without it.
    auto config = child_config(name, {});
    config.program = "/bin/sh";
    config.arguments = "-c 'test -e " + marker.string() + " && kill -SEGV $$; exec " + CHILD_BEHAVIOUR +
                       " out ready\\\\n wait'";
    config.respawn_delay = configured;
    _dir.write("crash", "");
    auto process = make_process(config);
    process->set_crash_loop_policy(CrashLoopPolicy{5, 10s, 1s, 4});

    const std::string warning = "WARN [OWD] Process " + name + " is failing repeatedly; next start in ";
    const std::string respawning = "Respawning process " + name + " in ";
    for (int failures = 1; failures <= 5; ++failures) {
        ASSERT_TRUE(wait_for_log(respawning + std::to_string(configured) + "s", failures));
        advance(std::chrono::seconds(configured));
    }
    ASSERT_TRUE(wait_for_log(warning, 1));
    const std::int64_t first = std::max<std::int64_t>(1, 2 * configured);
    EXPECT_EQ(count_lines(warning + std::to_string(first) + "s"), 1);
    EXPECT_TRUE(process->crash_loop().active);
    EXPECT_EQ(count_lines("Starting process " + name), 6) << "five failures allowed, the sixth escalates";
    EXPECT_TRUE(logged_in_order({warning, "Respawning process " + name + " in " + std::to_string(first) + "s"}));

    // Held back: a start per wait from here on, the waits growing to 4 s.
    for (const std::int64_t wait : {first, std::min<std::int64_t>(4, 2 * first), std::int64_t{4}}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(wait_for_log(respawning + std::to_string(wait) + "s"));
        EXPECT_EQ(process->crash_loop().wait_seconds, wait);
        const int starts = count_lines("Starting process " + name);
        advance(std::chrono::seconds(wait) - 1ms);
        EXPECT_EQ(count_lines("Starting process " + name), starts) << "started before the wait was over";
        advance(1ms);
        EXPECT_EQ(count_lines("Starting process " + name), starts + 1);
        if (wait == 4)
            break;
    }

    // A good run (longer than the 1 s window) ends the back-off.
    ASSERT_TRUE(wait_for_log(respawning + "4s", 2));
    std::filesystem::remove(marker);
    advance(4s);
    ASSERT_TRUE(wait_for_log("(" + name + "/stdout): ready", 1));
    EXPECT_TRUE(process->crash_loop().active);
    advance(1s);
    EXPECT_FALSE(process->crash_loop().active);
    ::kill(static_cast<pid_t>(process->child_pid()), SIGSEGV);
    // The good run's own crash is counted afresh: the configured delay again.
    EXPECT_TRUE(wait_until(
        [&] {
            return static_cast<bool>(logged_in_order({"(" + name + "/stdout): ready", "Process " + name + " exited",
                                                      "Respawning process " + name + " in " +
                                                          std::to_string(configured) + "s"}));
        }));
    EXPECT_EQ(process->crash_loop().wait_seconds, configured);
}

INSTANTIATE_TEST_SUITE_P(RespawnDelay, CrashLoopTest, ::testing::Values(0, 1),
                         [](const auto& info) { return "Delay" + std::to_string(info.param); });

// A restart does not hide the crashes that follow it: the guard still counts them and holds the
// crasher back.
TEST_F(SupervisionTest, ACrasherRestartedOnceIsStillHeldBack)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"sleep", "100", "kill-self", "11"});
    config.respawn_delay = 0;
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_state(*process, ProcessState::RUNNING));
    process->restart();
    ASSERT_TRUE(wait_for_log("Process " + name + " is failing repeatedly; next start in 1s"));
    EXPECT_TRUE(process->crash_loop().active);
    EXPECT_GE(process->status().errors_count, 5);
    process->stop();
    ASSERT_TRUE(wait_for_state(*process, ProcessState::STOPPED));
}

} // namespace
