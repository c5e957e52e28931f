#include <gtest/gtest.h>

#include <QTest>

#include "supervision/process_manager.h"
#include "supervision_fixture.h"

namespace {

using CaptureTest = SupervisionTest;

// Expected lines are held per channel, so a row says nothing about the order between stdout and
// stderr.
struct CaptureCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Real children writing in separate reads (the sleeps), on both channels.
TEST_F(CaptureTest, ChildOutputBecomesLogLines)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // In the first row "b" has no line feed yet, so it is held until "c\n" arrives 150 ms later
    // and becomes "bc". In the invalid row FF and FE give one replacement character each, while
    // the cut-off E2 82 gives a single one at the end.
    const std::vector<CaptureCase> cases{
        {"split reads", {"out", "a\\nb", "sleep", "150", "out", "c\\n"}, {"a", "bc"}, {}},
        {"split UTF-8 character", {"out", "caf\\xC3", "sleep", "150", "out", "\\xA9\\n"}, {"caf\xC3\xA9"}, {}},
        {"CR kept", {"out", "x\\r\\n"}, {"x\r"}, {}},
        {"empty lines", {"out", "a\\n\\nb\\n"}, {"a", "", "b"}, {}},
        {"invalid UTF-8", {"err", "bad\\xFF\\xFEbytes\\n", "out", "\\xE2\\x82"}, {fffd}, {"bad" + fffd + fffd + "bytes"}},
        {"standard error at INFO", {"err", "warning: disk\\n"}, {}, {"warning: disk"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string name = unique_name();
        auto config = child_config(name, row.steps);
        config.respawn_delay = std::nullopt;
        auto process = make_process(config);
        // The exit line follows the last partial line, so once it is there the output is complete.
        ASSERT_TRUE(wait_for_log("Process " + name + " exited with code 0"));
        EXPECT_EQ(output_lines(name, "stdout"), row.out);
        EXPECT_EQ(output_lines(name, "stderr"), row.err);
        EXPECT_EQ(process->state(), ProcessState::EXITED) << "the end handling went on";
    }
    EXPECT_TRUE(logged_in_order({"] INFO [APP] (" }));
    // Equal counts mean that no [APP] line has another level, stderr included; the check above
    // rules out zero on both sides.
    EXPECT_EQ(count_lines("[APP]") , count_lines("] INFO [APP] ("));
}

// At the end: unread complete lines of stderr, of stdout, then the stderr partial line, the
// stdout partial line, and only then the exit line.
TEST_F(CaptureTest, FinalPartialLinesComeBeforeTheExitLine)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"out", "o1\\no-partial", "err", "e1\\ne-partial", "exit", "3"});
    config.respawn_delay = std::nullopt;
    auto process = make_process(config);
    ASSERT_TRUE(wait_for_state(*process, ProcessState::FAILED));
    EXPECT_TRUE(logged_in_order({"(" + name + "/stdout): o1", "(" + name + "/stderr): e-partial",
                                 "(" + name + "/stdout): o-partial", "Process " + name + " exited with code 3",
                                 "Process " + name + " changed state RUNNING -> FAILED"}));
    // Checked apart from o1, since either channel may be read first while the child still runs.
    EXPECT_TRUE(logged_in_order({"(" + name + "/stderr): e1", "(" + name + "/stderr): e-partial"}));
}

TEST_F(CaptureTest, FinalLineWithoutLineFeedIsLoggedJustBeforeTheExitLine)
{
    const std::string name = unique_name();
    auto config = child_config(name, {"out", "done"});
    config.respawn_delay = std::nullopt;
    auto process = make_process(config);
    const std::string exit_line = "Process " + name + " exited with code 0";
    ASSERT_TRUE(wait_for_log(exit_line));
    const auto lines = log_lines();
    // Starts at 1 because the line before is read.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].find(exit_line) != std::string::npos) {
            EXPECT_NE(lines[i - 1].find("INFO [APP] (" + name + "/stdout): done"), std::string::npos) << lines[i - 1];
        }
}

TEST_F(CaptureTest, NewChildNeverContinuesALineOfThePreviousOne)
{
    const std::string name = unique_name();
    // "ready" on stderr tells that "old" has been written.
    auto process = make_process(child_config(name, {"out", "old", "err", "ready\\n", "wait"}));
    ASSERT_TRUE(wait_for_log("(" + name + "/stderr): ready"));
    process->restart();
    ASSERT_TRUE(wait_for_log("Respawning process " + name + " in 1s"));
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_for_log("(" + name + "/stderr): ready", 2));
    process->stop();
    ASSERT_TRUE(wait_for_state(*process, ProcessState::STOPPED));
    EXPECT_EQ(output_lines(name, "stdout"), (std::vector<std::string>{"old", "old"}));
}

} // namespace
