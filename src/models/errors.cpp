/*
 * Captures a call stack when an error is made and gives kind, message and trace for any standard
 * exception. Frames are kept as raw addresses and described only when trace is called.
 */
#include "models/errors.h"

#include <typeinfo>

#include "platform/backtrace.h"

Error::Error(const std::string& message) : std::runtime_error(message), _message(message)
{
    // Skip this constructor's own frame.
    _frames = platform::capture_backtrace(1);
}

std::string Error::trace() const
{
    std::string text;
    if (_frames.empty())
        return text;
    for (const std::string& frame : platform::describe_frames(_frames)) {
        // Newlines go between frames only, so the text has no trailing one.
        if (!text.empty())
            text += '\n';
        text += "  at " + frame;
    }
    return text;
}

std::string error_kind(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->kind();
    // typeid on a polymorphic reference names the thrown object's actual type, not std::exception.
    return platform::demangle(typeid(error).name());
}

std::string error_message(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->message();
    return error.what();
}

std::string error_trace(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->trace();
    return {};
}
