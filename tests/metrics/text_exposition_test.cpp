/*
 * Renders the same metric families with metrics::write_text_exposition and with the Prometheus
 * library's own TextSerializer, and requires equal bytes. The expected text is therefore not
 * spelled out here; library_text produces it at run time, and sample builds the plain metrics that
 * both sides read. The cases cover number formatting, label escaping and families without help or
 * samples, then a sample order chosen by the caller, then summaries and histograms mixed with a
 * gauge.
 */
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <prometheus/text_serializer.h>

#include "metrics/text_exposition.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::string library_text(const std::vector<MetricFamily>& families)
{
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// The value goes into the counter, gauge and untyped members alike, because the serializer reads
// just the member that matches the family's type; one helper can then serve all three. A timestamp
// of 0 means none, and the library leaves it out of the line.
ClientMetric sample(std::vector<ClientMetric::Label> labels, double value, std::int64_t timestamp_ms = 0)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    metric.gauge.value = value;
    metric.untyped.value = value;
    metric.timestamp_ms = timestamp_ms;
    return metric;
}

// The scrape's bytes must stay those of the library's serializer: dashboards, rules and the
// tests read them, and promtool judges them.
TEST(TextExposition, WritesTheBytesOfTheLibrarySerializer)
{
    // Both zeros, values that need up to 17 digits such as 0.1 + 0.2, large powers of ten, the
    // smallest subnormal and the non-finite values. NaN can be listed with the rest because the
    // test compares text, not numbers.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             7.0,
                             0.1,
                             1.0 / 3.0,
                             0.1 + 0.2,
                             2.5,
                             -123456789.125,
                             999999999999999.0,
                             1e15,
                             1e16,
                             12345678901234567890.0,
                             1e-5,
                             5e-324,
                             1781234567.1234567,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const MetricType type : {MetricType::Counter, MetricType::Gauge, MetricType::Untyped}) {
        SCOPED_TRACE(static_cast<int>(type));
        MetricFamily numbers{"test_numbers", "Numbers of every kind", type, {}};
        // The label only helps to find a failing line and need not be unique: std::to_string keeps
        // six decimals, so 5e-324 gets the label 0.000000 just as 0.0 does.
        for (const double value : values)
            numbers.metric.push_back(sample({{"value", std::to_string(value)}}, value));
        MetricFamily labelled{"test_labelled", "Labels with \\ and \"quotes\"", type, {}};
        labelled.metric.push_back(sample({}, 3.0));
        // A line feed, a backslash and a quote are the characters the text format escapes in label
        // values.
        labelled.metric.push_back(sample({{"a", "line\nbreak"}, {"b", "back\\slash"}, {"c", "\"quoted\""}}, 1.0));
        // Multi-byte UTF-8, an empty label value and a non-zero timestamp, which adds a third part
        // to the sample line.
        labelled.metric.push_back(sample({{"name", "caf\xc3\xa9 \xe2\x82\xac"}, {"state", ""}}, 0.0, 1781234567890));
        const MetricFamily no_help{"test_no_help", "", type, {sample({}, 4.0)}};
        const MetricFamily empty{"test_empty", "Declared, no samples", type, {}};
        const std::vector<MetricFamily> families{numbers, labelled, no_help, empty};
        // The text already in the string must survive, since the writer appends to its output
        // instead of replacing it.
        std::string ours = "kept\n";
        metrics::write_text_exposition(ours, families);
        EXPECT_EQ(ours, "kept\n" + library_text(families));
    }
}

// A scrape writes the samples in the order it has found, without moving them.
TEST(TextExposition, WritesTheSamplesInTheOrderGiven)
{
    MetricFamily gauge{"test_ordered", "Ordered", MetricType::Gauge, {}};
    for (const char* name : {"c", "a", "d", "b"})
        gauge.metric.push_back(sample({{"name", name}}, 1.5));
    ClientMetric summary;
    summary.summary.sample_count = 1;
    MetricFamily summaries{"test_ordered_summary", "Ordered summary", MetricType::Summary, {summary, summary}};
    summaries.metric[0].label = {{"name", "z"}};
    summaries.metric[1].label = {{"name", "y"}};
    // One list for each family, holding the indexes of its samples in the order of output. The
    // names c, a, d, b taken as 1, 3, 0, 2 come out as a, b, c, d, and the summaries z, y come out
    // as y, z.
    const std::vector<std::vector<std::size_t>> orders{{1, 3, 0, 2}, {1, 0}};

    std::vector<MetricFamily> reordered{gauge, summaries};
    for (std::size_t i = 0; i < reordered.size(); ++i) {
        reordered[i].metric.clear();
        // The samples are copied from fresh families because those in reordered[i] have just been
        // cleared. The library then writes the moved samples in plain order, which gives the
        // reference for the unmoved ones.
        for (const std::size_t index : orders[i])
            reordered[i].metric.push_back(std::vector<MetricFamily>{gauge, summaries}[i].metric[index]);
    }
    std::string ours;
    metrics::write_text_exposition(ours, {gauge, summaries}, orders);
    EXPECT_EQ(ours, library_text(reordered));
}

TEST(TextExposition, LeavesSummariesAndHistogramsToTheLibrary)
{
    ClientMetric summary;
    summary.summary.sample_count = 3;
    summary.summary.sample_sum = 1.5;
    // A NaN quantile here and an infinite bucket bound below put special values inside metrics
    // that take several lines each. The gauge in front makes the output change from one kind of
    // family to another within a single string.
    summary.summary.quantile = {{0.5, 0.25}, {0.9, std::numeric_limits<double>::quiet_NaN()}};
    ClientMetric histogram;
    histogram.label = {{"path", "/metrics"}};
    histogram.histogram.sample_count = 2;
    histogram.histogram.sample_sum = 0.75;
    histogram.histogram.bucket = {{1, 0.5}, {2, std::numeric_limits<double>::infinity()}};
    const std::vector<MetricFamily> families{
        {"test_gauge", "Before", MetricType::Gauge, {sample({}, 1.0)}},
        {"test_summary", "Latencies", MetricType::Summary, {summary}},
        {"test_histogram", "Sizes", MetricType::Histogram, {histogram}},
    };
    std::string ours;
    metrics::write_text_exposition(ours, families);
    EXPECT_EQ(ours, library_text(families));
}

} // namespace
