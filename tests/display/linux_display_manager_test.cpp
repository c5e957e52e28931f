/*
 * Runs LinuxDisplayManager against the scripts of FakeTools and checks both sides: the records it
 * keeps and the command lines it ran. Construction runs the query once, so a test sets the query's
 * answer before it makes a manager; rotation failures and hangs can be set up later, because the
 * scripts look for them at each call. Further tests cover managers on several threads and tools
 * that never end, where the time limit, the error text and the end of the tool's own child matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/display_errors.h"
#include "display/linux_display_manager.h"
#include "fake_tools.h"
#include "log_capture.h"
#include "models/json_writer.h"
#include "test_paths.h"

namespace {

std::string fixture(const std::string& name)
{
    return read_file(source_dir().toStdString() + "/tests/display/fixtures/" + name);
}

// A record as the query line alone gives it; the fields that come from EDID stay unset until
// with_edid fills them.
Display output(std::string name, std::optional<Resolution> resolution, Rotation rotation = Rotation::Normal)
{
    Display display;
    display.name = std::move(name);
    display.current_resolution = resolution;
    display.current_rotation = rotation;
    return display;
}

// The diagonal is the expected value in inches, rounded to one decimal: 31 x 17 cm gives a root of
// 1250, 35.36 cm, divided by 2.54 is 13.9.
Display with_edid(Display display, PhysicalSize size, double diagonal, std::string manufacturer,
                  std::optional<std::string> model)
{
    display.physical_size_cm = size;
    display.diagonal_in = diagonal;
    display.manufacturer = std::move(manufacturer);
    display.model = std::move(model);
    return display;
}

constexpr Resolution FULL_HD{1920, 1080};

// All three start as normal. The tests rely on the order HDMI-1, DP-1, DP-2: it is the order of
// the records and of the calls when all are rotated, and puts DP-1 in the middle.
const char* const THREE_OUTPUTS = "Screen 0: minimum 320 x 200, current 5760 x 1080, maximum 16384 x 16384\n"
                                  "HDMI-1 connected primary 1920x1080+0+0 (0x48) normal (normal left inverted right "
                                  "x axis y axis) 527mm x 296mm\n"
                                  "DP-1 connected 1920x1080+1920+0 (0x49) normal (normal left inverted right x axis "
                                  "y axis) 527mm x 296mm\n"
                                  "DP-2 connected 1920x1080+3840+0 (0x4a) normal (normal left inverted right x axis "
                                  "y axis) 527mm x 296mm\n";

std::vector<Rotation> rotations(const DisplayManager& manager)
{
    std::vector<Rotation> out;
    for (const Display& display : manager.connected_displays())
        out.push_back(display.current_rotation.value());
    // A display without a rotation makes value() throw, which fails the test instead of comparing
    // a made-up rotation.
    return out;
}

} // namespace

TEST(LinuxDisplayManagerTest, DisplaysComeFromTheQueryOutput)
{
    struct Case {
        const char* title;
        std::string output;
        std::vector<Display> expected;
    };
    const std::vector<Case> cases{
        {"mode number and the list of rotations after the current rotation",
         "Screen 0: minimum 320 x 200, current 800 x 600, maximum 16384 x 16384\n"
         "HDMI-1 connected primary 800x600+0+0 (0x48) normal (normal left inverted right x axis y axis) 527mm x "
         "296mm\n"
         "  800x600 (0x48) 40.000MHz +HSync +VSync *current\n",
         {output("HDMI-1", Resolution{800, 600})}},
        {"rotated to the left",
         "DP-2 connected 600x800+0+0 (0x4a) left (normal left inverted right x axis y axis) 527mm x 296mm\n",
         {output("DP-2", Resolution{600, 800}, Rotation::Left)}},
        {"connected without a mode: rotation words count only after a resolution",
         "VGA-1 connected (normal left inverted right x axis y axis)\n"
         "  1024x768 (0x4b) 65.000MHz -HSync -VSync +preferred\n",
         {output("VGA-1", std::nullopt)}},
        {"disconnected outputs are not listed",
         "HDMI-1 disconnected (normal left inverted right x axis y axis)\n"
         "HDMI-2 connected 1280x1024+0+0 (0x55) inverted (normal left inverted right x axis y axis) 376mm x 301mm\n"
         "DP-1 disconnected (normal left inverted right x axis y axis)\n",
         {output("HDMI-2", Resolution{1280, 1024}, Rotation::Inverted)}},
        {"reflection after the rotation",
         "HDMI-1 connected 1920x1080+0+0 (0x48) right X axis (normal left inverted right x axis y axis) 527mm x "
         "296mm\n",
         {output("HDMI-1", FULL_HD, Rotation::Right)}},
        {"a resolution-like token of three numbers is passed over",
         "DP-1 connected left 1x2x3 1024x768+0+0 (0x4b) inverted (normal left inverted right x axis y axis)\n",
         {output("DP-1", Resolution{1024, 768}, Rotation::Inverted)}},
        {"a signed size is no mode: no negative resolution",
         "eDP-1 connected primary -920x1080+0+840 (0x48) normal (normal left inverted right x axis y axis)\n"
         "HDMI-1 connected 1920x-1080+0+0 (0x49) left (normal left inverted right x axis y axis)\n",
         {output("eDP-1", std::nullopt), output("HDMI-1", std::nullopt)}},
        {"the virtual frame buffer server",
         "Screen 0: minimum 1 x 1, current 1280 x 800, maximum 1280 x 800\n"
         "screen connected 1280x800+0+0 (0x3a) normal (normal) 0mm x 0mm\n"
         "\tIdentifier: 0x3c\n\tTimestamp:  1937079\n\tSubpixel:   unknown\n\tGamma:      1.0:1.0:1.0\n"
         "\tBrightness: 0.0\n\tClones:    \n\tCRTC:       0\n\tCRTCs:      0\n"
         "\tnon-desktop: 0 \n\t\tsupported: 0, 1\n"
         "  1280x800 (0x3a)  0.000MHz *current\n",
         {output("screen", Resolution{1280, 800})}},
        {"no outputs at all", "", {}},
        {"laptop with two monitors, one of them turned; EDID of 128 and 256 bytes",
         fixture("xrandr_laptop_dock.txt"),
         {with_edid(output("eDP-1", FULL_HD), {31.0, 17.0}, 13.9, "BOE", std::nullopt),
          with_edid(output("HDMI-1", FULL_HD), {52.0, 29.0}, 23.4, "Samsung Electric Company", "S24D300"),
          with_edid(output("DP-2", Resolution{1080, 1920}, Rotation::Left), {53.0, 30.0}, 24.0, "Dell Inc.",
                    "DELL U2414H")}},
        {"odd-length, wrong header and truncated EDID give no facts; EDID: starts the lines afresh",
         fixture("xrandr_edid_faults.txt"),
         {output("HDMI-1", FULL_HD), output("HDMI-2", FULL_HD), output("DP-1", FULL_HD),
          with_edid(output("DP-2", FULL_HD), {60.0, 34.0}, 27.2, "LG Electronics", "LG FULL HD")}},
        {"the EDID of a disconnected or unknown output is not credited to the connected one above it",
         fixture("xrandr_disconnected_edid.txt"),
         {with_edid(output("HDMI-1", FULL_HD), {52.0, 29.0}, 23.4, "Samsung Electric Company", "S24D300"),
          output("DP-2", FULL_HD)}},
    };
    // Fresh tools for each case, so that the call list checked at the end holds this case's calls
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FakeTools tools;
        tools.set_query(c.output);
        LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
        // Comparing the JSON text checks order and fields in one go, and a mismatch prints both
        // lists readably. A fact that should be missing must come out as null.
        EXPECT_EQ(to_json(manager.connected_displays()), to_json(c.expected));
        EXPECT_TRUE(manager.touch_controllers().empty());
        // Construction runs the query exactly once and neither rotates nor maps anything.
        EXPECT_EQ(tools.calls(), std::vector<std::string>{"xrandr [--query] [--verbose]"});
    }
}

TEST(LinuxDisplayManagerTest, AFailingOrMissingQueryToolFailsTheConstruction)
{
    FakeTools tools;
    // The script copies this text to standard error and exits with 1; both must reach the caller
    // in the exception.
    tools.set_query("", 1, "Can't open display :9\n");
    try {
        LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
        ADD_FAILURE() << "constructed";
    } catch (const RuntimeError& error) {
        // Only this part of the message is fixed here; what stands before it is left open.
        EXPECT_NE(std::string(error.what()).find("exit status 1: Can't open display :9"), std::string::npos)
            << error.what();
    }

    // No file of this name is written, so the program cannot be started at all, unlike the tool
    // above, which starts and fails.
    const std::string missing = tools.xrandr() + "-missing";
    try {
        LinuxDisplayManager manager(missing, tools.xinput());
        ADD_FAILURE() << "constructed";
    } catch (const RuntimeError& error) {
        // rfind with position 0 tests for a prefix. The system's own reason follows the colon and
        // is not compared.
        EXPECT_EQ(std::string(error.what()).rfind("Cannot run " + missing + ": ", 0), 0u) << error.what();
    }
}

TEST(LinuxDisplayManagerTest, LookupByNameIsExact)
{
    FakeTools tools;
    tools.set_query(THREE_OUTPUTS);
    const LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
    ASSERT_TRUE(manager.get_display_by_name("DP-1"));
    EXPECT_EQ(manager.get_display_by_name("DP-1")->name, "DP-1");
    // Near misses in turn: other case, a mere prefix, a trailing space, and the empty name. None
    // may match DP-1.
    for (const char* other : {"dp-1", "DP-", "DP-1 ", ""})
        EXPECT_EQ(manager.get_display_by_name(other), std::nullopt) << other;
}

TEST(LinuxDisplayManagerTest, RotationRunsTheToolAndChangesOnlyThatRecord)
{
    // Logging is set up before the manager is made, so anything logged during construction would
    // show in the list below as well.
    LogCapture log;
    FakeTools tools;
    tools.set_query(THREE_OUTPUTS);
    LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
    manager.rotate_display_by_name("DP-1", Rotation::Right);

    EXPECT_EQ(tools.calls_after_query(), std::vector<std::string>{"xrandr [--output] [DP-1] [--rotate] [right]"});
    // The query's answer is still the old one and was not asked for again, so the new rotation
    // comes from the manager's own record.
    EXPECT_EQ(rotations(manager), (std::vector{Rotation::Normal, Rotation::Right, Rotation::Normal}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"INFO Rotating display DP-1 to Rotation.Right"});
}

TEST(LinuxDisplayManagerTest, UnknownNameIsRefusedWithoutRunningOrLogging)
{
    LogCapture log;
    FakeTools tools;
    tools.set_query(THREE_OUTPUTS);
    LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
    try {
        manager.rotate_display_by_name("dp-1", Rotation::Left);
        ADD_FAILURE() << "rotated";
    } catch (const RotationRequestError& error) {
        EXPECT_STREQ(error.what(), "No display named 'dp-1'");
        EXPECT_STREQ(error.kind(), "RotationRequestError");
    }
    // The name is checked before anything happens: no tool is started, and the log line that
    // announces a rotation is not written either.
    EXPECT_TRUE(tools.calls_after_query().empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(LinuxDisplayManagerTest, FailedRotationCarriesTheToolsErrorAndKeepsTheRecord)
{
    FakeTools tools;
    tools.set_query(THREE_OUTPUTS);
    // This affects DP-1 alone; the script exits with 1 for it and goes on accepting the other
    // outputs.
    tools.fail_rotation("DP-1", "xrandr: output DP-1 cannot use rotation \"left\" reflection \"none\"\n");
    LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
    try {
        manager.rotate_display_by_name("DP-1", Rotation::Left);
        ADD_FAILURE() << "rotated";
    } catch (const RotationRequestError& error) {
        // The tool's standard error is carried over unchanged, including its final line feed.
        EXPECT_STREQ(error.what(),
                     "Failed to rotate display DP-1: xrandr: output DP-1 cannot use rotation \"left\" reflection "
                     "\"none\"\n");
    }
    // The record changes only after the tool has succeeded; otherwise DP-1 would now read as left
    // although the screen was not turned.
    EXPECT_EQ(rotations(manager), (std::vector{Rotation::Normal, Rotation::Normal, Rotation::Normal}));
}

TEST(LinuxDisplayManagerTest, RotatingAllStopsAtTheFirstFailure)
{
    LogCapture log;
    FakeTools tools;
    tools.set_query(THREE_OUTPUTS);
    LinuxDisplayManager all_good(tools.xrandr(), tools.xinput());
    all_good.rotate_all_displays(Rotation::Inverted);
    EXPECT_EQ(rotations(all_good), (std::vector{Rotation::Inverted, Rotation::Inverted, Rotation::Inverted}));
    // One call for each display, in query order, with no further query in between: it would appear
    // here, since only the first is dropped.
    EXPECT_EQ(tools.calls_after_query(), (std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [inverted]",
                                                                   "xrandr [--output] [DP-1] [--rotate] [inverted]",
                                                                   "xrandr [--output] [DP-2] [--rotate] [inverted]"}));

    // A second set of tools has its own directory, so its call list starts empty and the failure
    // does not touch the first set.
    FakeTools failing;
    failing.set_query(THREE_OUTPUTS);
    // DP-1 is second of three, which gives one display of each kind: turned, failed and never
    // tried.
    failing.fail_rotation("DP-1", "xrandr: Configure crtc 1 failed\n");
    LinuxDisplayManager manager(failing.xrandr(), failing.xinput());
    EXPECT_THROW(manager.rotate_all_displays(Rotation::Left), RotationRequestError);
    // HDMI-1 stays turned: there is no rollback after a failure. DP-1 and DP-2 keep their old
    // rotation.
    EXPECT_EQ(rotations(manager), (std::vector{Rotation::Left, Rotation::Normal, Rotation::Normal}));
    // The failed DP-1 call is listed because the script records a call before it fails; DP-2 is
    // absent because the loop has stopped.
    EXPECT_EQ(failing.calls_after_query(), (std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [left]",
                                                                     "xrandr [--output] [DP-1] [--rotate] [left]"}));
    // One line for each request, not for each display. The capture spans both managers, so both
    // requests appear, the failed one included.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"INFO Rotating all displays to Rotation.Inverted",
                                                        "INFO Rotating all displays to Rotation.Left"}));
}

// Managers are made and used on the HTTP server's worker threads, several at once.
TEST(LinuxDisplayManagerTest, ManagersOnSeveralThreadsRunTheirToolsSideBySide)
{
    // Each thread takes the rotation at its own index, so this must not exceed the number of
    // entries in ROTATIONS.
    constexpr int THREADS = 4;
    std::vector<std::unique_ptr<FakeTools>> tools;
    for (int i = 0; i < THREADS; ++i) {
        tools.push_back(std::make_unique<FakeTools>());
        tools.back()->set_query(THREE_OUTPUTS);
    }
    // Sized before the threads start: each thread writes only the element at its own index, so no
    // lock is needed.
    std::vector<std::vector<Rotation>> results(THREADS);
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            // An exception that left the thread function would end the whole test program, so its
            // text is kept and checked after the join.
            try {
                LinuxDisplayManager manager(tools[i]->xrandr(), tools[i]->xinput());
                manager.rotate_all_displays(ROTATIONS[i]);
                results[i] = rotations(manager);
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(results[i], std::vector<Rotation>(3, ROTATIONS[i]));
        // One query and three rotations. More would mean that a manager had run another thread's
        // tools.
        EXPECT_EQ(tools[i]->calls().size(), 4u);
    }
}

namespace {

// Whether a process is gone: no such process, or one that has ended and waits for its reaping.
bool process_ended(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    // The command name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the search is for the last one. In "123 (sleep) S 1" the state letter is two characters
    // after it.
    const auto state_at = text.rfind(')');
    return state_at == std::string::npos || text.substr(state_at + 2, 1) == "Z";
}

// A killed process does not vanish at once, so this polls every 50 ms, at most 200 times, about 10
// seconds. The final check decides, also when the last wait was the one that helped.
bool ends_soon(long pid)
{
    for (int i = 0; i < 200 && !process_ended(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return process_ended(pid);
}

} // namespace

// A hung tool is killed, with everything it started, and the request fails naming the tool.
TEST(LinuxDisplayManagerTest, AHungToolIsKilledAfterTheTimeLimit)
{
    // Short to keep the test quick, but it also bounds the query that has to succeed in the two
    // rotation cases.
    constexpr std::chrono::milliseconds LIMIT{300};
    struct Case {
        const char* title;
        // True when construction itself is to hang; request is then empty, since there is no
        // manager to ask.
        bool hang_query;
        std::function<void(LinuxDisplayManager&)> request;
        std::string command;
    };
    const std::vector<Case> cases{
        {"query", true, nullptr, "--query --verbose"},
        {"rotation", false, [](LinuxDisplayManager& m) { m.rotate_display_by_name("DP-1", Rotation::Left); },
         "--output DP-1 --rotate left"},
        {"rotation of all", false, [](LinuxDisplayManager& m) { m.rotate_all_displays(Rotation::Right); },
         "--output HDMI-1 --rotate right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FakeTools tools;
        tools.set_query(THREE_OUTPUTS);
        // Set before construction, so the query hangs. In the other cases the query has to answer
        // first, and the hang is set up after the manager exists.
        if (c.hang_query)
            tools.hang("xrandr");
        try {
            std::unique_ptr<LinuxDisplayManager> manager =
                std::make_unique<LinuxDisplayManager>(tools.xrandr(), tools.xinput(), LIMIT);
            // The query case gets here only if its construction wrongly succeeded; the assertion
            // then ends the test before an empty function is called.
            ASSERT_TRUE(c.request);
            tools.hang("xrandr");
            c.request(*manager);
            ADD_FAILURE() << "no time-out";
            // Nothing was rotated.
            EXPECT_EQ(rotations(*manager), (std::vector{Rotation::Normal, Rotation::Normal, Rotation::Normal}));
        } catch (const ToolTimeoutError& error) {
            // The message quotes the full command and the limit. For the rotation of all it names
            // HDMI-1, the first display, so the time-out stopped the loop there.
            EXPECT_EQ(std::string(error.what()),
                      "Command '" + tools.xrandr() + " " + c.command + "' did not finish within 300 ms: killed");
            EXPECT_STREQ(error.kind(), "ToolTimeoutError");
        }
        // This is the sleep that the script started, not the script itself. Killing the shell
        // alone would leave it running for ten minutes.
        const auto hung = tools.hung_pid();
        ASSERT_TRUE(hung.has_value());
        EXPECT_TRUE(ends_soon(*hung)) << "the tool's own child is left running";
    }
}

// The default limit, on a worker thread; managers on other threads are not held up meanwhile.
TEST(LinuxDisplayManagerTest, AHungQueryHoldsUpOnlyItsOwnThreadForFiveSeconds)
{
    FakeTools hung;
    // No limit is passed to the manager below, so the default applies and this test takes at least
    // five seconds.
    hung.hang("xrandr");
    std::string failure;
    // Read by the main thread while the other still runs, hence atomic. The failure text needs no
    // such care, as it is read only after the join.
    std::atomic<bool> finished{false};
    std::thread waiting([&] {
        try {
            LinuxDisplayManager manager(hung.xrandr(), hung.xinput());
        } catch (const RuntimeError& error) {
            failure = error.what();
        }
        finished = true;
    });
    // Waits up to 10 seconds until the query has really hung; otherwise the managers below might
    // be done before it had even started.
    for (int i = 0; i < 1000 && !hung.hung_pid(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i) {
        FakeTools tools;
        tools.set_query(THREE_OUTPUTS);
        LinuxDisplayManager manager(tools.xrandr(), tools.xinput());
        EXPECT_EQ(manager.connected_displays().size(), 3u);
    }
    // Three managers were made and used while the first was still waiting. A lock shared between
    // tool runs would have held them up until its time-out.
    EXPECT_FALSE(finished) << "ended before the others were served";
    waiting.join();
    EXPECT_EQ(failure, "Command '" + hung.xrandr() + " --query --verbose' did not finish within 5 s: killed");
}
