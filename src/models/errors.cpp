#include "models/errors.h"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>

namespace {

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0xaddr]" -> "binary(demangled+0x1f) [0xaddr]"
std::string readable_frame(const char* symbol)
{
    std::string line(symbol);
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    return line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
}

} // namespace

Error::Error(const std::string& message) : std::runtime_error(message)
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // Skip this constructor's own frame.
    if (count > 1)
        _frames.assign(frames + 1, frames + count);
}

std::string Error::trace() const
{
    std::string text;
    if (_frames.empty())
        return text;
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(_frames.data(), static_cast<int>(_frames.size())), &std::free);
    if (!symbols)
        return text;
    for (std::size_t i = 0; i < _frames.size(); ++i) {
        if (!text.empty())
            text += '\n';
        text += "  at " + readable_frame(symbols.get()[i]);
    }
    return text;
}

std::string error_kind(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->kind();
    return demangle(typeid(error).name());
}

std::string error_trace(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->trace();
    return {};
}
