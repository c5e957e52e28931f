#include "metrics/text_exposition.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "models/json_writer.h"

namespace metrics {

namespace {

// Whole numbers as integers, any other number in the shortest digits that read back as the same
// value (the JSON writer's), and the format's words for the values that are not numbers.
void write_value(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Inf" : "+Inf";
        return;
    }
    // Most samples are small whole numbers (counts, states). Below 1e16 every whole double is
    // written with all its digits and without the JSON writer's ".0".
    if (value == std::trunc(value) && std::fabs(value) < 1e16) {
        if (value == 0 && std::signbit(value)) {
            out += "-0";
            return;
        }
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value)).ptr;
        out.append(buffer, end);
        return;
    }
    // Only whole numbers reach 1e16, and from there the layout is in exponent form: never a ".0".
    append_float(out, value);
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

} // namespace

void write_family_header(std::string& out, const std::string& name, const std::string& help, MetricType type)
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
    out += type == MetricType::Counter ? " counter\n" : " gauge\n";
}

void write_sample_prefix(std::string& out, const std::string& name, const Labels& labels)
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
