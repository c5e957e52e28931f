// Both systems' compilers share the C++ ABI's demangler.
#include "platform/backtrace.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace platform {

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

} // namespace platform
