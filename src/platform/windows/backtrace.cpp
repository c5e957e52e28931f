/*
 * Takes a stack trace in two steps: the capture collects bare return addresses, and the
 * description later turns each one into a line of text.
 */
#include "platform/backtrace.h"

#include <cstdio>

#include <windows.h>

namespace platform {

std::vector<void*> capture_backtrace(int skip)
{
    // At most 64 frames are kept. The extra 1 leaves out this function's own frame.
    void* frames[64];
    const USHORT count = ::RtlCaptureStackBackTrace(DWORD(skip + 1), 64, frames, nullptr);
    return std::vector<void*>(frames, frames + count);
}

// Without debug symbols at run time a frame is its module and the offset into it.
std::vector<std::string> describe_frames(const std::vector<void*>& frames)
{
    std::vector<std::string> lines;
    for (void* frame : frames) {
        // When no module covers the address this stays null, so the line shows "?" and the whole
        // address as the offset.
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(frame), &module))
            ::GetModuleFileNameA(module, name, MAX_PATH);
        char line[MAX_PATH + 64];
        std::snprintf(line, sizeof line, "%s(+0x%llx) [%p]", name,
                      static_cast<unsigned long long>(static_cast<char*>(frame) - reinterpret_cast<char*>(module)),
                      frame);
        lines.push_back(line);
    }
    return lines;
}

} // namespace platform
