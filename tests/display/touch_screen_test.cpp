/*
 * Runs the display helper as a separate process under umockdev-run, with udev devices from a
 * fixture, scripted tools and a virtual X server, and compares its output lines. A test first
 * marks an X test device with a device node, then sets the query's answer, then starts the helper,
 * which takes in all of this when it constructs its manager. The call list afterwards shows
 * whether a rotation was followed by a mapping of the touch screen. Pairing needs exactly one
 * touch screen in the cases covered here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QProcessEnvironment>
#include <QStandardPaths>

#include "child_program.h"
#include "fake_tools.h"
#include "test_paths.h"
#include "x_test_devices.h"
#include "xvfb_server.h"

// Touch screens come from udev, faked for a helper process by umockdev; their X devices are the
// test devices of a virtual frame buffer server, given the device node property of a real driver.

namespace {

const char* const ONE_OUTPUT = "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
                               "HDMI-1 connected primary 1920x1080+0+0 (0x48) normal (normal left inverted right x "
                               "axis y axis) 527mm x 296mm\n";
const char* const TWO_OUTPUTS = "HDMI-1 connected primary 1920x1080+0+0 (0x48) normal (normal left inverted right x "
                                "axis y axis) 527mm x 296mm\n"
                                "DP-1 connected 1920x1080+1920+0 (0x49) normal (normal left inverted right x axis y "
                                "axis) 527mm x 296mm\n";

// The start of a JSON object, left open after the last comma: each test appends the xinput_id, a
// number or null, and the closing brace.
const std::string EGALAX = R"({"vendor":"eGalax_Inc.","model_name":"eGalaxTouch_EXC3000-0368-42.00.00",)"
                           R"("device_node":"/dev/input/event5","serial":"eGalax_Inc._eGalaxTouch_EXC3000-0368-42.00.00",)";

// The expected JSON of the HDMI-1 record. Size, maker and model are null because the query text
// carries no EDID. touch_controller is pasted in as raw JSON, so it must be "null" or a whole
// object.
std::string hdmi_1(const char* rotation, const std::string& touch_controller)
{
    return R"({"name":"HDMI-1","physical_size_cm":null,"diagonal_in":null,"current_resolution":{"width":1920,)"
           R"("height":1080},"manufacturer":null,"model":null,"current_rotation":")" +
           std::string(rotation) + R"(","touch_controller":)" + touch_controller + "}";
}

// The exit code stays -1 when the helper does not end, so it cannot be mistaken for a success.
struct HelperRun {
    int exit_code = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Empty parts are skipped, so the final line feed adds no entry and a silent helper gives an empty
// list.
std::vector<std::string> lines(const QString& text)
{
    std::vector<std::string> out;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
        out.push_back(line.toStdString());
    return out;
}

// Runs the helper with the udev devices of `devices` (a fixture name) and DISPLAY set to
// `display` (unset when empty).
HelperRun run_helper(const char* devices, const QString& display, const FakeTools& tools,
                     const QStringList& actions = {})
{
    const QString umockdev_run = QStandardPaths::findExecutable("umockdev-run");
    EXPECT_FALSE(umockdev_run.isEmpty()) << "umockdev-run is not installed";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty())
        environment.remove("DISPLAY");
    else
        environment.insert("DISPLAY", display);
    // The fake device library is preloaded ahead of the sanitizer runtime.
    const QString asan = environment.value("ASAN_OPTIONS");
    // Options that are already set are kept and joined with a colon. The added one turns off the
    // sanitizer's check that its runtime is loaded first, which the preloading would fail.
    environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "verify_asan_link_order=0");

    // What follows "--" is the command to run. The helper expects the two tool paths first and the
    // actions after them.
    QStringList arguments{"-d", source_dir() + "/tests/display/fixtures/" + devices, "--", DISPLAY_TEST_HELPER,
                          QString::fromStdString(tools.xrandr()), QString::fromStdString(tools.xinput())};
    ChildProgram helper(umockdev_run, arguments + actions, environment);
    helper.start();
    HelperRun run;
    if (!helper.wait_finished()) {
        ADD_FAILURE() << "helper did not end";
        return run;
    }
    run.exit_code = helper.exit_code();
    run.out = lines(helper.std_out());
    run.err = lines(helper.std_err());
    return run;
}

// Each test gets its own X server and tools, so device properties and call lists do not carry
// over.
class TouchScreenTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a server.
    void SetUp() override { ASSERT_FALSE(server.display().isEmpty()); }

    // Without clients the server would reset between connections and drop the properties set.
    XvfbServer server{{"-noreset"}};
    FakeTools tools;
};

} // namespace

TEST_F(TouchScreenTest, NoTouchScreenGivesAnEmptyListWithoutAskingTheXServer)
{
    tools.set_query(ONE_OUTPUT);
    // DISPLAY is unset, so an attempt to reach the X server would fail the construction; exit code
    // 0 shows that none was made.
    const HelperRun run = run_helper("no_touchscreen.umockdev", QString(), tools);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, (std::vector<std::string>{"controllers []", "displays [" + hdmi_1("normal", "null") + "]",
                                                 "displays [" + hdmi_1("normal", "null") + "]"}));
    EXPECT_TRUE(run.err.empty());
}

TEST_F(TouchScreenTest, OneTouchScreenFollowsTheOneDisplay)
{
    // Ties an X device to the node of the faked udev device. The id returned here is the one the
    // manager has to find by that node.
    const auto id = set_device_node(server.display().toStdString(), "Virtual core XTEST pointer", "/dev/input/event5");
    tools.set_query(ONE_OUTPUT);
    const HelperRun run = run_helper("one_touchscreen.umockdev", server.display(), tools, {"rotate", "HDMI-1", "left"});

    const std::string controller = EGALAX + R"("xinput_id":)" + std::to_string(id) + "}";
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, (std::vector<std::string>{"controllers [" + controller + "]",
                                                 "displays [" + hdmi_1("normal", controller) + "]", "ok",
                                                 "displays [" + hdmi_1("left", controller) + "]"}));
    // The mapping comes after the rotation and names the touch screen by its X id.
    EXPECT_EQ(tools.calls_after_query(),
              (std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [left]",
                                        "xinput [map-to-output] [" + std::to_string(id) + "] [HDMI-1]"}));
    EXPECT_TRUE(run.err.empty());
}

TEST_F(TouchScreenTest, AFailedMappingWarnsAndTheRotationStands)
{
    const auto id = set_device_node(server.display().toStdString(), "Virtual core XTEST pointer", "/dev/input/event5");
    tools.set_query(ONE_OUTPUT);
    // The blank lines and the indentation around the text must be gone in the warning, which is a
    // single line.
    tools.fail_mapping("\n  unable to find output HDMI-1\n\n");
    const HelperRun run = run_helper("one_touchscreen.umockdev", server.display(), tools, {"rotate-all", "right"});

    const std::string controller = EGALAX + R"("xinput_id":)" + std::to_string(id) + "}";
    ASSERT_EQ(run.out.size(), 4u);
    // A failed mapping is only a warning: the action succeeds and the record below shows the new
    // rotation.
    EXPECT_EQ(run.out[2], "ok");
    EXPECT_EQ(run.out[3], "displays [" + hdmi_1("right", controller) + "]");
    EXPECT_EQ(run.err, std::vector<std::string>{"Failed to map touchscreen to display HDMI-1: unable to find output HDMI-1"});
}

TEST_F(TouchScreenTest, AHungMappingToolIsKilledAndTheRotationStands)
{
    const auto id = set_device_node(server.display().toStdString(), "Virtual core XTEST pointer", "/dev/input/event5");
    tools.set_query(ONE_OUTPUT);
    // Only the mapping tool hangs, so the rotation before it goes through. The helper uses the
    // default limit, which makes this test last at least five seconds.
    tools.hang("xinput");
    const HelperRun run = run_helper("one_touchscreen.umockdev", server.display(), tools, {"rotate", "HDMI-1", "left"});

    const std::string controller = EGALAX + R"("xinput_id":)" + std::to_string(id) + "}";
    ASSERT_EQ(run.out.size(), 4u);
    EXPECT_EQ(run.out[2], "ok");
    EXPECT_EQ(run.out[3], "displays [" + hdmi_1("left", controller) + "]");
    // The time-out turns into the same kind of warning as a failed mapping, not into an error of
    // the action.
    EXPECT_EQ(run.err, std::vector<std::string>{"Failed to map touchscreen to display HDMI-1: Command '" +
                                                tools.xinput() + " map-to-output " + std::to_string(id) +
                                                " HDMI-1' did not finish within 5 s: killed"});
}

TEST_F(TouchScreenTest, AFailedRotationLeavesTheTouchScreenAlone)
{
    set_device_node(server.display().toStdString(), "Virtual core XTEST pointer", "/dev/input/event5");
    tools.set_query(ONE_OUTPUT);
    tools.fail_rotation("HDMI-1", "xrandr: Configure crtc 0 failed\n");
    const HelperRun run = run_helper("one_touchscreen.umockdev", server.display(), tools, {"rotate", "HDMI-1", "inverted"});

    ASSERT_EQ(run.out.size(), 4u);
    // In this raw string the backslash and n are two characters: the helper prints the message as
    // JSON, which escapes the line feed.
    EXPECT_EQ(run.out[2], R"(error RotationRequestError "Failed to rotate display HDMI-1: xrandr: Configure crtc 0 failed\n")");
    // The displays after the action equal those before it, so the record kept its rotation and its
    // touch screen.
    EXPECT_EQ(run.out[3], run.out[1]);
    // No mapping call follows, as the display was not turned.
    EXPECT_EQ(tools.calls_after_query(), std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [inverted]"});
}

TEST_F(TouchScreenTest, WithoutAnXDeviceTheTouchScreenIsPairedButNotMapped)
{
    // No X device is given the node here, so the server is reachable but the search for the touch
    // screen's id finds nothing.
    tools.set_query(ONE_OUTPUT);
    const HelperRun run = run_helper("one_touchscreen.umockdev", server.display(), tools, {"rotate", "HDMI-1", "left"});

    const std::string controller = EGALAX + R"("xinput_id":null})";
    EXPECT_EQ(run.out, (std::vector<std::string>{"controllers [" + controller + "]",
                                                 "displays [" + hdmi_1("normal", controller) + "]", "ok",
                                                 "displays [" + hdmi_1("left", controller) + "]"}));
    EXPECT_EQ(run.err, std::vector<std::string>{"Cannot find an xinput id for device node /dev/input/event5"});
    // Without an id there is nothing to pass to the mapping tool, so it is not started; the
    // rotation is not affected.
    EXPECT_EQ(tools.calls_after_query(), std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [left]"});
}

TEST_F(TouchScreenTest, TwoTouchScreensAndTwoDisplaysAreNotPaired)
{
    // Two different X devices stand for the two touch screens, so each controller must come back
    // with its own id.
    const auto first = set_device_node(server.display().toStdString(), "Virtual core XTEST pointer", "/dev/input/event5");
    const auto second = set_device_node(server.display().toStdString(), "Xvfb mouse", "/dev/input/event7");
    tools.set_query(TWO_OUTPUTS);
    const HelperRun run = run_helper("two_touchscreens.umockdev", server.display(), tools, {"rotate-all", "left"});

    ASSERT_EQ(run.out.size(), 4u);
    // The vendor falls back to the USB vendor when ID_VENDOR is empty.
    EXPECT_EQ(run.out[0], "controllers [" + EGALAX + R"("xinput_id":)" + std::to_string(first) + "}," +
                              R"({"vendor":"ILITEK","model_name":"","device_node":"/dev/input/event7","serial":"",)" +
                              R"("xinput_id":)" + std::to_string(second) + "}]");
    // An unpaired display has null after this key; the opening brace would appear only with a
    // controller attached.
    EXPECT_EQ(run.out[1].find("\"touch_controller\":{"), std::string::npos) << run.out[1];
    EXPECT_EQ(run.out[2], "ok");
    EXPECT_EQ(run.err, std::vector<std::string>{"Unable to associate multiple touch controllers to displays"});
    // Both displays are turned but nothing is mapped, since it is unknown which touch screen
    // belongs to which display.
    EXPECT_EQ(tools.calls_after_query(), (std::vector<std::string>{"xrandr [--output] [HDMI-1] [--rotate] [left]",
                                                                   "xrandr [--output] [DP-1] [--rotate] [left]"}));
}

TEST_F(TouchScreenTest, ATouchScreenWithTheDisplayAndTheXServerUnreachableFailsTheConstruction)
{
    tools.set_query(ONE_OUTPUT);
    // DISPLAY is unset as in the test without a touch screen, but now there is a device whose X id
    // has to be looked up.
    const HelperRun run = run_helper("one_touchscreen.umockdev", QString(), tools);
    EXPECT_EQ(run.exit_code, 2);
    // The helper ends right after the construction error, so neither the controllers nor the
    // displays are printed.
    ASSERT_EQ(run.out.size(), 1u);
    // Only the start of the line is compared; the rest of the message is left open.
    EXPECT_EQ(run.out[0].rfind("construction-error RuntimeError \"Cannot open the X display", 0), 0u) << run.out[0];
}
