// The `arguments` string of a process entry, split by shell rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "models/errors.h"
#include "supervision/argument_splitter.h"

namespace {

// A word in single quotes, each single quote as '\'' (close, escaped quote, reopen).
std::string single_quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A word with every character escaped by a backslash but the blanks, which a backslash cannot keep
// (a backslash and a newline would be a line continuation in a shell; here it is literal).
std::string backslashed(const std::string& word)
{
    if (word.empty())
        return "\"\"";
    std::string out;
    for (char c : word) {
        out += '\\';
        out += c;
    }
    return out;
}

std::string joined(const std::vector<std::string>& words, std::string (*quote)(const std::string&))
{
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty())
            out += " \t";
        out += quote(word);
    }
    return out;
}

std::string shown(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& word : words)
        out += "[" + word + "]";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    try {
        words = split_arguments(text);
    } catch (const RuntimeError& error) {
        FUZZ_REQUIRE(std::string_view(error.what()).size() > 0, "an empty message");
        return 0;
    }
    for (const std::string& word : words)
        FUZZ_REQUIRE(word.size() <= text.size(), shown(words));

    // Quoted back, each word splits back to itself: no word is lost, merged or changed.
    const std::string requoted = joined(words, single_quoted);
    FUZZ_REQUIRE(split_arguments(requoted) == words, "input: " + std::string(text) + "\nwords: " + shown(words) +
                                                         "\nre-quoted: " + requoted);
    const std::string escaped = joined(words, backslashed);
    FUZZ_REQUIRE(split_arguments(escaped) == words, "words: " + shown(words) + "\nescaped: " + escaped);
    return 0;
}
