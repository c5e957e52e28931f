#include "platform/backtrace.h"

#include <cstdlib>
#include <memory>

#include <execinfo.h>

namespace platform {

namespace {

// "binary(mangled+0x1f) [0xaddr]" -> "binary(demangled+0x1f) [0xaddr]"
std::string readable_frame(const char* symbol)
{
    std::string line(symbol);
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a known function looks like "binary(+0x1f)", where the plus directly follows
    // the bracket; such lines stay unchanged.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    return line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
}

} // namespace

std::vector<void*> capture_backtrace(int skip)
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // With skip 0 the result starts at the direct caller.
    const int first = skip + 1; // and this function's own frame
    if (count <= first)
        return {};
    return std::vector<void*>(frames + first, frames + count);
}

std::vector<std::string> describe_frames(const std::vector<void*>& frames)
{
    std::vector<std::string> lines;
    if (frames.empty())
        return lines;
    // The array and its strings are a single allocation, so freeing the array frees them all.
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    if (!symbols)
        return lines;
    for (std::size_t i = 0; i < frames.size(); ++i)
        lines.push_back(readable_frame(symbols.get()[i]));
    return lines;
}

} // namespace platform
