#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/enums.h"
#include "models/record_fields.h"
#include "models/value_traits.h"
#include "models/timestamps.h"

// The one compact JSON form of every record: an object of the fields of its list (record_fields.h),
// or what a record's own
//     void write_json(JsonWriter&, const Record&);
// writes, found by argument-dependent lookup; `to_json(record)` gives the text.
class JsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void value(bool v);
    void value(std::int64_t v);
    void value(int v) { value(static_cast<std::int64_t>(v)); }
    void value(double v);
    void value(std::string_view v);
    void value(const std::string& v) { value(std::string_view(v)); }
    void value(const char* v) { value(std::string_view(v)); }
    void value(UtcTimestamp v);
    void value(LocalTimestamp v);
    // Inserts an already valid JSON text as one value.
    void raw(std::string_view json);

    template <NamedEnum E>
    void value(E v)
    {
        value(enum_name(v));
    }

    template <class T>
    void field(std::string_view name, const T& v)
    {
        key(name);
        write(v);
    }

    // Any supported value: the overloads above, optionals, vectors, string-pair maps and records.
    template <class T>
    void write(const T& v);

    const std::string& str() const { return _out; }
    std::string take() { return std::move(_out); }

private:
    void before_value();

    std::string _out;
    // Per open container: whether it already holds a member, so the next one needs a comma.
    std::vector<bool> _has_member;
    bool _after_key = false;
};


template <class T>
void JsonWriter::write(const T& v)
{
    if constexpr (value_traits::is_optional<T>::value) {
        if (v)
            write(*v);
        else
            null();
    } else if constexpr (value_traits::is_pair_vector<T>::value) {
        begin_object();
        for (const auto& [k, item] : v) {
            key(k);
            value(item);
        }
        end_object();
    } else if constexpr (value_traits::is_vector<T>::value) {
        begin_array();
        for (const auto& item : v)
            write(item);
        end_array();
    } else if constexpr (requires { value(v); }) {
        value(v);
    } else if constexpr (ListedRecord<T>) {
        begin_object();
        for_each_field<T>([&](const auto& f) { field(f.name, field_value(f, v)); });
        end_object();
    } else {
        write_json(*this, v);
    }
}

template <class T>
std::string to_json(const T& record)
{
    JsonWriter out;
    out.write(record);
    return out.take();
}

// The string literal JsonWriter writes for `text`, quotes included: escapes, and U+FFFD for
// every invalid UTF-8 sequence.
void append_json_string(std::string& out, std::string_view text);
// Its length in bytes, without building it.
std::size_t json_string_length(std::string_view text);

// Shortest decimal that reads back as the same double, always with a point or an exponent;
// exponent form only below 1e-4 or from 1e16 in magnitude: 0.0, 30.85, 1e-05, 1e+16.
// NaN and the infinities give nan, inf and -inf; the JSON writer writes null for them.
std::string format_float(double v);
// The same appended to `out`, for writers that build one long text.
void append_float(std::string& out, double v);
// "2024-05-06T07:00:01.123456Z", without the fraction when the microseconds are zero.
std::string format_timestamp(UtcTimestamp v);
// The same without the zone letter.
std::string format_timestamp(LocalTimestamp v);
