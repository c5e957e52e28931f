#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/enums.h"
#include "models/value_traits.h"
#include "models/json_writer.h"
#include "models/record_fields.h"
#include "models/timestamps.h"

// The text form of records written into log lines: "name=value" per field, separated by single
// blanks. Values: text quoted as below, numbers in decimal, floats as format_float, booleans
// True/False, absent values None, maps {'k': 'v'}, lists ['a', 'b'], enum members by name,
// records within records Name(a=1, b='x').

// Text in quotes: single quotes, or double quotes when the text holds a single quote and no
// double quote. Backslash and the chosen quote are escaped, tab, LF and CR as \t \n \r, other
// non-printable characters (controls, format characters, separators but the blank) as \xNN,
// \uNNNN or \UNNNNNNNN; everything else, non-ASCII included, as itself. Invalid UTF-8 shows as
// U+FFFD.
std::string quoted_text(std::string_view text);

// ['A', 'B'], [''] or [] for a list of texts; None when the list is absent.
std::string text_list(const std::vector<std::string>& items);
std::string text_list(const std::optional<std::vector<std::string>>& items);

// "2022-03-01 09:30:05.250000": date and time always to the microsecond.
std::string text_timestamp(LocalTimestamp v);


// The text form of one value.
template <class T>
std::string text_value(const T& v)
{
    using namespace value_traits;
    if constexpr (is_optional<T>::value) {
        return v ? text_value(*v) : std::string("None");
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (NamedEnum<T>) {
        return std::string(enum_name(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return format_float(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quoted_text(v);
    } else if constexpr (std::is_same_v<T, LocalTimestamp>) {
        return text_timestamp(v);
    } else if constexpr (is_pair_vector<T>::value) {
        std::string out = "{";
        for (const auto& [key, item] : v) {
            if (out.size() > 1)
                out += ", ";
            out += quoted_text(key);
            out += ": ";
            out += quoted_text(item);
        }
        return out + "}";
    } else if constexpr (ListedRecord<T>) {
        // A record inside a record: its name, then its fields separated like the items of a list.
        std::string out(FieldList<T>::name);
        out += '(';
        bool first = true;
        for_each_field<T>([&](const auto& f) {
            if (!first)
                out += ", ";
            first = false;
            out += f.name;
            out += '=';
            out += text_value(field_value(f, v));
        });
        return out + ")";
    } else {
        static_assert(is_vector<T>::value, "no text form for this type");
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += ", ";
            first = false;
            out += text_value(item);
        }
        return out + "]";
    }
}

// Builds the text form of a record field by field.
class TextForm {
public:
    template <class T>
    TextForm& field(std::string_view name, const T& value)
    {
        if (!_out.empty())
            _out += ' ';
        _out += name;
        _out += '=';
        _out += text_value(value);
        return *this;
    }

    const std::string& str() const { return _out; }
    std::string take() { return std::move(_out); }

private:
    std::string _out;
};

// The text form of a record with a field list: every field of the list, in its order.
template <ListedRecord Record>
std::string text_form(const Record& record)
{
    TextForm out;
    for_each_field<Record>([&](const auto& f) { out.field(f.name, field_value(f, record)); });
    return out.take();
}
