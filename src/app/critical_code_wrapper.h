#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <QString>

// How the fatal-error guard tells the user before the program ends; the default shows a modal
// critical message box. Tests replace it to observe the text.
using FatalErrorPresenter = std::function<void(const QString& title, const QString& text)>;
void set_fatal_error_presenter(FatalErrorPresenter presenter);

// "Watchdog error\n\n<kind> : <message>"
QString fatal_error_text(const std::string& kind, const std::string& message);

// Logs the error, tells the user and ends the process with status 1.
[[noreturn]] void end_with_fatal_error(const std::exception& error);
[[noreturn]] void end_with_fatal_error_unknown();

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
