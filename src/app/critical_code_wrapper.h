#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <QString>

// Nobody may be at an unattended machine: the box ends the program by itself after this long.
inline constexpr std::chrono::seconds FATAL_ERROR_BOX_TIMEOUT{60};

// "Watchdog error\n\n<kind> : <message>"
QString fatal_error_text(const std::string& kind, const std::string& message);

// Logs the error, tells the user and ends the process with status 1. Needs no application
// object: without one (or without a display) the text goes to standard error.
[[noreturn]] void end_with_fatal_error(const std::exception& error);
[[noreturn]] void end_with_fatal_error_unknown();

// Before the application object exists: lets Qt fall back to its offscreen platform when no X
// display can be opened, instead of aborting, so that a fatal error still ends the program with
// status 1 at once. The second call, once the object exists, gives the environment back as it
// was, so that children do not inherit the fallback.
void allow_start_without_display();
void restore_display_environment();
// True when that fallback was taken: the program runs without a window or tray icon.
bool started_without_display();

// The fatal-error guard: calls func and returns its result; any error ends the program.
template <class Func, class... Args>
decltype(auto) critical_code_wrapper(Func&& func, Args&&... args)
{
    try {
        return std::invoke(std::forward<Func>(func), std::forward<Args>(args)...);
    } catch (const std::exception& error) {
        end_with_fatal_error(error);
    } catch (...) {
        end_with_fatal_error_unknown();
    }
}
