/*
 * Builds supervised processes around a scripted child program and lets tests wait for what they
 * do. Two kinds of time are in play: the waits spin the Qt event loop in real time, while the
 * supervisor's timers move only when a test advances the test clock. A test therefore waits for a
 * sign that a timer is set, usually a log line, and then advances. Most helpers search the
 * buffered log, the metric helpers parse the exposition text, and the free functions ask /proc
 * whether processes really live.
 */
#include "supervision_fixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <cmath>
#include <limits>

#include <QDeadlineTimer>
#include <QTest>

#include "exposition_check.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "metrics/metrics_registry.h"
#include "supervision/process_metrics.h"
#include "proc_files.h"

bool process_alive(long pid)
{
    if (pid <= 0)
        return false;
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is taken. In "42 (a) b) S 1" the state S is two characters after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<long> group_members(long group)
{
    std::vector<long> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only entries made of digits are processes; /proc holds other files as well.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string text = read_proc_file(entry.path() / "stat");
        const auto close = text.rfind(')');
        // A process can end between the listing and this read; a text without the name field is
        // passed over.
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        long pgrp = 0;
        fields >> state >> parent >> pgrp;
        // A zombie keeps its group until it is reaped, but no longer runs, so it does not count as
        // a member.
        if (pgrp == group && state != "Z")
            members.push_back(std::stol(name));
    }
    return members;
}

void SupervisionTest::SetUp()
{
    logging::init("file://" + (_dir.path() / "wd.log").string(), std::nullopt, true);
}

void SupervisionTest::TearDown()
{
    // Runs after the test body, so processes held in its local variables are destroyed while
    // logging still works.
    logging::reset();
}

ProcessConfig SupervisionTest::child_config(const std::string& name, const std::vector<std::string>& steps)
{
    ProcessConfig config;
    config.name = name;
    config.program = CHILD_BEHAVIOUR;
    std::string arguments;
    // The steps "out" and "up\n" become 'out' 'up\n'. The quotes keep spaces and backslashes
    // within a step; a step must not contain a single quote.
    for (const auto& step : steps)
        arguments += (arguments.empty() ? "'" : " '") + step + "'";
    config.arguments = arguments;
    config.respawn_delay = 1;
    config.kill_delay = 2;
    config.autostart = true;
    config.autostart_delay = 0;
    return config;
}

std::unique_ptr<ProcessManager> SupervisionTest::make_process(const ProcessConfig& config)
{
    // The process refers to the fixture's clock and reads _mode at each call, so a test can switch
    // the mode midway. It must not outlive the fixture.
    return std::make_unique<ProcessManager>(QString::fromStdString(config.name), nullptr, config,
                                            [this] { return _mode; }, &_clock);
}

void SupervisionTest::pass_the_kill_delay(std::chrono::milliseconds kill_delay,
                                          const std::vector<ProcessManager*>& resisting)
{
    // Kills logged earlier in the test are counted first, so that only new ones fail the check.
    const int kills = count_lines("Killing process");
    // For a delay of 2 s this moves 1999 ms, and the last step below 1 ms. The clock must not have
    // moved since the termination was asked, or the kill comes too early.
    advance(kill_delay - std::chrono::milliseconds(1));
    EXPECT_EQ(count_lines("Killing process"), kills) << "killed before the kill delay";
    for (const ProcessManager* process : resisting)
        EXPECT_TRUE(process_alive(process->child_pid()))
            << process->name().toStdString() << " ended before the kill delay";
    advance(std::chrono::milliseconds(1));
}

std::string SupervisionTest::unique_name(const std::string& suffix)
{
    static std::atomic<int> counter{0};
    // Null outside a running test, so names can be made only from within one.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name()) + suffix + "-" + std::to_string(++counter);
    // Parameterized tests have names such as Name/0, while the log writes process/channel. With
    // the counter at 7 this gives Name-0-7.
    for (char& c : name)
        if (c == '/')
            c = '-';
    return name;
}

bool SupervisionTest::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    // The condition is tested before the deadline: one that already holds returns without running
    // the event loop, and one that comes true in the last wait still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Unlike a plain sleep this handles events, without which neither child output nor state
        // changes would arrive.
        QTest::qWait(5);
    }
    return true;
}

bool SupervisionTest::wait_for_log(const std::string& text, int count, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return count_lines(text) >= count; }, timeout);
}

bool SupervisionTest::wait_for_state(const ProcessManager& process, ProcessState state)
{
    return wait_until([&] { return process.state() == state; });
}

std::vector<std::string> SupervisionTest::log_lines() const
{
    return logging::buffer_handler()->entries();
}

int SupervisionTest::count_lines(const std::string& text) const
{
    int count = 0;
    // Counts lines, not occurrences: a line with the text twice adds one.
    for (const auto& line : log_lines())
        count += line.find(text) != std::string::npos;
    return count;
}

std::vector<std::string> SupervisionTest::state_changes(const std::string& name) const
{
    // The words after the name end it, so a process "a-1" does not pick up the changes of "a-10".
    const std::string marker = "] INFO [OWD] Process " + name + " changed state ";
    std::vector<std::string> changes;
    for (const auto& line : log_lines())
        if (const auto at = line.find(marker); at != std::string::npos)
            changes.push_back(line.substr(at + marker.size()));
    return changes;
}

::testing::AssertionResult SupervisionTest::logged_in_order(const std::vector<std::string>& texts) const
{
    const auto lines = log_lines();
    std::size_t next = 0;
    for (const auto& text : texts) {
        while (next < lines.size() && lines[next].find(text) == std::string::npos)
            ++next;
        if (next == lines.size()) {
            auto failure = ::testing::AssertionFailure() << "not logged (or out of order): " << text << "\nlog:\n";
            for (const auto& line : lines)
                failure << line << "\n";
            return failure;
        }
        // Stepping past the match keeps two texts from sharing a line; the same text given twice
        // needs two lines.
        ++next;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> SupervisionTest::output_lines(const std::string& name, const std::string& channel) const
{
    const std::string marker = "] INFO [APP] (" + name + "/" + channel + "): ";
    std::vector<std::string> lines;
    for (const auto& line : log_lines())
        if (const auto at = line.find(marker); at != std::string::npos)
            lines.push_back(line.substr(at + marker.size()));
    return lines;
}

namespace {

// The samples of `family` that carry the label name=`process_name`.
std::vector<Sample> process_samples(const std::string& family, const std::string& process_name)
{
    const auto families = parse_exposition(metrics::exposition_text());
    const ExposedFamily* found = find_family(families, family);
    // A family not exposed gives an empty list, which becomes NaN in metric_value and 0 in
    // sample_count.
    return found ? samples_with(*found, {{"name", process_name}}) : std::vector<Sample>{};
}

} // namespace

double SupervisionTest::metric_value(const std::string& family, const std::string& process_name,
                                     const std::string& state)
{
    // NaN equals nothing, so an equality check on an absent sample fails instead of passing as 0.
    double value = std::numeric_limits<double>::quiet_NaN();
    for (const auto& sample : process_samples(family, process_name))
        if (state.empty() || (sample.labels.contains(family) && sample.labels.at(family) == state))
            value = sample.value;
    return value;
}

int SupervisionTest::sample_count(const std::string& family, const std::string& process_name)
{
    return static_cast<int>(process_samples(family, process_name).size());
}
