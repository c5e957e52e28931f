#include "metrics/text_exposition.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace metrics {

namespace {

// At 16 significant digits (printf's %.16g), and words for the values that are not numbers.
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
    char buffer[32];
    // Most samples are small whole numbers (counts, states): %.16g writes them as integers.
    if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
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
        out.append(value.substr(0, at));
        out += value[at] == '\n' ? "\\n" : value[at] == '\\' ? "\\\\" : "\\\"";
        value.remove_prefix(at + 1);
    }
    out.append(value);
}

void write_labels(std::string& out, const Labels& labels)
{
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
