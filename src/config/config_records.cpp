#include "config/config_records.h"

#include <array>
#include <cstddef>

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Other ASCII characters separate words, '_', '-' and '.' among them; bytes of non-ASCII letters
// belong to the word.
bool is_word_character(char c)
{
    return is_upper(c) || is_lower(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a word starts at `i` inside a run of word characters: "apiKey" at K, "DBPassword" at P,
// "S3Secret" at 3 and at S.
bool starts_word(std::string_view name, std::size_t i)
{
    const char before = name[i - 1];
    const char c = name[i];
    if (is_digit(before) != is_digit(c))
        return true;
    if (is_lower(before) && is_upper(c))
        return true;
    return is_upper(before) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1]);
}

bool is_secret_word(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> secret_words{
        "PASSWORD", "PASSWD", "PASS", "PWD", "SECRET", "TOKEN", "KEY", "APIKEY", "CREDENTIAL", "CREDENTIALS",
        "PRIVATE", "AUTH"};
    for (const std::string_view secret : secret_words) {
        if (secret.size() != word.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < word.size(); ++i)
            same = (is_lower(word[i]) ? static_cast<char>(word[i] - 'a' + 'A') : word[i]) == secret[i];
        if (same)
            return true;
    }
    return false;
}

} // namespace

bool is_secret_variable(std::string_view name)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool ends_here = i == name.size() || !is_word_character(name[i]) || (i > start && starts_word(name, i));
        if (!ends_here)
            continue;
        if (i > start && is_secret_word(name.substr(start, i - start)))
            return true;
        if (i == name.size())
            break;
        start = is_word_character(name[i]) ? i : i + 1;
    }
    return false;
}
