#pragma once

#include <string>

#include "metrics/metric_cells.h"

namespace metrics {

// The pieces of the text exposition format, appended to `out`: the HELP and TYPE lines of a
// family, the fixed start of a sample line ("name{labels} ") and its value with the line end.
// A whole number below 1e16 is written as an integer ("-0" for negative zero), any other value in
// the shortest digits that read back as the same double, laid out as format_float (json_writer.h)
// lays them out; "NaN", "+Inf" and "-Inf" for the values that are not numbers. No HELP line for an
// empty help text.
void write_family_header(std::string& out, const std::string& name, const std::string& help, MetricType type);
void write_sample_prefix(std::string& out, const std::string& name, const Labels& labels);
void write_sample_value(std::string& out, double value);

} // namespace metrics
