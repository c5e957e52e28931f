/*
 * Turns shared log lines into a body that is produced piece by piece. The total length is worked
 * out up front; next() is then called until it returns false, and appends further lines to the
 * caller's buffer. The JSON and plain text forms differ only in separators and escaping.
 */
#include "remotes/http/log_streams.h"

#include <cstdint>

#include "models/json_writer.h"

namespace log_streams {
namespace {

class LineStream final : public BodyStream {
public:
    LineStream(Lines lines, bool json) : _lines(std::move(lines)), _json(json)
    {
        if (!_json) {
            for (const auto& line : _lines)
                _size += line->size() + 1;
            return;
        }
        // Two brackets and a comma between neighbours: for lines a and b that is 2 + 1, plus 3 for
        // each quoted string, 9 bytes for ["a","b"]. The sum is taken here because next() moves
        // the lines out.
        _size = 2 + (_lines.empty() ? 0 : _lines.size() - 1);
        for (const auto& line : _lines)
            _size += json_string_length(*line);
    }

    std::uint64_t size() const override { return _size; }

    bool next(std::string& out) override
    {
        // Without _done an empty JSON list, whose _next equals the size from the start, would give
        // [] again on each call.
        if (_done)
            return false;
        const std::size_t start = out.size();
        if (_json && _next == 0)
            out += '[';
        while (_next < _lines.size() && out.size() - start < PIECE_SIZE) {
            // Each line is let go once written: the history may drop it meanwhile.
            std::shared_ptr<const std::string> line = std::move(_lines[_next]);
            if (_json) {
                if (_next > 0)
                    out += ',';
                append_json_string(out, *line);
            } else {
                out += *line;
                out += '\n';
            }
            ++_next;
        }
        if (_next == _lines.size()) {
            if (_json)
                out += ']';
            _done = true;
        }
        return out.size() > start;
    }

private:
    Lines _lines;
    const bool _json;
    std::uint64_t _size = 0;
    std::size_t _next = 0;
    bool _done = false;
};

} // namespace

std::shared_ptr<BodyStream> json_array(Lines lines)
{
    return std::make_shared<LineStream>(std::move(lines), true);
}

std::shared_ptr<BodyStream> text_lines(Lines lines)
{
    return std::make_shared<LineStream>(std::move(lines), false);
}

} // namespace log_streams
