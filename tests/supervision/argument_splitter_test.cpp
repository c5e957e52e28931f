/*
 * Runs split_arguments over two tables, one pairing texts with the exact words expected and one
 * pairing malformed texts with a fragment of the expected error message, with the text in the
 * trace so that a failure names its row.
 */
#include <gtest/gtest.h>

#include "models/errors.h"
#include "supervision/argument_splitter.h"

namespace {

struct SplitCase {
    const char* text;
    std::vector<std::string> words;
};

TEST(ArgumentSplitter, SplitsByPosixQuoting)
{
    // Blank text gives no words, while a quoted nothing gives one empty word. Inside double quotes
    // the backslash disappears before a quote or another backslash but stays in \n and \$.
    const std::vector<SplitCase> cases{
        {R"(-a 'b c' d\e)", {"-a", "b c", "de"}},
        {" \t\r\n a \t\n b  ", {"a", "b"}},
        {"", {}},
        {"  ", {}},
        {"''", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"(pre'quoted'"double"post)", {"prequoteddoublepost"}},
        {R"('a \ "b" $HOME *')", {R"(a \ "b" $HOME *)"}},
        {R"("a \" \\ \n \$ 'x'")", {R"(a " \ \n \$ 'x')"}},
        {R"(\' \" \\ \  x\ y)", {"'", "\"", "\\", " ", "x y"}},
        {"a # not a comment", {"a", "#", "not", "a", "comment"}},
        {"'line\nbreak'", {"line\nbreak"}},
        {"caf\xC3\xA9 '\xE2\x82\xAC'", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(split_arguments(row.text), row.words);
    }
}

TEST(ArgumentSplitter, UnclosedQuoteOrTrailingBackslashIsAnError)
{
    const std::vector<std::pair<const char*, const char*>> cases{
        {"a 'b c", "unclosed single quote"},
        {R"(a "b c)", "unclosed double quote"},
        {R"("b \")", "unclosed double quote"},
        {R"(a b\)", "backslash at the end"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        try {
            split_arguments(text);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& error) {
            // A substring match leaves the rest of the message free to change.
            EXPECT_NE(std::string(error.what()).find(fault), std::string::npos) << error.what();
        }
    }
}

} // namespace
