#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config {

// Position in the text, both counted from 1.
struct YamlMark {
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class YamlNodeKind { Scalar, Sequence, Mapping };
enum class YamlScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
// The YAML 1.1 type a scalar resolved to; merge keys are recognised by the composer.
enum class YamlScalarType { Null, Bool, Int, Float, Timestamp, String, Binary };

struct YamlNode;
// Nodes are shared: an alias refers to the node of its anchor, it is not a copy.
using YamlNodePtr = std::shared_ptr<const YamlNode>;

// One node of a composed document: plain data only.
struct YamlNode {
    YamlNodeKind kind = YamlNodeKind::Scalar;
    YamlMark mark;
    // The explicit tag as written after resolving handles (for example "tag:yaml.org,2002:str"),
    // empty when none was given.
    std::string tag;

    // Scalars: the text after quoting and escapes are undone, its style and its resolved value.
    std::string text;
    YamlScalarStyle style = YamlScalarStyle::Plain;
    YamlScalarType type = YamlScalarType::String;
    bool bool_value = false;
    // Empty for an integer that does not fit 64 bits.
    std::optional<std::int64_t> int_value;
    double float_value = 0.0;

    // Sequences.
    std::vector<YamlNodePtr> items;
    // Mappings: merge keys applied, one entry per distinct key, in the order of first appearance.
    std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;

    // Levels below this node and the number of nodes it stands for with every alias expanded;
    // both bound what a document may build.
    std::size_t height = 0;
    std::size_t weight = 1;

    bool is_null() const { return kind == YamlNodeKind::Scalar && type == YamlScalarType::Null; }
    bool is_string() const { return kind == YamlNodeKind::Scalar && type == YamlScalarType::String; }
};

} // namespace config
