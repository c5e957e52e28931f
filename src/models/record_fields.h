#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>

// The one list of a record's fields, written next to the record:
//
//     template <>
//     struct FieldList<Record> {
//         static constexpr std::string_view name = "Record";
//         static constexpr std::tuple fields{field("a", &Record::a), ...};
//     };
//
// The list drives the record's JSON form, its log-line text form, the configuration keys it
// accepts, which of its values the API hides, and its API schema, all in list order, which is the
// declaration order. Every data
// member must stand in the list once; walking the list checks that at compile time.
template <class Record>
struct FieldList;

template <class Record>
concept ListedRecord = requires {
    FieldList<Record>::name;
    FieldList<Record>::fields;
};

// What of a field's value is a secret, not to be shown outside the program.
enum class Secrecy {
    None,
    Value,          // the value
    ValuesByKeyName // the values of a key-value map whose key names a secret
};

// `access` is a pointer to a data member, or a function of the record for a value written
// beside the members (derived, not stored).
template <class Access>
struct RecordField {
    std::string_view name;
    Access access;
    std::string_view description; // for the API schema; may be empty
    bool required;                // a configuration key that has to be given
    Secrecy secrecy = Secrecy::None;
};

template <class Record, class Member>
constexpr RecordField<Member Record::*> field(std::string_view name, Member Record::*member,
                                              std::string_view description = {})
{
    return {name, member, description, false};
}

template <class Record, class Member>
constexpr RecordField<Member Record::*> required_field(std::string_view name, Member Record::*member)
{
    return {name, member, {}, true};
}

template <class Record, class Member>
constexpr RecordField<Member Record::*> secret_field(std::string_view name, Member Record::*member,
                                                     Secrecy secrecy = Secrecy::Value)
{
    return {name, member, {}, false, secrecy};
}

template <class Function>
constexpr RecordField<Function> derived_field(std::string_view name, Function function,
                                              std::string_view description = {})
{
    return {name, function, description, false};
}

template <class Field>
inline constexpr bool is_stored_field = std::is_member_object_pointer_v<decltype(Field::access)>;

// The field's value in `record`: a reference to the member, or the derived value.
template <class Access, class Record>
decltype(auto) field_value(const RecordField<Access>& f, const Record& record)
{
    return std::invoke(f.access, record);
}

// The type of a field's value, without reference and const.
template <class Field, class Record>
using field_type = std::remove_cvref_t<decltype(field_value(std::declval<const Field&>(), std::declval<const Record&>()))>;

namespace record_fields_detail {

// Converts to any member type, to count the members aggregate initialisation takes.
struct AnyMember {
    template <class T>
    operator T() const;
};

template <class T, class... Given>
constexpr std::size_t member_count()
{
    if constexpr (requires { T{Given{}..., AnyMember{}}; })
        return member_count<T, Given..., AnyMember>();
    else
        return sizeof...(Given);
}

template <class Tuple>
constexpr std::size_t stored_count()
{
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + (is_stored_field<std::tuple_element_t<I, Tuple>> ? 1 : 0));
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

} // namespace record_fields_detail

// Whether the list names as many stored fields as the record has data members.
template <ListedRecord Record>
constexpr bool covers_every_member()
{
    using Fields = std::remove_cvref_t<decltype(FieldList<Record>::fields)>;
    return record_fields_detail::stored_count<Fields>() == record_fields_detail::member_count<Record>();
}

namespace record_fields_detail {

template <class A, class B>
constexpr bool same_member(const A& a, const B& b)
{
    if constexpr (std::is_same_v<decltype(a.access), decltype(b.access)> && is_stored_field<A>)
        return a.access == b.access;
    else
        return false;
}

} // namespace record_fields_detail

// Whether no two fields share a name or a member: with `covers_every_member`, a list that names
// one member twice and misses another is told apart.
template <ListedRecord Record>
constexpr bool fields_are_distinct()
{
    return std::apply(
        [](const auto&... all) {
            bool distinct = true;
            std::size_t i = 0;
            (
                [&](const auto& a) {
                    std::size_t j = 0;
                    (
                        [&](const auto& b) {
                            if (j++ > i)
                                distinct = distinct && a.name != b.name && !record_fields_detail::same_member(a, b);
                        }(all),
                        ...);
                    ++i;
                }(all),
                ...);
            return distinct;
        },
        FieldList<Record>::fields);
}

// Calls `visit(field)` for each field of the list, in order.
template <ListedRecord Record, class Visit>
constexpr void for_each_field(Visit&& visit)
{
    static_assert(covers_every_member<Record>(), "a data member of the record is missing from its field list");
    static_assert(fields_are_distinct<Record>(), "two fields of the list share a name or a member");
    std::apply([&](const auto&... f) { (visit(f), ...); }, FieldList<Record>::fields);
}
