// The program's command line: the words are the input split at NUL bytes, the first one standing
// for the program name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "fuzz_support.h"

namespace {

using Outcome = CommandLineResult::Outcome;

std::string shown(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& word : words)
        out += "[" + word + "]";
    return out;
}

bool same(const CommandLineOptions& a, const CommandLineOptions& b)
{
    return a.debug == b.debug && a.config == b.config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    const std::string program = words.front();
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    const std::string usage = "usage: " + program + " [-h] [-v] [-c CONFIG]\n";

    const CommandLineResult result = parse_command_line(program, arguments);
    switch (result.outcome) {
    case Outcome::RUN: {
        FUZZ_REQUIRE(result.text.empty(), shown(arguments));
        // The options written in their long form read back as the same options.
        std::vector<std::string> canonical;
        if (result.options.debug)
            canonical.push_back("--debug");
        if (result.options.config)
            canonical.push_back("--config=" + *result.options.config);
        const CommandLineResult again = parse_command_line(program, canonical);
        FUZZ_REQUIRE(again.outcome == Outcome::RUN && same(again.options, result.options),
                     shown(arguments) + " against " + shown(canonical));
        // A later -v turns debugging on and changes nothing else.
        std::vector<std::string> louder = arguments;
        louder.push_back("-v");
        const CommandLineResult debug = parse_command_line(program, louder);
        FUZZ_REQUIRE(debug.outcome == Outcome::RUN && debug.options.debug &&
                         debug.options.config == result.options.config,
                     shown(louder));
        break;
    }
    case Outcome::HELP:
        FUZZ_REQUIRE(result.text.starts_with(usage) && result.text.ends_with("\n"), result.text);
        break;
    case Outcome::INVALID:
        FUZZ_REQUIRE(result.text.starts_with(usage + program + ": error: ") && result.text.ends_with("\n"),
                     result.text);
        break;
    }

    // Help asked for first wins over anything after it.
    std::vector<std::string> helped = arguments;
    helped.insert(helped.begin(), "--help");
    FUZZ_REQUIRE(parse_command_line(program, helped).outcome == Outcome::HELP, shown(helped));
    return 0;
}
