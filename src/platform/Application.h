#pragma once

#include <exception>
#include <functional>
#include <utility>

class QString;

// The application object's share of what the program relies on: the message turn, the
// exception boundary around every handler, and the terminating mark.
namespace TApplication {

using ExceptionHandler = std::function<void(std::exception_ptr)>;

// Handles every pending event of the GUI thread, then returns.
void ProcessMessages();

// Replaces the default handling of exceptions that escape a handler.
void SetOnException(ExceptionHandler handler);

// The platform's standard exception dialog: the message (with a full stop appended), OK goes
// on, Cancel ends the process at once with exit code 0.
void ShowException(std::exception_ptr error);

// The message text of an exception, as the exception dialog shows it.
QString ExceptionMessage(std::exception_ptr error);

// How many guarded handlers are running at this moment (a handler's message turn can start
// another).
int HandlerDepth();

// Marks the application as terminating. The message loop ends as soon as no handler runs;
// a handler still running keeps the window up until it returns.
void Terminate();
bool Terminating();

namespace detail {
void EnterHandler() noexcept;
void LeaveHandler() noexcept;
void HandleException(std::exception_ptr error) noexcept;
} // namespace detail

// Runs fn as an event handler: nothing it throws unwinds into Qt's frames.
template <typename F>
void Guarded(F&& fn) noexcept
{
    detail::EnterHandler();
    try {
        std::forward<F>(fn)();
    } catch (...) {
        detail::HandleException(std::current_exception());
    }
    detail::LeaveHandler();
}

} // namespace TApplication
