#pragma once

#include <string_view>

#include "config/yaml_node.h"

// YAML 1.1 resolution of scalars: the implicit types of plain scalars, and the check of a scalar
// against an explicit standard tag.
namespace config {

// Types a plain scalar without a tag: bool, null, int, float, timestamp, else string.
void resolve_plain_scalar(YamlNode& node);

// Types a scalar by the name of its standard tag ("str", "int", "bool", ...). Returns false when
// the text is no valid value of that type or the tag is not a scalar type.
bool resolve_tagged_scalar(YamlNode& node, std::string_view type_name);

} // namespace config
