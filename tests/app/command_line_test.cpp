/*
 * Checks how parse_command_line turns an argument list into an outcome, options and text. One
 * parameterized test runs the table of cases, comparing the outcome first and then only what
 * matters for that outcome. A separate test looks for the option descriptions in the help text.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace {

using Outcome = CommandLineResult::Outcome;

// debug and config are compared only for RUN, and fault only for INVALID; in rows with another
// outcome they are mere fillers.
struct Case {
    std::vector<std::string> arguments;
    Outcome outcome;
    bool debug;
    std::optional<std::string> config;
    std::string fault; // part of the error line for INVALID
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, ParsesAsDocumented)
{
    const Case& c = GetParam();
    const auto result = parse_command_line("vudevuzerizo", c.arguments);
    // Has to be an ASSERT: the switch goes by the expected outcome, so after a mismatch it would
    // check fields that do not belong to the actual result.
    ASSERT_EQ(result.outcome, c.outcome) << result.text;
    switch (c.outcome) {
    case Outcome::RUN:
        EXPECT_EQ(result.options.debug, c.debug);
        EXPECT_EQ(result.options.config, c.config);
        break;
    case Outcome::HELP:
        // rfind with position 0 can match only at the very start, which makes this a prefix test:
        // it gives 0 for a match and npos otherwise.
        EXPECT_EQ(result.text.rfind("usage: vudevuzerizo [-h] [-v] [-c CONFIG]\n", 0), 0u);
        break;
    case Outcome::INVALID:
        EXPECT_EQ(result.text.rfind("usage: vudevuzerizo [-h] [-v] [-c CONFIG]\nvudevuzerizo: error: ", 0), 0u)
            << result.text;
        EXPECT_NE(result.text.find(c.fault), std::string::npos) << result.text;
        break;
    }
}

// The rows also fix the less obvious rules. A value is split off at the first equals sign, so
// "--config=a=b.yaml" gives "a=b.yaml". Short options can be joined, as in "-vc", and of two
// config options the later one wins. "-c" does not take "-v" as its value. Order decides between
// help and an unknown option: "--help --bogus" gives HELP, "--bogus --help" gives INVALID.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(Case{{}, Outcome::RUN, false, std::nullopt, ""},
                      Case{{"-v"}, Outcome::RUN, true, std::nullopt, ""},
                      Case{{"--debug"}, Outcome::RUN, true, std::nullopt, ""},
                      Case{{"-c", "a.yaml"}, Outcome::RUN, false, "a.yaml", ""},
                      Case{{"-ca.yaml"}, Outcome::RUN, false, "a.yaml", ""},
                      Case{{"--config", "a.yaml"}, Outcome::RUN, false, "a.yaml", ""},
                      Case{{"--config=a.yaml"}, Outcome::RUN, false, "a.yaml", ""},
                      Case{{"--config=a=b.yaml"}, Outcome::RUN, false, "a=b.yaml", ""},
                      Case{{"-vc", "a.yaml"}, Outcome::RUN, true, "a.yaml", ""},
                      Case{{"-c", "first", "--config", "second"}, Outcome::RUN, false, "second", ""},
                      Case{{"-h"}, Outcome::HELP, false, std::nullopt, ""},
                      Case{{"--help", "--bogus"}, Outcome::HELP, false, std::nullopt, ""},
                      Case{{"-v", "-h"}, Outcome::HELP, false, std::nullopt, ""},
                      Case{{"--bogus"}, Outcome::INVALID, false, std::nullopt, "unrecognized arguments: --bogus"},
                      Case{{"-x"}, Outcome::INVALID, false, std::nullopt, "unrecognized arguments: -x"},
                      Case{{"file.yaml"}, Outcome::INVALID, false, std::nullopt, "unrecognized arguments: file.yaml"},
                      Case{{"-c"}, Outcome::INVALID, false, std::nullopt, "-c/--config: expected one argument"},
                      Case{{"--config"}, Outcome::INVALID, false, std::nullopt, "-c/--config: expected one argument"},
                      Case{{"-c", "-v"}, Outcome::INVALID, false, std::nullopt, "-c/--config: expected one argument"},
                      Case{{"--debug=yes"}, Outcome::INVALID, false, std::nullopt, "--debug"},
                      Case{{"--bogus", "--help"}, Outcome::INVALID, false, std::nullopt, "--bogus"}));

TEST(CommandLineHelp, ListsEveryOptionWithItsHelpText)
{
    const auto text = parse_command_line("vudevuzerizo", {"--help"}).text;
    // Each piece is searched for on its own, so the order and spacing of the help text may change
    // without failing this test.
    for (const char* expected : {"-h, --help", "-v, --debug", "Enable debug messages", "-c CONFIG, --config CONFIG",
                                 "Configuration file"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

} // namespace
