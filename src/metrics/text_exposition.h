#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

namespace metrics {

// The text exposition format of `families`, appended to `out`: the bytes the library's
// TextSerializer writes, without its stream. The scrape of a few hundred processes is thousands
// of samples; through the stream, the serialising alone took longer than all the rest of it.
void write_text_exposition(std::string& out, const std::vector<prometheus::MetricFamily>& families);
// The same with the samples of families[i] in the order of the indices orders[i] (all of them).
void write_text_exposition(std::string& out, const std::vector<prometheus::MetricFamily>& families,
                           const std::vector<std::vector<std::size_t>>& orders);

// The pieces of the same text for samples kept outside the library: the HELP and TYPE lines of
// a family, the fixed start of a sample line ("name{labels} ") and its value with the line end.
void write_family_header(std::string& out, const std::string& name, const std::string& help,
                         prometheus::MetricType type);
void write_sample_prefix(std::string& out, const std::string& name, const prometheus::Labels& labels);
void write_sample_value(std::string& out, double value);

} // namespace metrics
