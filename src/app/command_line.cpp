/*
 * Turns the argument words into a result that tells the caller to run, to show help or to report a
 * fault; it prints nothing itself. Words are taken from left to right, and the first help request
 * or fault ends the walk, so what comes after it is not examined. Long options are tried first,
 * then clusters of short ones, and whatever is left is refused.
 */
#include "app/command_line.h"

namespace {

std::string usage_line(std::string_view program)
{
    return "usage: " + std::string(program) + " [-h] [-v] [-c CONFIG]\n";
}

std::string help_text(std::string_view program)
{
    return usage_line(program) +
           "\n"
           "Keeps the configured programs running on an unattended computer.\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  -v, --debug           Enable debug messages\n"
           "  -c CONFIG, --config CONFIG\n"
           "                        Configuration file\n";
}

// Starts from a fresh result, so options read before the fault are dropped.
CommandLineResult invalid(std::string_view program, const std::string& fault)
{
    CommandLineResult result;
    result.outcome = CommandLineResult::Outcome::INVALID;
    result.text = usage_line(program) + std::string(program) + ": error: " + fault + "\n";
    return result;
}

// A lone - does not count as an option, so it can be given as the configuration path.
bool looks_like_option(const std::string& word)
{
    return word.size() > 1 && word[0] == '-';
}

} // namespace

CommandLineResult parse_command_line(std::string_view program_name, const std::vector<std::string>& arguments)
{
    CommandLineResult result;
    auto help = [&] {
        result.outcome = CommandLineResult::Outcome::HELP;
        result.text = help_text(program_name);
        return result;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help")
            return help();
        if (word == "--debug") {
            result.options.debug = true;
            continue;
        }
        // A switch takes no value: --debug=1 is refused with "argument --debug: ignored explicit
        // argument '1'".
        if (word.rfind("--debug=", 0) == 0 || word.rfind("--help=", 0) == 0)
            return invalid(program_name, "argument " + word.substr(0, word.find('=')) + ": ignored explicit argument '" +
                                             word.substr(word.find('=') + 1) + "'");
        if (word == "--config" || word.rfind("--config=", 0) == 0) {
            // --config has 8 characters, so a longer word has its = at index 8 and its value from
            // 9 on. A bare --config= sets an empty path, which differs from no path.
            if (word.size() > 8) {
                result.options.config = word.substr(9);
                continue;
            }
            // A path that starts with a dash has to be joined to the option, as in --config=-x,
            // because a separate word like that is taken for an option.
            if (i + 1 >= arguments.size() || looks_like_option(arguments[i + 1]))
                return invalid(program_name, "argument -c/--config: expected one argument");
            result.options.config = arguments[++i];
            continue;
        }
        // An empty word, a lone - and a bare -- do not match here and end up as unrecognized.
        if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
            // A cluster of short options; -c takes the rest of the word or the next word.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const char option = word[k];
                if (option == 'h')
                    return help();
                if (option == 'v') {
                    result.options.debug = true;
                    continue;
                }
                if (option == 'c') {
                    // The rest of the word is the value even if its letters are options: -vcfoo
                    // sets debug and the path foo, while -cv sets the path v and leaves debug
                    // alone.
                    if (k + 1 < word.size()) {
                        result.options.config = word.substr(k + 1);
                    } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
                        result.options.config = arguments[++i];
                    } else {
                        return invalid(program_name, "argument -c/--config: expected one argument");
                    }
                    // Ends the cluster, since the remaining letters were used up as the path.
                    break;
                }
                return invalid(program_name, "unrecognized arguments: " + word);
            }
            continue;
        }
        return invalid(program_name, "unrecognized arguments: " + word);
    }
    return result;
}
