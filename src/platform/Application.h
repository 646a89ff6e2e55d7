#pragma once

#include <exception>
#include <functional>
#include <utility>

class QString;

// The application object's share of what the program relies on: the message turn, the
// exception boundary around every handler, and the terminating mark.
namespace TApplication {

using ExceptionHandler = std::function<void(std::exception_ptr)>;

// On Linux, whether a display is set in the environment. QApplication aborts without one, so
// the entry checks first and explains instead.
bool DisplayAvailable();
// What to tell a user who started the program (at path program) without a display.
QString NoDisplayMessage(const char* program);

// After QApplication exists: the application icon and the desktop entry's name.
void Initialize();

// Handles every pending event of the GUI thread, then returns.
void ProcessMessages();

// Replaces the default handling of exceptions that escape a handler; nullptr restores it.
void SetOnException(ExceptionHandler handler);

// The platform's standard exception dialog: the message (with a full stop appended), OK goes
// on, Cancel ends the process at once with exit code 0.
void ShowException(std::exception_ptr error);

// The message text of an exception, as the exception dialog shows it.
QString ExceptionMessage(std::exception_ptr error);
// The whole text of the exception dialog for that message.
QString ExceptionDialogText(const QString& message);

// How many guarded handlers are running at this moment (a handler's message turn can start
// another).
int HandlerDepth();

// Marks the application as terminating. With no handler running, every top-level window is
// closed and the loop told to quit at once; otherwise that happens when the outermost
// handler returns, and the window stays up until then.
void Terminate();
bool Terminating();

namespace detail {
void EnterHandler() noexcept;
void LeaveHandler() noexcept;
void HandleException(std::exception_ptr error) noexcept;
// For tests, which build many windows in one process: forgets the terminating mark.
void ClearTerminating() noexcept;
} // namespace detail

// Runs fn as an event handler: nothing it throws unwinds into Qt's frames.
template <typename F> void Guarded(F&& fn) noexcept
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
