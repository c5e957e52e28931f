#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remotes/http/http_message.h"

// Bodies made of log history lines, written in pieces of about PIECE_SIZE bytes (a longer line is
// one piece by itself), so that a reader of a large history holds the shared lines and one piece,
// never a second copy of the whole.
namespace log_streams {

inline constexpr std::size_t PIECE_SIZE = 64 * 1024;

using Lines = std::vector<std::shared_ptr<const std::string>>;

// A JSON array of the lines as strings, byte for byte what JsonWriter makes of them.
std::shared_ptr<BodyStream> json_array(Lines lines);
// Each line followed by a line feed, as the log file gets them.
std::shared_ptr<BodyStream> text_lines(Lines lines);

} // namespace log_streams
