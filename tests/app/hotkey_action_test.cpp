/*
 * Checks which action a pressed key name gives for a set of configured hotkeys. Each Case holds
 * three optional key names, the pressed key and the action expected; the parameterised test moves
 * them through a WatchdogOptions into hotkey_action and compares the result. The rows with shared
 * keys fix the precedence: show before hide before quit.
 */
#include <gtest/gtest.h>

#include "app/ravere_app.h"

namespace {

struct Case {
    std::optional<std::string> quit_key, show_key, hide_key;
    const char* key;
    HotkeyAction expected;
};

class HotkeyDispatch : public ::testing::TestWithParam<Case> {};

TEST_P(HotkeyDispatch, FirstMatchingTestActs)
{
    const Case& c = GetParam();
    WatchdogOptions options;
    // All three are assigned, an absent one too, so that no default key of WatchdogOptions can
    // match in place of the row's own.
    options.quit_key = c.quit_key;
    options.show_key = c.show_key;
    options.hide_key = c.hide_key;
    EXPECT_EQ(hotkey_action(options, QString::fromUtf8(c.key)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HotkeyDispatch,
    ::testing::Values(Case{"F10", "F11", "F12", "F10", HotkeyAction::QUIT},
                      Case{"F10", "F11", "F12", "F11", HotkeyAction::SHOW},
                      Case{"F10", "F11", "F12", "F12", HotkeyAction::HIDE},
                      Case{"F10", "F11", "F12", "F9", HotkeyAction::NONE},
                      // names compare exactly, letter case included
                      Case{"f10", "F11", "F12", "F10", HotkeyAction::NONE},
                      // the same key for show and hide only shows; with quit too it never quits
                      Case{"F10", "F5", "F5", "F5", HotkeyAction::SHOW},
                      Case{"F5", "F5", "F5", "F5", HotkeyAction::SHOW},
                      Case{"F5", "F11", "F5", "F5", HotkeyAction::HIDE},
                      // a null option matches nothing
                      Case{std::nullopt, "F11", "F12", "F10", HotkeyAction::NONE},
                      Case{std::nullopt, std::nullopt, std::nullopt, "", HotkeyAction::NONE}));

} // namespace
