#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// Base of the error kinds the program raises itself. The kind name is what the fatal-error guard
// and the remote interfaces show; the call stack is captured where the error is made.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    virtual const char* kind() const noexcept = 0;
    // The message with its length: what() ends at a NUL the message may hold.
    const std::string& message() const noexcept { return _message; }
    // The captured call stack, one frame per line, innermost first.
    std::string trace() const;

private:
    std::string _message;
    std::vector<void*> _frames;
};

#define WD_DECLARE_ERROR_KIND(Name)                                        \
    class Name : public Error {                                            \
    public:                                                                \
        using Error::Error;                                                \
        const char* kind() const noexcept override { return #Name; }      \
    }

WD_DECLARE_ERROR_KIND(RuntimeError);

// Kind name for any exception: ours report their own, others the demangled name of their type.
std::string error_kind(const std::exception& error);
// The whole message of any exception: ours with their length, others as what() gives it.
std::string error_message(const std::exception& error);
// Trace lines for any exception (empty when none was captured).
std::string error_trace(const std::exception& error);
