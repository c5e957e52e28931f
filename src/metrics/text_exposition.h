#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace metrics {

// The text exposition format of `families`, appended to `out`: the bytes the library's
// TextSerializer writes, without its stream. The scrape of a few hundred processes is thousands
// of samples; through the stream, the serialising alone took longer than all the rest of it.
void write_text_exposition(std::string& out, const std::vector<prometheus::MetricFamily>& families);

} // namespace metrics
