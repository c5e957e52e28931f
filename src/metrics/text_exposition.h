#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace metrics {

// The text exposition format of `families`, appended to `out`: the bytes the library's
// TextSerializer writes, without its stream. The scrape of a few hundred processes is thousands
// of samples; through the stream, the serialising alone took longer than all the rest of it.
void write_text_exposition(std::string& out, const std::vector<prometheus::MetricFamily>& families);
// The same with the samples of families[i] in the order of the indices orders[i] (all of them).
void write_text_exposition(std::string& out, const std::vector<prometheus::MetricFamily>& families,
                           const std::vector<std::vector<std::size_t>>& orders);

} // namespace metrics
