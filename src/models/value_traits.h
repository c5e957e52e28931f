#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Kinds of record field values, for the writers that walk them (JSON and the log-line text form).
namespace value_traits {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// A string map that keeps its order (StringMap).
template <class T>
struct is_pair_vector : std::false_type {};
template <class A>
struct is_pair_vector<std::vector<std::pair<std::string, std::string>, A>> : std::true_type {};
} // namespace value_traits
