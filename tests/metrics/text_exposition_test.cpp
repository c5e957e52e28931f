#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "exposition_check.h"
#include "metrics/text_exposition.h"

namespace {

// A value reads back as the double it was: the shortest such digits, as the JSON and the log
// write them. Whole numbers as integers, and the bytes of every value that was already written
// exactly stay those scrapers, dashboards and rules have always read.
TEST(TextExposition, WritesEachValueInTheShortestDigitsThatReadBackExactly)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {7.0, "7"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.5, "2.5"},
        {-123456789.125, "-123456789.125"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1000000000000000"},
        {1e15 + 0.5, "1000000000000000.5"},
        {9007199254740994.0, "9007199254740994"},
        {1e16, "1e+16"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {1.5e300, "1.5e+300"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {5e-6, "5e-06"},
        {4.9999999999999996e-06, "4.9999999999999996e-06"},
        {-2.5e-7, "-2.5e-07"},
        {5e-324, "5e-324"},
        {1781234567.1234567, "1781234567.1234567"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    std::string exposition;
    metrics::write_family_header(exposition, "test_values", "Values", metrics::MetricType::Gauge);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::string out = "kept ";
        metrics::write_sample_value(out, c.value);
        EXPECT_EQ(out, std::string("kept ") + c.text + "\n") << c.text;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
        }
        metrics::write_sample_prefix(exposition, "test_values", {{"case", std::to_string(i)}});
        metrics::write_sample_value(exposition, c.value);
    }
    EXPECT_EQ(promtool_problems(exposition), "") << exposition;
}

TEST(TextExposition, WritesHeadersAndLabelsAsTheyHaveAlwaysBeenWritten)
{
    const struct {
        const char* what;
        const char* name;
        const char* help;
        metrics::MetricType type;
        metrics::Labels labels;
        const char* text;
    } cases[] = {
        {"help kept as it is", "test_labelled", "Labels with \\ and \"quotes\"", metrics::MetricType::Counter,
         {{"c", "\"quoted\""}, {"a", "line\nbreak"}, {"b", "back\\slash"}},
         "# HELP test_labelled Labels with \\ and \"quotes\"\n# TYPE test_labelled counter\n"
         "test_labelled{a=\"line\\nbreak\",b=\"back\\\\slash\",c=\"\\\"quoted\\\"\"} "},
        {"no help, no labels", "test_empty", "", metrics::MetricType::Gauge, {},
         "# TYPE test_empty gauge\ntest_empty "},
        {"raw UTF-8 and an empty value", "test_words", "Words", metrics::MetricType::Gauge,
         {{"state", ""}, {"name", "caf\xc3\xa9 \xe2\x82\xac"}},
         "# HELP test_words Words\n# TYPE test_words gauge\ntest_words{name=\"caf\xc3\xa9 \xe2\x82\xac\",state=\"\"} "},
    };
    for (const auto& c : cases) {
        std::string out;
        metrics::write_family_header(out, c.name, c.help, c.type);
        metrics::write_sample_prefix(out, c.name, c.labels);
        EXPECT_EQ(out, c.text) << c.what;
    }
}

} // namespace
