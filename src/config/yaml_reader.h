#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "config/yaml_node.h"

namespace config {

// Deeper nesting of sequences and mappings is refused (counted through aliases too): the
// composed tree is freed recursively.
inline constexpr std::size_t YAML_MAX_NESTING = 512;
// A document that stands for more nodes once its aliases are expanded is refused, so that a few
// lines of nested aliases cannot make the configuration records take all memory.
inline constexpr std::size_t YAML_MAX_EXPANDED_NODES = 1'000'000;

// Told of a key written twice in one mapping (not one a merge key brought in), with the earlier
// and the later key node.
using YamlRepeatedKey = std::function<void(const YamlNode& earlier, const YamlNode& later)>;

// Composes the one document of `text` into plain data: mappings (merge keys applied, a repeated
// key keeps its last value and is told to `repeated`), sequences and typed scalars; aliases share
// their anchor's node.
// An empty stream gives a null scalar. Throws YAMLError naming line and column for a syntax
// error, a second document, a tag that is not a standard one, an undefined alias, a bad merge or a
// document beyond the limits above.
YamlNodePtr read_yaml(std::string_view text, const YamlRepeatedKey& repeated = {});

} // namespace config
