/*
 * Feeds byte chunks to an output channel as if they were reads from a child's pipe, and compares
 * the log messages that come out. The channel writes through a real spdlog logger into a sink that
 * keeps each payload as a string, so the exact text is checked, prefix included. Both the sink and
 * the channel's partial line carry over from one feed() to the next within a test, so a test
 * clears, flushes or resets them wherever old content would matter.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "supervision/output_channel.h"

namespace {

class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> messages;

protected:
    void sink_it_(const spdlog::details::log_msg& record) override
    {
        // The payload is only a view that is valid during this call, so its bytes are copied.
        messages.emplace_back(record.payload.data(), record.payload.size());
        EXPECT_EQ(record.level, spdlog::level::info);
    }
    void flush_() override {}
};

class OutputChannelTest : public ::testing::Test {
protected:
    std::vector<std::string> feed(const std::vector<std::string>& reads, bool end = true)
    {
        for (const auto& read : reads)
            _channel.log_data(read);
        if (end)
            _channel.flush();
        return _sink->messages;
    }

    std::shared_ptr<CollectingSink> _sink = std::make_shared<CollectingSink>();
    // Initialised from _sink, so it has to stay declared after it.
    OutputChannel _channel{"player", "stdout", std::make_shared<spdlog::logger>("test", _sink)};
};

struct ReadCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
};

TEST_F(OutputChannelTest, AssemblesLinesAcrossReads)
{
    const std::string replacement = "\xEF\xBF\xBD";
    // Literals such as "\x0B" "c" are split because a hex escape swallows every hex digit that
    // follows it. A broken sequence gives one replacement character as a whole: E2 82 before LF
    // becomes one, not two, and C3 before "(" becomes one while the "(" is kept.
    const std::vector<ReadCase> cases{
        {"split read", {"a\nb", "c\n"}, {"a", "bc"}},
        {"split two-byte character", {"caf\xC3", "\xA9!\n"}, {"caf\xC3\xA9!"}},
        {"split four-byte character", {"\xF0\x9F", "\x98", "\x80\n"}, {"\xF0\x9F\x98\x80"}},
        {"CR stays in the line", {"x\r\n"}, {"x\r"}},
        {"only LF splits", {"a\rb\x0B" "c\f\xC2\x85" "d\xE2\x80\xA8" "e\n"}, {"a\rb\x0B" "c\f\xC2\x85" "d\xE2\x80\xA8" "e"}},
        {"empty lines", {"a\n\n\nb\n"}, {"a", "", "", "b"}},
        {"final partial line", {"one\ntwo"}, {"one", "two"}},
        {"no output", {}, {}},
        {"invalid bytes", {"a\xFF" "b\xC3(\n"}, {"a" + replacement + "b" + replacement + "("}},
        // An incomplete sequence followed by LF: the LF must survive.
        {"incomplete sequence before LF", {"\xE2\x82", "\nX\n"}, {replacement, "X"}},
        {"incomplete sequence at the end", {"end\xE2\x82"}, {"end" + replacement}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        _sink->messages.clear();
        _channel.reset();
        std::vector<std::string> expected;
        for (const auto& line : row.lines)
            expected.push_back("(player/stdout): " + line);
        EXPECT_EQ(feed(row.reads), expected);
    }
}

TEST_F(OutputChannelTest, PartialLineWaitsForLineFeedOrEnd)
{
    EXPECT_TRUE(feed({"no line feed yet"}, false).empty());
    _channel.reset();
    EXPECT_TRUE(feed({}, true).empty()) << "reset forgets the partial line";
}

// A line longer than the cap is logged in pieces; the pieces do not depend on how the bytes
// were read, nothing is lost, and a character is never cut.
TEST_F(OutputChannelTest, LongLinesAreLoggedInPiecesAtTheCap)
{
    constexpr std::size_t CAP = OutputChannel::MAXIMUM_LINE_BYTES;
    std::string text = "a"; // shifts the two-byte characters so that the cap falls inside one
    while (text.size() < 3 * CAP + 1000)
        text += "\xC3\xA9";
    const std::string input = text + "\nnext\n";

    std::vector<std::vector<std::string>> results;
    // Reads of 7 bytes also split characters between reads: offset 7 starts a two-byte character,
    // offset 14 falls inside one.
    for (const std::size_t read_size : {input.size(), std::size_t{1000}, std::size_t{CAP}, std::size_t{7}}) {
        _sink->messages.clear();
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < input.size(); at += read_size)
            reads.push_back(input.substr(at, read_size));
        results.push_back(feed(reads));
    }
    for (const auto& messages : results)
        EXPECT_EQ(messages, results.front());

    const auto& pieces = results.front();
    ASSERT_EQ(pieces.size(), 5u);
    std::string joined;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string piece = pieces[i].substr(std::string("(player/stdout): ").size());
        EXPECT_LE(piece.size(), CAP);
        if (i < 3) {
            // A UTF-8 character has at most four bytes, so backing off to its start gives up at
            // most three bytes of the cap.
            EXPECT_GE(piece.size(), CAP - 3);
        }
        EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut";
        joined += piece;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(pieces[4], "(player/stdout): next");

    // Without any line feed the partial line stays bounded.
    _sink->messages.clear();
    // The last feed() ended with a flush, so counting starts from an empty partial line. One-byte
    // characters never force an early cut, so each piece is exactly CAP bytes.
    for (int i = 0; i < 1000; ++i) {
        _channel.log_data(std::string(1000, 'z'));
        ASSERT_LE(_channel.partial().size(), CAP);
    }
    EXPECT_EQ(_sink->messages.size(), 1000u * 1000u / CAP);
}

} // namespace
