/*
 * Turns the byte stream of a child's output into log lines. log_data cuts at LF and keeps the
 * unfinished rest in _partial, which the next read continues, flush ends and reset drops. Each
 * line reaches the logger through _log_line and _log_piece, which reuses one message buffer.
 */
#include "supervision/output_channel.h"

#include "models/utf8.h"

namespace {

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `text` (longer than `limit`) so that no character is split.
std::size_t cut_position(std::string_view text, std::size_t limit)
{
    // Steps back over at most three continuation bytes, the most a UTF-8 character has. With a
    // limit of 65536 and a three-byte character starting at 65535, the cut is 65535; when no lead
    // byte turns up, it stays at the limit.
    std::size_t k = limit;
    while (k > limit - 3 && is_continuation(text[k]))
        --k;
    return static_cast<unsigned char>(text[k]) >= 0xC0 ? k : limit;
}

} // namespace

OutputChannel::OutputChannel(std::string_view process_name, std::string_view channel,
                             std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger))
{
    _message.append("(").append(process_name).append("/").append(channel).append("): ");
    _prefix_size = _message.size();
}

void OutputChannel::log_data(std::string_view bytes)
{
    while (!bytes.empty()) {
        const void* found = std::memchr(bytes.data(), '\n', bytes.size());
        if (!found) {
            _partial.append(bytes);
            _trim_partial();
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        // A line that lies whole within one read is logged straight from it, without a copy.
        if (_partial.empty()) {
            _log_line(bytes.substr(0, length));
        } else {
            _partial.append(bytes.substr(0, length));
            _log_line(_partial);
            _partial.clear();
        }
        bytes.remove_prefix(length + 1);
    }
}

void OutputChannel::flush()
{
    if (_partial.empty())
        return;
    _log_line(_partial);
    _partial.clear();
}

void OutputChannel::_log_line(std::string_view line)
{
    while (line.size() > MAXIMUM_LINE_BYTES) {
        const std::size_t cut = cut_position(line, MAXIMUM_LINE_BYTES);
        _log_piece(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    _log_piece(line);
}

void OutputChannel::_trim_partial()
{
    if (_partial.size() <= MAXIMUM_LINE_BYTES)
        return;
    // `rest` points into _partial, so the logged front is erased only after the loop. 70000 ASCII
    // bytes give one piece of 65536 and leave 4464.
    std::string_view rest = _partial;
    while (rest.size() > MAXIMUM_LINE_BYTES) {
        const std::size_t cut = cut_position(rest, MAXIMUM_LINE_BYTES);
        _log_piece(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    _partial.erase(0, _partial.size() - rest.size());
}

void OutputChannel::_log_piece(std::string_view piece)
{
    if (!_logger->should_log(spdlog::level::info))
        return;
    // Back to the prefix alone; the buffer keeps its capacity.
    _message.resize(_prefix_size);
    append_valid_utf8(_message, piece);
    _logger->log(spdlog::level::info, spdlog::string_view_t(_message.data(), _message.size()));
}
