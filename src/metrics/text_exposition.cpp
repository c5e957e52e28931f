/*
 * Writes metric families in the Prometheus text format by appending to a string the caller owns.
 * Whole families pass through write_family, which writes counters, gauges and untyped metrics here
 * and leaves other types to the library's serializer. Declared families use the smaller pieces
 * instead: a header, a line start prepared once per sample, and the value on each scrape. Both
 * ways share the same label and value writers, so their lines look alike.
 */
#include "metrics/text_exposition.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>

#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// As the library writes a value: its stream at 16 significant digits (printf's %.16g), and
// its own words for the values that are not numbers.
void write_value(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "Nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Inf" : "+Inf";
        return;
    }
    // Large enough for the longest result: sign, point, 16 digits and an exponent such as e-308
    // make 23 characters.
    char buffer[32];
    // Most samples are small whole numbers (counts, states): %.16g writes them as integers.
    if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
        // Below 1e15 the cast is exact and fits, so 42.0 becomes 42. Negative zero is kept out of
        // this branch because the cast would lose its sign; the general form below writes it as
        // -0.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value)).ptr;
        out.append(buffer, end);
        return;
    }
    // The same digits as printf's %.16g, without its arbitrary-precision arithmetic.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16).ptr;
    out.append(buffer, end);
}

void write_label_value(std::string& out, std::string_view value)
{
    // Most values need no escape: appended whole.
    for (std::size_t at; (at = value.find_first_of("\n\\\"")) != std::string_view::npos;) {
        // Copies the text up to the special character, then its escape, and goes on behind it: a"b
        // is written as a, \" and, after the loop, b.
        out.append(value.substr(0, at));
        out += value[at] == '\n' ? "\\n" : value[at] == '\\' ? "\\\\" : "\\\"";
        value.remove_prefix(at + 1);
    }
    out.append(value);
}

// The library's labels or its client metric's: pairs of name and value, in order.
template <typename Labels>
void write_labels(std::string& out, const Labels& labels)
{
    // Without labels not even the braces are written, so the line is the name, a space and the
    // value.
    if (labels.empty())
        return;
    out += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first)
            out += ',';
        first = false;
        out += name;
        out += "=\"";
        write_label_value(out, value);
        out += '"';
    }
    out += '}';
}

void write_sample(std::string& out, const MetricFamily& family, const ClientMetric& metric, double value)
{
    out += family.name;
    write_labels(out, metric.label);
    out += ' ';
    write_value(out, value);
    // A timestamp of 0 counts as not set and leaves the line without one.
    if (metric.timestamp_ms != 0) {
        out += ' ';
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, metric.timestamp_ms).ptr;
        out.append(buffer, end);
    }
    out += '\n';
}

// Null means that the type is not written as one plain value per sample, and tells write_family to
// use the library.
const char* type_name(MetricType type)
{
    switch (type) {
    case MetricType::Counter:
        return "counter";
    case MetricType::Gauge:
        return "gauge";
    case MetricType::Untyped:
        return "untyped";
    default:
        return nullptr;
    }
}

void write_header(std::string& out, const std::string& name, const std::string& help, const char* type)
{
    if (!help.empty()) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += '\n';
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void write_family(std::string& out, const MetricFamily& family, const std::vector<std::size_t>* order)
{
    const char* type = type_name(family.type);
    if (!type) {
        // Summaries and histograms: none of the program's own, so the library writes them.
        MetricFamily ordered = family;
        if (order) {
            // The serializer writes samples in the order it finds them, so the copy is refilled in
            // the wanted order first.
            ordered.metric.clear();
            for (const std::size_t index : *order)
                ordered.metric.push_back(family.metric[index]);
        }
        std::ostringstream text;
        prometheus::TextSerializer().Serialize(text, {ordered});
        out += text.str();
        return;
    }
    write_header(out, family.name, family.help, type);
    const auto write = [&](const ClientMetric& metric) {
        const double value = family.type == MetricType::Counter ? metric.counter.value
                             : family.type == MetricType::Gauge ? metric.gauge.value
                                                                : metric.untyped.value;
        write_sample(out, family, metric, value);
    };
    if (order)
        for (const std::size_t index : *order)
            write(family.metric[index]);
    else
        for (const ClientMetric& metric : family.metric)
            write(metric);
}

} // namespace

void write_text_exposition(std::string& out, const std::vector<MetricFamily>& families)
{
    for (const MetricFamily& family : families)
        write_family(out, family, nullptr);
}

// Needs one order per family, at the same index, and each order may hold only valid sample indices
// of its family. Samples an order leaves out are not written.
void write_text_exposition(std::string& out, const std::vector<MetricFamily>& families,
                           const std::vector<std::vector<std::size_t>>& orders)
{
    for (std::size_t i = 0; i < families.size(); ++i)
        write_family(out, families[i], &orders[i]);
}

void write_family_header(std::string& out, const std::string& name, const std::string& help, MetricType type)
{
    const char* text = type_name(type);
    // The header needs some type word, so a type without one here is announced as untyped.
    write_header(out, name, help, text ? text : "untyped");
}

// Ends with the space, so that write_sample_value only has to add the number and the line break:
// the prefix up{host="a"} with its space, then 1, make a full line.
void write_sample_prefix(std::string& out, const std::string& name, const prometheus::Labels& labels)
{
    out += name;
    write_labels(out, labels);
    out += ' ';
}

void write_sample_value(std::string& out, double value)
{
    write_value(out, value);
    out += '\n';
}

} // namespace metrics
