#pragma once

#include <string>

#include "metrics/metric_cells.h"

namespace metrics {

// The pieces of the text exposition format, appended to `out`: the HELP and TYPE lines of a
// family, the fixed start of a sample line ("name{labels} ") and its value with the line end.
// The bytes are those scrapers, dashboards and rules have always read: a value as printf's %.16g
// writes it, "Nan", "+Inf" and "-Inf" for the values that are not numbers, no HELP line for an
// empty help text.
void write_family_header(std::string& out, const std::string& name, const std::string& help, MetricType type);
void write_sample_prefix(std::string& out, const std::string& name, const Labels& labels);
void write_sample_value(std::string& out, double value);

} // namespace metrics
