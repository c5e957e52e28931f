/*
 * Splits the text in one pass from left to right, adding to the current word until an unquoted
 * separator or the end closes it. Quotes and backslashes are dropped as they are read, and a fault
 * throws, so no partial list is returned.
 */
#include "supervision/argument_splitter.h"

#include "models/errors.h"

namespace {

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::vector<std::string> split_arguments(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false; // an empty pair of quotes still makes a word
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_separator(c)) {
            if (in_word)
                words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before reuse.
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        // Set before the quotes are read, which is how '' yields an empty word.
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= text.size())
                throw RuntimeError("backslash at the end of the arguments");
            word += text[i + 1];
            i += 2;
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                throw RuntimeError("unclosed single quote in the arguments");
            // Appends to the word in progress: a'b c'd gives the single word "ab cd".
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= text.size())
                    throw RuntimeError("unclosed double quote in the arguments");
                const char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Before other characters the backslash stays: "a\n" keeps all three characters.
                if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            ++i;
        }
    }
    // The last word has no separator after it to push it.
    if (in_word)
        words.push_back(std::move(word));
    return words;
}
