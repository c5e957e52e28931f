// The supervisor core on the test clock, its child simulated: random sequences of requests,
// child reports and waits keep the invariants of the transition table.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "supervision/supervisor_core.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using State = ProcessState;

// The child as the core sees it; it never ends by itself unless the sequence says so, and it
// ignores the termination request, so only the kill is sure to end it.
struct SimulatedChild final : ChildHost {
    TestClock& clock;
    bool alive = false;
    bool up = false;
    bool fails_to_start = false;
    bool killed = false;
    std::optional<SupervisorClock::TimePoint> terminate_asked;
    int starts = 0;
    int starts_while_alive = 0;

    explicit SimulatedChild(TestClock& test_clock) : clock(test_clock) {}
    bool has_child() const override { return alive; }
    void start_child() override
    {
        starts_while_alive += alive;
        ++starts;
        alive = true;
        up = false;
        killed = false;
        terminate_asked.reset();
    }
    std::vector<std::string> terminate_child() override
    {
        terminate_asked = clock.now();
        return {};
    }
    void kill_child() override { killed = true; }
    void child_gone() override {}
};

class SupervisorCoreTest : public SupervisionTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SupervisorCoreTest, RandomSequencesKeepTheInvariants)
{
    std::mt19937 random(GetParam());
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    SimulatedChild child(_clock);
    SupervisorSettings settings;
    settings.name = unique_name();
    settings.autostart = true;
    settings.respawn_seconds = pick(3);
    settings.kill_seconds = 1 + pick(2);
    SupervisorCore core(settings, child, _clock, [this] { return _mode; });
    core.begin();

    // No start after a stop until the operator asks for one again.
    bool stop_holds = false;
    int starts_at_stop = 0;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " seed " + std::to_string(GetParam()));
        switch (pick(12)) {
        case 0: core.start(); stop_holds = false; break;
        case 1: core.restart(); stop_holds = false; break;
        case 2:
            core.stop();
            stop_holds = true;
            starts_at_stop = child.starts;
            break;
        case 3: core.pause(); break;
        case 4: core.resume(); break;
        case 5:
            _mode = _mode == WatchdogOperatingMode::NORMAL_OPERATION ? WatchdogOperatingMode::MAINTENANCE_MODE
                                                                      : WatchdogOperatingMode::NORMAL_OPERATION;
            break;
        case 6: // the child comes up, or its start fails
            if (child.alive && !child.up && pick(4) == 0) {
                child.alive = false;
                core.child_error(ProcessEvent::START_FAILED, "failed");
            } else if (child.alive && !child.up) {
                child.up = true;
                core.child_running(1000 + step);
            }
            break;
        case 7: // it ends by itself: an exit, or a crash
        case 8:
            if (child.alive && child.up) {
                const bool crash = pick(2) == 0;
                if (crash)
                    core.child_error(ProcessEvent::CHILD_CRASHED, "crashed");
                child.alive = false;
                core.child_ended(crash ? 11 : pick(2), ProcessExit{});
            }
            break;
        default: // time passes
            _clock.advance(std::chrono::milliseconds(pick(2500)));
            break;
        }
        // A kill ends the child before anything else is reported.
        if (child.killed && child.alive) {
            if (!child.up) {
                child.up = true;
                core.child_running(1000 + step);
            }
            child.alive = false;
            core.child_ended(9, ProcessExit{});
        }
        QCoreApplication::processEvents();

        ASSERT_EQ(child.starts_while_alive, 0) << "a second live child";
        if (child.alive && child.terminate_asked &&
            _clock.now() - *child.terminate_asked >= std::chrono::seconds(settings.kill_seconds)) {
            ASSERT_TRUE(child.killed) << "a termination not carried through";
        }
        const State state = core.state();
        if (state == State::STARTING || state == State::RUNNING || state == State::STOPPING) {
            ASSERT_TRUE(child.alive) << enum_name(state) << " without a child";
        }
        if (stop_holds) {
            ASSERT_EQ(child.starts, starts_at_stop) << "started after a stop";
        }
        const ProcessRuntime runtime = core.runtime();
        ASSERT_EQ(runtime.starts, metric_value(ProcessMetrics::STARTS, settings.name));
        ASSERT_EQ(core.status().errors_count, metric_value(ProcessMetrics::ERRORS, settings.name));
        ASSERT_EQ(runtime.crash_loop, metric_value(ProcessMetrics::CRASH_LOOP, settings.name) == 1.0)
            << "the crash-loop sample lags the facts";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SupervisorCoreTest, ::testing::Range(1u, 41u));

} // namespace
