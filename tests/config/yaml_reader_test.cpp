/*
 * Feeds small YAML texts to read_yaml and checks the composed node tree or the exact error text.
 * The typing tests run each document holding a single scalar and compare its resolved type and
 * value, while the composer tests look at structure: key order, aliases, merge keys, marks and
 * limits. Successful documents are inspected through value_of and keys_of, and failing ones mostly
 * go through yaml_error_of, which turns the exception into a string. The tests share no mutable
 * state, so they can run in any order.
 */
#include "config/yaml_reader.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_errors.h"

using config::read_yaml;
using config::YamlNode;
using config::YamlNodeKind;
using config::YamlNodePtr;
using config::YamlScalarType;

namespace {

// The value stored under `key` in a composed mapping.
YamlNodePtr value_of(const YamlNode& mapping, const std::string& key)
{
    // Scans in file order and compares the key's text, not its type, so with both 80 and '80'
    // present the first one would be returned. The kind check skips keys that are themselves lists
    // or mappings.
    for (const auto& [k, v] : mapping.entries)
        if (k->kind == YamlNodeKind::Scalar && k->text == key)
            return v;
    // Tests dereference the result straight away, so they must ask for keys that the document
    // really holds.
    return nullptr;
}

// Keeps the order of entries, so comparing the result with a vector checks the order and the
// number of keys as well as their names.
std::vector<std::string> keys_of(const YamlNode& mapping)
{
    std::vector<std::string> keys;
    for (const auto& entry : mapping.entries)
        keys.push_back(entry.first->text);
    return keys;
}

// Turns a failed read into its message so that tests can compare strings. Only YAMLError is
// caught; another exception type escapes and fails the calling test.
std::string yaml_error_of(const std::string& text)
{
    try {
        read_yaml(text);
    } catch (const YAMLError& error) {
        return error.what();
    }
    // Returned when the text is accepted. It matches no expected message, so a document that
    // should have been rejected shows up as a plain string mismatch.
    return "(no error)";
}

// One row of the typing table. An empty optional means that the value is not checked, so a row for
// a string or a timestamp verifies the type alone.
struct TypingCase {
    std::string text; // one scalar as the whole document
    YamlScalarType type;
    // The defaults let a row stop after its last useful field. The fields are positional, so a
    // bool row writes {} twice to skip the integer and the float.
    std::optional<std::int64_t> int_value = std::nullopt;
    std::optional<double> float_value = std::nullopt;
    std::optional<bool> bool_value = std::nullopt;
};

// Rows with a colon are base 60: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and 1:30.5 is 90.5.
// A leading 0 means octal, so 017 is 15 while 08, which has no octal reading, stays a string.
// Neighbouring rows often sit on either side of a rule, such as 1.5e+3 (float) and 1.5e3 (string).
const std::vector<TypingCase> typing_cases = {
    // Booleans in three spellings; y and n stay strings.
    {"true", YamlScalarType::Bool, {}, {}, true},
    {"True", YamlScalarType::Bool, {}, {}, true},
    {"TRUE", YamlScalarType::Bool, {}, {}, true},
    {"false", YamlScalarType::Bool, {}, {}, false},
    {"False", YamlScalarType::Bool, {}, {}, false},
    {"yes", YamlScalarType::Bool, {}, {}, true},
    {"Yes", YamlScalarType::Bool, {}, {}, true},
    {"YES", YamlScalarType::Bool, {}, {}, true},
    {"no", YamlScalarType::Bool, {}, {}, false},
    {"NO", YamlScalarType::Bool, {}, {}, false},
    {"on", YamlScalarType::Bool, {}, {}, true},
    {"On", YamlScalarType::Bool, {}, {}, true},
    {"ON", YamlScalarType::Bool, {}, {}, true},
    {"off", YamlScalarType::Bool, {}, {}, false},
    {"Off", YamlScalarType::Bool, {}, {}, false},
    {"OFF", YamlScalarType::Bool, {}, {}, false},
    {"tRUE", YamlScalarType::String},
    {"y", YamlScalarType::String},
    {"n", YamlScalarType::String},
    {"Y", YamlScalarType::String},
    // Null.
    {"", YamlScalarType::Null},
    {"~", YamlScalarType::Null},
    {"null", YamlScalarType::Null},
    {"Null", YamlScalarType::Null},
    {"NULL", YamlScalarType::Null},
    {"nULL", YamlScalarType::String},
    // Integers in every base.
    {"0", YamlScalarType::Int, 0},
    {"42", YamlScalarType::Int, 42},
    {"-17", YamlScalarType::Int, -17},
    {"+5", YamlScalarType::Int, 5},
    {"0x1F", YamlScalarType::Int, 31},
    {"-0x1f", YamlScalarType::Int, -31},
    {"0b101", YamlScalarType::Int, 5},
    {"017", YamlScalarType::Int, 15},
    {"0_17", YamlScalarType::Int, 15},
    {"1_000", YamlScalarType::Int, 1000},
    {"0x_FF", YamlScalarType::Int, 255},
    {"1:30", YamlScalarType::Int, 90},
    {"-1:30", YamlScalarType::Int, -90},
    {"190:20:30", YamlScalarType::Int, 685230},
    {"9223372036854775807", YamlScalarType::Int, INT64_MAX},
    {"-9223372036854775808", YamlScalarType::Int, INT64_MIN},
    {"08", YamlScalarType::String},
    {"09:30", YamlScalarType::String},
    {"1:60", YamlScalarType::String},
    {"0x", YamlScalarType::String},
    {"0b", YamlScalarType::String},
    {"0b102", YamlScalarType::String},
    {"12abc", YamlScalarType::String},
    // Floats need a point; an exponent carries a sign.
    {"1.5", YamlScalarType::Float, {}, 1.5},
    {".5", YamlScalarType::Float, {}, 0.5},
    {"-.5", YamlScalarType::Float, {}, -0.5},
    {"1.", YamlScalarType::Float, {}, 1.0},
    {"2.0", YamlScalarType::Float, {}, 2.0},
    {"1.5e+3", YamlScalarType::Float, {}, 1500.0},
    {"6.8523015e+5", YamlScalarType::Float, {}, 685230.15},
    {"1_000.25", YamlScalarType::Float, {}, 1000.25},
    {"1:30.5", YamlScalarType::Float, {}, 90.5},
    {"1.0e+999", YamlScalarType::Float, {}, INFINITY},
    {".inf", YamlScalarType::Float, {}, INFINITY},
    {".Inf", YamlScalarType::Float, {}, INFINITY},
    {"+.INF", YamlScalarType::Float, {}, INFINITY},
    {"-.inf", YamlScalarType::Float, {}, -INFINITY},
    {"1.5e3", YamlScalarType::String},
    {"1e+3", YamlScalarType::String},
    {".", YamlScalarType::String},
    {"1.2.3", YamlScalarType::String},
    {".infinity", YamlScalarType::String},
    // Timestamps.
    {"2024-01-31", YamlScalarType::Timestamp},
    {"2001-12-14t21:59:43.10-05:00", YamlScalarType::Timestamp},
    {"2001-12-14 21:59:43.10 -5", YamlScalarType::Timestamp},
    {"2001-12-15T02:59:43.1Z", YamlScalarType::Timestamp},
    {"2001-12-15 2:59:43", YamlScalarType::Timestamp},
    {"2024-1-31", YamlScalarType::String},
    {"2024-01-31x", YamlScalarType::String},
    // Anything quoted, literal or folded is a string.
    {"\"80\"", YamlScalarType::String},
    {"'yes'", YamlScalarType::String},
    {"''", YamlScalarType::String},
    {"|\n  80\n", YamlScalarType::String},
    {">\n  on\n", YamlScalarType::String},
    {"F10", YamlScalarType::String},
    // An explicit standard tag decides the type.
    {"!!str 80", YamlScalarType::String},
    {"!!str", YamlScalarType::String},
    {"! 80", YamlScalarType::String},
    {"!!int \"42\"", YamlScalarType::Int, 42},
    {"!!float 1", YamlScalarType::Float, {}, 1.0},
    {"!!bool 'yes'", YamlScalarType::Bool, {}, {}, true},
    {"!!bool y", YamlScalarType::Bool, {}, {}, true},
    {"!!null ''", YamlScalarType::Null},
    {"!!timestamp 2024-01-31", YamlScalarType::Timestamp},
    {"!!binary aGVsbG8=", YamlScalarType::Binary},
    {"%TAG !e! tag:yaml.org,2002:\n---\n!e!int 7", YamlScalarType::Int, 7},
};

} // namespace

TEST(YamlTyping, PlainScalarsFollowYaml11AndTagsDecide)
{
    for (const auto& c : typing_cases) {
        // Adds the scalar to each failure message in this iteration; without it a failure would
        // not tell which row of the table broke.
        SCOPED_TRACE("scalar: " + c.text);
        const YamlNodePtr node = read_yaml(c.text);
        // ASSERT ends the whole test here, so the rows after a failing one are not run. The checks
        // below read scalar fields and make sense only for a scalar node.
        ASSERT_EQ(node->kind, YamlNodeKind::Scalar);
        EXPECT_EQ(node->type, c.type);
        if (c.int_value) {
            // The node's integer is itself optional, and reading an empty optional is undefined
            // behaviour, so its presence is asserted before the dereference.
            ASSERT_TRUE(node->int_value.has_value());
            EXPECT_EQ(*node->int_value, *c.int_value);
        }
        if (c.float_value) {
            // Compares within a few units in the last place, which leaves room for rounding when
            // decimal text such as 6.8523015e+5 becomes a double.
            EXPECT_DOUBLE_EQ(node->float_value, *c.float_value);
        }
        // Tests whether the row gives an expectation, not whether that expectation is true; rows
        // expecting false are therefore checked too.
        if (c.bool_value) {
            EXPECT_EQ(node->bool_value, *c.bool_value);
        }
    }
}

// NaN compares unequal even to itself, so these spellings cannot be rows of the typing table and
// need std::isnan.
TEST(YamlTyping, NanInThreeSpellings)
{
    for (const char* text : {".nan", ".NaN", ".NAN"}) {
        const YamlNodePtr node = read_yaml(text);
        EXPECT_EQ(node->type, YamlScalarType::Float) << text;
        EXPECT_TRUE(std::isnan(node->float_value)) << text;
    }
}

// The first two literals are one past INT64_MAX and one below INT64_MIN. Overflow neither throws
// nor turns the scalar into a string or float: the type stays Int and int_value is empty, so code
// using an Int node must test int_value first. In the base 60 literal the leading group alone is
// already out of range.
TEST(YamlTyping, IntegersBeyond64BitsAreIntegersWithoutValue)
{
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x1FFFFFFFFFFFFFFFF",
                             "0b11111111111111111111111111111111111111111111111111111111111111111",
                             "99999999999999999999:59:59"}) {
        const YamlNodePtr node = read_yaml(text);
        EXPECT_EQ(node->type, YamlScalarType::Int) << text;
        EXPECT_FALSE(node->int_value.has_value()) << text;
    }
}

TEST(YamlTyping, TagsThatDoNotFitTheValueOrAreNotStandardFail)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // The position is that of the tag, not of the value: in "a: !!int abc" the tag starts at
    // column 4 and abc at column 10. Messages are compared in full, so a change of wording in the
    // reader has to be repeated here.
    const std::vector<Case> cases = {
        {"a: !!int abc", "YAML error at line 1, column 4: 'abc' is not a valid !!int value"},
        {"a: !!bool maybe", "YAML error at line 1, column 4: 'maybe' is not a valid !!bool value"},
        {"a: 1\nb: !custom 5", "YAML error at line 2, column 4: unsupported tag !custom; only the standard YAML tags are allowed"},
        {"a: !custom {x: 1}", "YAML error at line 1, column 4: unsupported tag !custom; only the standard YAML tags are allowed"},
        {"- !!python/object:os.system x", "YAML error at line 1, column 3: unsupported tag !!python/object:os.system"},
        {"a: !!seq foo", "YAML error at line 1, column 4: tag !!seq cannot be used on a scalar"},
        {"a: !!str {x: 1}", "YAML error at line 1, column 4: tag !!str cannot be used on a mapping"},
        {"a: !!map [1]", "YAML error at line 1, column 4: tag !!map cannot be used on a list"},
        {"a: !!set [1]", "YAML error at line 1, column 4: tag !!set cannot be used on a list"},
        {"a: !!omap {x: 1}", "YAML error at line 1, column 4: tag !!omap cannot be used on a mapping"},
        {"a: !!value x", "YAML error at line 1, column 4: unsupported tag !!value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yaml_error_of(c.text), c.expected) << c.text;
}

TEST(YamlComposer, StandardCollectionTagsKeepThePlainStructure)
{
    // Set members become keys with null values, so {x, y} has two entries whose second parts are
    // null. The ordered map stays a list in which each pair is a mapping of its own, making
    // items[1] the mapping {y: 2}.
    const YamlNodePtr root = read_yaml("a: !!set {x, y}\nb: !!omap [x: 1, y: 2]\nc: !!seq [1]\nd: !!map {}\n");
    EXPECT_EQ(value_of(*root, "a")->kind, YamlNodeKind::Mapping);
    EXPECT_TRUE(value_of(*root, "a")->entries[1].second->is_null());
    EXPECT_EQ(value_of(*root, "b")->kind, YamlNodeKind::Sequence);
    EXPECT_EQ(value_of(*root, "b")->items[1]->kind, YamlNodeKind::Mapping);
}

TEST(YamlComposer, MappingsKeepFileOrderAndARepeatedKeyTakesItsLastValue)
{
    const YamlNodePtr root = read_yaml("b: 1\na: 2\nc: 3\nb: 4\n");
    // The repeated b keeps its first position but takes the later value: b, a, c with b equal to
    // 4, not a, c, b.
    EXPECT_EQ(keys_of(*root), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*value_of(*root, "b")->int_value, 4);
}

TEST(YamlComposer, KeysAreTheSameWhenTheirTypedValuesAre)
{
    // Both keys are the string "x"; quoting does not make a different key.
    const YamlNodePtr root = read_yaml("x: 1\n'x': 2\n");
    // Asserted rather than expected because the next line indexes entries[0], which must exist.
    ASSERT_EQ(root->entries.size(), 1u);
    EXPECT_EQ(*root->entries[0].second->int_value, 2);
    // "80" and 80 are different keys.
    EXPECT_EQ(read_yaml("80: a\n'80': b\n")->entries.size(), 2u);
}

TEST(YamlComposer, AliasesShareTheAnchoredNode)
{
    const YamlNodePtr root = read_yaml("a: &common {x: 1, y: [1, 2]}\nb: *common\nc: &s text\nd: *s\n");
    // Compares addresses, so two separate nodes with equal content would fail. Both keys lead to
    // one shared node, and a change made through either would be seen through the other.
    EXPECT_EQ(value_of(*root, "a").get(), value_of(*root, "b").get());
    EXPECT_EQ(value_of(*root, "d")->text, "text");
}

TEST(YamlComposer, AnchorRedefinedLaterIsUsedFromThere)
{
    // An alias binds to the latest anchor of that name before it: b gets 1 although x is anchored
    // again on the next line, and d gets 2.
    const YamlNodePtr root = read_yaml("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
    EXPECT_EQ(*value_of(*root, "b")->int_value, 1);
    EXPECT_EQ(*value_of(*root, "d")->int_value, 2);
}

TEST(YamlComposer, MergeKeysFollowYaml11)
{
    const YamlNodePtr root = read_yaml(R"(
one: &one {a: 1, b: 1, shared: one}
two: &two {b: 2, c: 2, shared: two}
single: {<<: *one, b: 9}
list: {<<: [*one, *two], c: 9}
before: {b: 9, <<: *one}
nested: {<<: {z: 0}}
quoted: {'<<': *one}
)");
    const auto single = value_of(*root, "single");
    // The merged keys take the place where << stood, and << itself does not remain as a key. The
    // mapping's own b overrides the value to 9 without moving from its merged position.
    EXPECT_EQ(keys_of(*single), (std::vector<std::string>{"a", "b", "shared"}));
    EXPECT_EQ(*value_of(*single, "b")->int_value, 9);

    // The merging mapping wins; among merged mappings the earlier one wins.
    const auto list = value_of(*root, "list");
    // The first source gives a, b and shared; the second adds just c, since its b and shared are
    // already taken. The mapping's own c then replaces the merged 2 with 9.
    EXPECT_EQ(keys_of(*list), (std::vector<std::string>{"a", "b", "shared", "c"}));
    EXPECT_EQ(*value_of(*list, "a")->int_value, 1);
    EXPECT_EQ(*value_of(*list, "b")->int_value, 1);
    EXPECT_EQ(value_of(*list, "shared")->text, "one");
    EXPECT_EQ(*value_of(*list, "c")->int_value, 9);

    const auto before = value_of(*root, "before");
    // With b written ahead of the merge, it keeps both its first position and its value 9, and the
    // merge only appends a and shared. An own key thus wins whether it stands before or after <<.
    EXPECT_EQ(keys_of(*before), (std::vector<std::string>{"b", "a", "shared"}));
    EXPECT_EQ(*value_of(*before, "b")->int_value, 9);

    EXPECT_EQ(keys_of(*value_of(*root, "nested")), (std::vector<std::string>{"z"}));
    // A quoted "<<" is an ordinary key.
    EXPECT_EQ(keys_of(*value_of(*root, "quoted")), (std::vector<std::string>{"<<"}));
}

TEST(YamlComposer, DocumentErrorsNameLineAndColumn)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // Merge errors point at the offending value: in the [*x, [1]] case column 14 is the inner
    // list, as *x is acceptable. Syntax errors have their own prefix and may add in parentheses
    // where the enclosing construct began. The row with a NUL byte passes its length of 5, because
    // a string built from the bare literal would end at the NUL.
    const std::vector<Case> cases = {
        {"a: 1\n---\nb: 2\n", "YAML error at line 2, column 1: a second document; the file must hold exactly one"},
        {"a: 1\n...\n--- b\n", "YAML error at line 3, column 1: a second document; the file must hold exactly one"},
        {"a: {<<: 5}", "YAML error at line 1, column 9: a merge key (<<) takes a mapping or a list of mappings"},
        {"x: &x {a: 1}\na: {<<: [*x, [1]]}",
         "YAML error at line 2, column 14: a merge key (<<) takes a mapping or a list of mappings"},
        {"a: *nowhere", "YAML error at line 1, column 4: alias *nowhere refers to no complete anchored node before it"},
        // An alias inside its own anchor would make a cycle.
        {"a: &loop [1, *loop]", "YAML error at line 1, column 14: alias *loop refers to no complete anchored node before it"},
        {"key: value: other\n",
         "YAML syntax error at line 1, column 11: mapping values are not allowed in this context"},
        {"a: [1, 2\nb: 3\n",
         "YAML syntax error at line 2, column 2: did not find expected ',' or ']' (while parsing a flow sequence at line 1, column 4)"},
        {"a: \"open\n", "YAML syntax error at line 2, column 1: found unexpected end of stream (while scanning a quoted scalar at line 1, column 4)"},
        {"a:\n\tb: 1\n", "YAML syntax error at line 2, column 1: found character that cannot start any token (while scanning for the next token at line 2, column 1)"},
        {"a: b\xff\n", "YAML error at line 1, column 5: invalid leading UTF-8 octet (#xFF)"},
        {std::string("a: \0\n", 5), "YAML error at line 1, column 4: control characters are not allowed (#x0)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yaml_error_of(c.text), c.expected) << c.text;
}

TEST(YamlComposer, EmptyStreamsAreNull)
{
    // Each text yields a real node of null type rather than a null pointer, so the result can be
    // dereferenced without a check. The closing "..." in the last text does not start a second
    // document.
    for (const char* text : {"", "# only a comment\n", "---\n", "--- ~\n...\n"}) {
        const YamlNodePtr node = read_yaml(text);
        EXPECT_TRUE(node->is_null()) << text;
    }
}

TEST(YamlComposer, AliasExpansionIsBounded)
{
    // Nine levels of ten aliases each would stand for 10^9 nodes.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level multiplies the size by ten: l0 holds 10 scalars, l1 stands for 100, l5 for
    // 1000000 and l6 for ten times that. The bound is therefore passed long before l9, although
    // the text itself is tiny.
    for (int i = 1; i < 10; ++i) {
        const std::string prev = "*l" + std::to_string(i - 1);
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j)
            text += (j ? ", " : "") + prev;
        text += "]\n";
    }
    // Searches for a fragment, which leaves the reported position and the rest of the message
    // open.
    const std::string error = yaml_error_of(text);
    EXPECT_NE(error.find("expands to more than 1000000 nodes"), std::string::npos) << error;

    // A few levels of aliases are fine.
    EXPECT_NO_THROW(read_yaml("a: &a [1, 2]\nb: &b [*a, *a]\nc: [*b, *b]\n"));
}

TEST(YamlComposer, MergedMappingsCountTowardsTheBound)
{
    // Merging 2000 entries into each of 1000 list items gives 2000000 entries from a short text.
    // No item is a plain alias, so this fails if the bound counts aliased nodes but ignores merged
    // ones.
    std::string text = "base: &base {";
    for (int i = 0; i < 2000; ++i)
        text += (i ? ", k" : "k") + std::to_string(i) + ": v";
    text += "}\nlist:\n";
    for (int i = 0; i < 1000; ++i)
        text += "- {<<: *base}\n";
    const std::string error = yaml_error_of(text);
    EXPECT_NE(error.find("expands to more than"), std::string::npos) << error;
}

TEST(YamlComposer, NestingIsBoundedAlsoThroughAliases)
{
    // Brackets are balanced, so depth is the sole reason for rejection: 2000 levels against a
    // limit of 512.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    EXPECT_NE(yaml_error_of(deep).find("nesting deeper than 512 levels"), std::string::npos);

    // 300 levels are fine on their own, but an alias placed 300 levels deep would make 600.
    const std::string half = std::string(300, '[') + std::string(300, ']');
    EXPECT_NO_THROW(read_yaml("a: &a " + half));
    // The alias brings the depth of its target with it: 300 brackets around *a plus the 300 inside
    // a make 600. Measuring just the written nesting would let this through.
    const std::string error = yaml_error_of("a: &a " + half + "\nb: " + std::string(300, '[') + "*a" + std::string(300, ']'));
    EXPECT_NE(error.find("nesting deeper than 512 levels"), std::string::npos) << error;
}

TEST(YamlComposer, MarksAreOneBased)
{
    const YamlNodePtr root = read_yaml("a: 1\nlist:\n  - x\n");
    const auto list = value_of(*root, "list");
    EXPECT_EQ(list->items[0]->mark.line, 3u);
    EXPECT_EQ(list->items[0]->mark.column, 5u);
}
