/*
 * Turns YAML text into a tree of shared, typed nodes by driving libyaml's event parser. Composer
 * pulls one event at a time and keeps a stack of open collections; a finished node goes to the
 * collection on top of the stack, or becomes the root when none is open. Merge keys and repeated
 * keys are settled when a mapping closes, so a later alias or merge sees the final entries. Size
 * limits are checked while the tree grows, and every refusal leaves as a YAMLError.
 */
#include "config/yaml_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

#include "config/config_errors.h"
#include "config/yaml_typing.h"

namespace config {
namespace {

constexpr std::string_view STANDARD_TAG_PREFIX = "tag:yaml.org,2002:";

// "tag:yaml.org,2002:int" is shown as "!!int", the others as written.
std::string shown_tag(std::string_view tag)
{
    if (tag.starts_with(STANDARD_TAG_PREFIX))
        return "!!" + std::string(tag.substr(STANDARD_TAG_PREFIX.size()));
    return std::string(tag);
}

std::string at(const YamlMark& mark)
{
    return "line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

[[noreturn]] void fail(const YamlMark& mark, const std::string& problem)
{
    throw YAMLError("YAML error at " + at(mark) + ": " + problem);
}

// libyaml counts lines and columns from 0, the messages from 1.
YamlMark mark_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

// Line and column of a byte offset, the column counted in characters as the reader does.
YamlMark mark_of_offset(std::string_view text, std::size_t offset)
{
    YamlMark mark;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++mark.line;
            mark.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so only its first byte
            // counts.
            ++mark.column;
        }
    }
    return mark;
}

// libyaml gives a null pointer for an absent tag or anchor; it becomes an empty string, which the
// callers test for.
std::string text_of(const yaml_char_t* chars)
{
    return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
}

// Owns the libyaml parser, so that its buffers are released when an error is thrown midway. Not
// copyable, because two copies would free the same buffers.
class Parser {
public:
    explicit Parser(std::string_view text)
    {
        if (!yaml_parser_initialize(&_parser))
            throw YAMLError("YAML error: the reader cannot be set up (out of memory)");
        // libyaml keeps the pointer and does not copy the input, so the text must outlive this
        // object.
        yaml_parser_set_input_string(&_parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // The encoding is left to the reader: UTF-8, or UTF-16 announced by a byte-order mark; a
        // UTF-8 byte-order mark (as some Windows editors write) is skipped only this way.
    }
    ~Parser() { yaml_parser_delete(&_parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    yaml_parser_t* get() { return &_parser; }

private:
    yaml_parser_t _parser{};
};

// Owns one event and the strings inside it. It starts zeroed, which libyaml treats as no event, so
// deleting it is harmless even when parsing failed before filling it.
class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&_event); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    yaml_event_t* get() { return &_event; }
    const yaml_event_t& operator*() const { return _event; }

private:
    yaml_event_t _event{};
};

[[noreturn]] void fail_parse(const yaml_parser_t& parser, std::string_view text)
{
    if (parser.error == YAML_MEMORY_ERROR)
        throw YAMLError("YAML error: out of memory while reading");
    std::string problem = parser.problem ? parser.problem : "unknown problem";
    // A reader error concerns the raw bytes, before any token exists; libyaml reports it as a byte
    // offset instead of a mark, so the position is counted from the text.
    if (parser.error == YAML_READER_ERROR) {
        // -1 means that there is no offending value to show.
        if (parser.problem_value != -1) {
            char value[16];
            // At most 13 characters and the terminator: 4 before the digits, 8 hex digits and the
            // bracket.
            std::snprintf(value, sizeof value, " (#x%X)", static_cast<unsigned>(parser.problem_value));
            problem += value;
        }
        fail(mark_of_offset(text, parser.problem_offset), problem);
    }
    if (parser.context)
        problem += std::string(" (") + parser.context + " at " + at(mark_of(parser.context_mark)) + ")";
    throw YAMLError("YAML syntax error at " + at(mark_of(parser.problem_mark)) + ": " + problem);
}

// Identity of a mapping key: keys are the same when their resolved type and value are.
std::string key_identity(const YamlNode& key)
{
    // Collections are compared by address: an alias used as a key equals its anchor's node, while
    // two lists written out alike stay different keys.
    if (key.kind != YamlNodeKind::Scalar)
        return "node:" + std::to_string(reinterpret_cast<std::uintptr_t>(&key));
    switch (key.type) {
    case YamlScalarType::Null:
        return "null";
    case YamlScalarType::Bool:
        return key.bool_value ? "bool:true" : "bool:false";
    case YamlScalarType::Int:
        // The type prefix keeps the integer 1 apart from the string "1". An integer beyond 64 bits
        // has no value to compare, so its text stands in, and two spellings of the same number
        // remain distinct.
        return key.int_value ? "int:" + std::to_string(*key.int_value) : "bigint:" + key.text;
    case YamlScalarType::Float: {
        // NaN is the one value unequal to itself; all NaN keys count as the same.
        if (key.float_value != key.float_value)
            return "float:nan";
        char buffer[64];
        // Hexadecimal output is exact, so close but different doubles do not collide. Negative
        // zero is turned into zero first, because the two compare equal but print differently.
        std::snprintf(buffer, sizeof buffer, "%a", key.float_value == 0.0 ? 0.0 : key.float_value);
        return std::string("float:") + buffer;
    }
    case YamlScalarType::Timestamp:
        return "timestamp:" + key.text;
    case YamlScalarType::String:
        return "str:" + key.text;
    case YamlScalarType::Binary:
        return "binary:" + key.text;
    }
    return "str:" + key.text;
}

bool is_merge_key(const YamlNode& key)
{
    if (key.kind != YamlNodeKind::Scalar)
        return false;
    // Quoting matters: a plain << merges, whereas "<<" in quotes is an ordinary string key.
    if (key.tag.empty())
        return key.style == YamlScalarStyle::Plain && key.text == "<<";
    return key.tag == std::string(STANDARD_TAG_PREFIX) + "merge";
}

using Entries = std::vector<std::pair<YamlNodePtr, YamlNodePtr>>;

// Builds the entries of a mapping from its key/value pairs as written. A merge key ("<<") adds the
// entries of its mapping, or of each mapping of its list, that the mapping does not have itself;
// among merged mappings the earlier wins. A key given twice keeps its first place in the order and
// takes its last value, without an error; `repeated` is told of it.
Entries flatten(const Entries& written, const YamlRepeatedKey& repeated)
{
    Entries entries;
    // Place in `entries` of each key, merged or own. Kept apart from `own`, so that overriding a
    // merged key is not reported as a repetition.
    std::unordered_map<std::string, std::size_t> index;
    // The keys the mapping wrote itself, by identity: the latest of each.
    std::unordered_map<std::string, const YamlNode*> own;
    for (const auto& [key, value] : written) {
        if (is_merge_key(*key)) {
            std::vector<const YamlNode*> sources;
            if (value->kind == YamlNodeKind::Mapping) {
                sources.push_back(value.get());
            } else if (value->kind == YamlNodeKind::Sequence) {
                for (const auto& item : value->items) {
                    if (item->kind != YamlNodeKind::Mapping)
                        fail(item->mark, "a merge key (<<) takes a mapping or a list of mappings");
                    sources.push_back(item.get());
                }
            } else {
                fail(value->mark, "a merge key (<<) takes a mapping or a list of mappings");
            }
            // The sources are complete mappings, already flattened, so one level is enough even
            // for chained merges. For {b: 3, <<: {a: 1, b: 2}} only a is added, which gives b: 3,
            // a: 1.
            for (const YamlNode* source : sources)
                for (const auto& entry : source->entries)
                    if (index.try_emplace(key_identity(*entry.first), entries.size()).second)
                        entries.push_back(entry);
            // Skips the bookkeeping below, so several merge keys in one mapping are not told as
            // repeated.
            continue;
        }
        const std::string identity = key_identity(*key);
        const auto [earlier, first] = own.try_emplace(identity, key.get());
        if (!first) {
            if (repeated)
                repeated(*earlier->second, *key);
            // A third occurrence is thus reported against the second, not the first.
            earlier->second = key.get();
        }
        const auto [it, inserted] = index.try_emplace(identity, entries.size());
        if (inserted)
            entries.emplace_back(key, value);
        else
            // The mapping's own later value wins over an earlier one and over a merged one; the key
            // keeps its first place in the order.
            entries[it->second].second = value;
    }
    return entries;
}

// Builds the tree for a single document; an instance serves one compose() call, since the stack,
// anchors and root are not reset.
class Composer {
public:
    Composer(std::string_view text, const YamlRepeatedKey& repeated) : _text(text), _repeated(repeated) {}

    YamlNodePtr compose()
    {
        Parser parser(_text);
        for (;;) {
            // A fresh event for each turn, so its strings are freed after handling; nodes must
            // copy what they keep.
            Event event;
            if (!yaml_parser_parse(parser.get(), event.get()))
                fail_parse(*parser.get(), _text);
            if ((*event).type == YAML_STREAM_END_EVENT)
                break;
            handle(*event);
        }
        // Only a stream without any document gets here without a root; an empty document still
        // yields an empty scalar event.
        if (!_root) {
            auto null_node = std::make_shared<YamlNode>();
            null_node->type = YamlScalarType::Null;
            return null_node;
        }
        return _root;
    }

private:
    // A collection still open: its node, its anchor, and for a mapping the pairs as written plus
    // the key waiting for its value.
    struct Frame {
        std::shared_ptr<YamlNode> node;
        std::string anchor;
        Entries written;
        YamlNodePtr pending_key;
    };

    void handle(const yaml_event_t& event)
    {
        const YamlMark mark = mark_of(event.start_mark);
        switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
            if (_document_seen)
                fail(mark, "a second document; the file must hold exactly one");
            _document_seen = true;
            break;
        case YAML_ALIAS_EVENT: {
            const std::string name = text_of(event.data.alias.anchor);
            // When an anchor name is defined again, the alias gets the latest completed node;
            // earlier aliases keep theirs.
            const auto it = _anchors.find(name);
            // Anchors are known only once their node is complete, so an alias cannot form a cycle.
            if (it == _anchors.end())
                fail(mark, "alias *" + name + " refers to no complete anchored node before it");
            add(it->second);
            break;
        }
        case YAML_SCALAR_EVENT:
            scalar(event, mark);
            break;
        case YAML_SEQUENCE_START_EVENT:
            start_collection(YamlNodeKind::Sequence, text_of(event.data.sequence_start.tag),
                             text_of(event.data.sequence_start.anchor), mark);
            break;
        case YAML_MAPPING_START_EVENT:
            start_collection(YamlNodeKind::Mapping, text_of(event.data.mapping_start.tag),
                             text_of(event.data.mapping_start.anchor), mark);
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            end_collection();
            break;
        // Stream start and document end carry nothing to build.
        default:
            break;
        }
    }

    void scalar(const yaml_event_t& event, const YamlMark& mark)
    {
        const auto& data = event.data.scalar;
        auto node = std::make_shared<YamlNode>();
        node->kind = YamlNodeKind::Scalar;
        node->mark = mark;
        // Copied by length, because an escape in double quotes may put a zero byte into the value.
        node->text.assign(reinterpret_cast<const char*>(data.value), data.length);
        switch (data.style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            node->style = YamlScalarStyle::SingleQuoted;
            break;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            node->style = YamlScalarStyle::DoubleQuoted;
            break;
        case YAML_LITERAL_SCALAR_STYLE:
            node->style = YamlScalarStyle::Literal;
            break;
        case YAML_FOLDED_SCALAR_STYLE:
            node->style = YamlScalarStyle::Folded;
            break;
        default:
            node->style = YamlScalarStyle::Plain;
            break;
        }
        node->tag = text_of(data.tag);
        // Without a tag only plain style is typed: 12 may become an integer, "12" stays a string.
        if (node->tag.empty()) {
            if (node->style == YamlScalarStyle::Plain)
                resolve_plain_scalar(*node);
            else
                node->type = YamlScalarType::String;
        } else if (node->tag == "!") {
            // The non-specific tag: not typed implicitly.
            node->type = YamlScalarType::String;
        } else if (node->tag.starts_with(STANDARD_TAG_PREFIX)) {
            const std::string_view type_name = std::string_view(node->tag).substr(STANDARD_TAG_PREFIX.size());
            // Checked first, so that a collection tag gets its own message instead of
            // "unsupported".
            static constexpr std::string_view collection_types[] = {"seq", "map", "omap", "pairs", "set"};
            for (auto name : collection_types)
                if (type_name == name)
                    fail(mark, "tag " + shown_tag(node->tag) + " cannot be used on a scalar");
            if (!resolve_tagged_scalar(*node, type_name)) {
                // Tells a known type with unfitting text, such as !!int on abc, from a tag that is
                // not supported.
                static constexpr std::string_view scalar_types[] = {"null", "bool", "int", "float", "timestamp"};
                for (auto name : scalar_types)
                    if (type_name == name)
                        fail(mark, "'" + node->text + "' is not a valid " + shown_tag(node->tag) + " value");
                fail(mark, "unsupported tag " + shown_tag(node->tag));
            }
        } else {
            fail(mark, "unsupported tag " + shown_tag(node->tag) + "; only the standard YAML tags are allowed");
        }
        const std::string anchor = text_of(data.anchor);
        if (!anchor.empty())
            _anchors[anchor] = node;
        add(node);
    }

    void start_collection(YamlNodeKind kind, const std::string& tag, const std::string& anchor, const YamlMark& mark)
    {
        if (!tag.empty() && tag != "!") {
            const bool sequence = kind == YamlNodeKind::Sequence;
            // A tag outside the standard prefix leaves the name empty, which matches neither list
            // below.
            const std::string_view type_name =
                tag.starts_with(STANDARD_TAG_PREFIX) ? std::string_view(tag).substr(STANDARD_TAG_PREFIX.size()) : "";
            // The standard collection types keep their plain structure: an ordered map or pairs are
            // lists of one-entry mappings, a set is a mapping with null values.
            const bool ok = sequence ? (type_name == "seq" || type_name == "omap" || type_name == "pairs")
                                     : (type_name == "map" || type_name == "set");
            if (!ok) {
                if (tag.starts_with(STANDARD_TAG_PREFIX))
                    fail(mark, "tag " + shown_tag(tag) + " cannot be used on a " + (sequence ? "list" : "mapping"));
                fail(mark, "unsupported tag " + shown_tag(tag) + "; only the standard YAML tags are allowed");
            }
        }
        // Refused on opening, before the node is built: with 512 collections open, one more fails.
        if (_stack.size() >= YAML_MAX_NESTING)
            fail(mark, "nesting deeper than " + std::to_string(YAML_MAX_NESTING) + " levels");
        auto node = std::make_shared<YamlNode>();
        node->kind = kind;
        node->mark = mark;
        node->tag = tag;
        _stack.push_back(Frame{std::move(node), anchor, {}, {}});
    }

    void end_collection()
    {
        // Taken off the stack first, so that add() below attaches the node to its parent and not
        // to itself.
        Frame frame = std::move(_stack.back());
        _stack.pop_back();
        YamlNode& node = *frame.node;
        if (node.kind == YamlNodeKind::Mapping) {
            // Recounts from the flattened entries, as add() counted the merge key and its source
            // too. For {<<: {a: 1}, b: 2} the weight drops from 7 to 5 and the height from 2 to 1.
            node.entries = flatten(frame.written, _repeated);
            // Merged entries count as written out.
            node.height = 0;
            node.weight = 1;
            for (const auto& [key, value] : node.entries) {
                node.height = std::max({node.height, key->height + 1, value->height + 1});
                node.weight += key->weight + value->weight;
            }
        }
        check_limits(node);
        if (!frame.anchor.empty())
            _anchors[frame.anchor] = frame.node;
        add(frame.node);
    }

    // Receives each finished node: scalar, alias target or closed collection. Height and weight
    // are read before the pointer is moved away.
    void add(YamlNodePtr node)
    {
        if (_stack.empty()) {
            _root = std::move(node);
            return;
        }
        Frame& frame = _stack.back();
        // Kept up to date while the collection grows, so a list of many aliases fails early.
        frame.node->height = std::max(frame.node->height, node->height + 1);
        frame.node->weight += node->weight;
        check_limits(*frame.node);
        if (frame.node->kind == YamlNodeKind::Sequence) {
            frame.node->items.push_back(std::move(node));
        } else if (!frame.pending_key) {
            // In a mapping nodes arrive alternately as key and value; an empty pending_key means
            // that this one is a key.
            frame.pending_key = std::move(node);
        } else {
            frame.written.emplace_back(std::move(frame.pending_key), std::move(node));
            frame.pending_key.reset();
        }
    }

    // Reaching a limit exactly is allowed. The stack check alone misses aliases: a node of height
    // 300 aliased inside 300 nested lists would reach 600 with only 300 open.
    static void check_limits(const YamlNode& node)
    {
        if (node.height > YAML_MAX_NESTING)
            fail(node.mark, "nesting deeper than " + std::to_string(YAML_MAX_NESTING) +
                                " levels (aliases included)");
        // Example: a list of ten scalars weighs 11, a list of ten aliases to it 111, and so on;
        // the sixth such level would weigh 1,111,111 and is refused. Since every child has passed
        // this check, the sum cannot overflow.
        if (node.weight > YAML_MAX_EXPANDED_NODES)
            fail(node.mark, "the document expands to more than " + std::to_string(YAML_MAX_EXPANDED_NODES) +
                                " nodes through its aliases");
    }

    std::string_view _text;
    // Held by reference, like the viewed text; both must outlive the composer, which read_yaml
    // ensures by using it within one expression.
    const YamlRepeatedKey& _repeated;
    std::vector<Frame> _stack;
    std::unordered_map<std::string, YamlNodePtr> _anchors;
    YamlNodePtr _root;
    bool _document_seen = false;
};

} // namespace

YamlNodePtr read_yaml(std::string_view text, const YamlRepeatedKey& repeated)
{
    return Composer(text, repeated).compose();
}

} // namespace config
