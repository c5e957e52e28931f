#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_records.h"
#include "models/enums.h"
#include "supervision/process_manager.h"
#include "temp_dir.h"
#include "test_clock.h"

// True while the process exists and is not a zombie (read from /proc).
bool process_alive(long pid);
// The live processes of a process group, from /proc.
std::vector<long> group_members(long group);

// Logging to a file target with an unlimited history (DEBUG on), and helpers to drive real
// children of the child_behaviour program through the event loop.
class SupervisionTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // A process running child_behaviour with `steps`; starts at once, respawn after 1 s. Its
    // timers run on the test clock.
    static ProcessConfig child_config(const std::string& name, const std::vector<std::string>& steps);
    std::unique_ptr<ProcessManager> make_process(const ProcessConfig& config);

    // A name unique in this test program (the metric samples live as long as the program).
    static std::string unique_name(const std::string& suffix = {});

    // Moves the test clock on: the timers due meanwhile fire.
    void advance(std::chrono::milliseconds step) { _clock.advance(step); }
    // Moves the test clock to just before `kill_delay` has passed since the children were asked
    // to end, where nobody has been killed and the child of each of `resisting` still lives, and
    // then onto it.
    void pass_the_kill_delay(std::chrono::milliseconds kill_delay, const std::vector<ProcessManager*>& resisting = {});

    // Runs the event loop until `condition` holds; false on timeout.
    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs the event loop until `count` log lines contain `text`.
    bool wait_for_log(const std::string& text, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool wait_for_state(const ProcessManager& process, ProcessState state);

    std::vector<std::string> log_lines() const;
    int count_lines(const std::string& text) const;
    // The "<old> -> <new>" changes logged for `name`, in order.
    std::vector<std::string> state_changes(const std::string& name) const;
    // Each text occurs in a later log line than the one before.
    ::testing::AssertionResult logged_in_order(const std::vector<std::string>& texts) const;
    // The lines of `name`'s output on `channel`, as logged, without the prefix.
    std::vector<std::string> output_lines(const std::string& name, const std::string& channel) const;

    // The value of a sample in the program's registry; NaN when absent.
    static double metric_value(const std::string& family, const std::string& process_name,
                               const std::string& state = {});
    static int sample_count(const std::string& family, const std::string& process_name);

    TempDir _dir;
    TestClock _clock;
    WatchdogOperatingMode _mode = WatchdogOperatingMode::NORMAL_OPERATION;
};
