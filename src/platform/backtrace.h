#pragma once

#include <string>
#include <vector>

// Call stacks for error traces, one implementation per system; a library of its own below the
// models library, which every other library builds on.

namespace platform {

// The return addresses of the calling stack, without the `skip` innermost frames and this call.
std::vector<void*> capture_backtrace(int skip);
// One readable line per frame: module, function where known, address.
std::vector<std::string> describe_frames(const std::vector<void*>& frames);
// The readable form of a mangled name (a type's or a function's); the name itself when it is none.
std::string demangle(const char* name);

} // namespace platform
