#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "metrics/text_exposition.h"

namespace {

// The scrape's bytes stay those scrapers have always read: dashboards, rules and the tests read
// them, and promtool judges them. A value as printf's %.16g writes it.
TEST(TextExposition, WritesEachValueAsItHasAlwaysBeenWritten)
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
        {0.1 + 0.2, "0.3"},
        {2.5, "2.5"},
        {-123456789.125, "-123456789.125"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1000000000000000"},
        {1e16, "1e+16"},
        {12345678901234567890.0, "1.234567890123457e+19"},
        {1e-5, "1e-05"},
        {5e-324, "4.940656458412465e-324"},
        {1781234567.1234567, "1781234567.123457"},
        {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
        {std::numeric_limits<double>::lowest(), "-1.797693134862316e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "Nan"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) {
        std::string out = "kept ";
        metrics::write_sample_value(out, c.value);
        EXPECT_EQ(out, std::string("kept ") + c.text + "\n") << c.text;
    }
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
