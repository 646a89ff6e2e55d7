#pragma once

#include <exception>
#include <functional>
#include <utility>

class QAbstractButton;
class QObject;
class QString;
class QWidget;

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

// While one exists the GUI thread waits for work done elsewhere (a decode): the window goes
// on painting and answering the desktop and assistive tools, but no user input and no
// handler runs. Input events, close requests and guarded handlers that arrive meanwhile are
// held and, when the last scope ends, posted again in the order they came, so they run
// where they would have run had the thread been blocked: at the next message turn or in the
// main loop. A wait's turns take the window system's input too (QEventLoop::AllEvents): left
// there, it would be overtaken by the close requests held after it.
class TWaitScope
{
public:
    TWaitScope();
    ~TWaitScope();
    TWaitScope(const TWaitScope&) = delete;
    TWaitScope& operator=(const TWaitScope&) = delete;
};
bool Waiting();

// One turn of a wait: handles what arrives, sleeping until something does.
void WaitTurn();

// Stop must work while the window waits: a control let through has its clicks, Space and
// its accessible press reach it during a wait, and its handler, bound with
// GuardedThroughWaits, runs at once. Nothing else gets through. nullptr lets nothing through.
void LetThroughWaits(QAbstractButton* control);
// The window manager's close request of this window is not held by a wait but handled at
// once, so the close question can end a wait that would otherwise last: while the window's
// close handling runs (its dialog wants the user's input), the wait holds nothing. Other
// windows' close requests are held as before. nullptr lets none through.
void LetCloseThroughWaits(QWidget* window);

// While one exists, the waits of the handler that made it (not of handlers that run in its
// message turns) end as soon as the flag is true: a walk that was told to stop waits for no
// listing or thumbnail any more.
class TWaitBreak
{
public:
    explicit TWaitBreak(const bool& flag);
    ~TWaitBreak();
    TWaitBreak(const TWaitBreak&) = delete;
    TWaitBreak& operator=(const TWaitBreak&) = delete;
};
// Whether the wait about to be made, or being made, is to end now: its handler's flag is
// set, or the application is terminating, after which no wait lasts.
bool WaitBroken();

// Marks the application as terminating. With no handler running, every top-level window is
// closed and the loop told to quit at once; otherwise that happens when the outermost
// handler returns, and the window stays up until then.
void Terminate();
bool Terminating();

namespace detail {
// Keeps a handler for after the wait; it is copied, so it must not refer to anything that
// lives only as long as the call that raised it. It is dropped, unrun, when the context is
// destroyed before its turn.
void Hold(const QObject* context, std::function<void()> handler) noexcept;
void EnterHandler() noexcept;
void LeaveHandler() noexcept;
void HandleException(std::exception_ptr error) noexcept;
// For tests, which build many windows in one process: forgets the terminating mark.
void ClearTerminating() noexcept;
} // namespace detail

namespace detail {
template <typename F> void RunGuarded(F&& fn) noexcept
{
    EnterHandler();
    try {
        std::forward<F>(fn)();
    } catch (...) {
        HandleException(std::current_exception());
    }
    LeaveHandler();
}
} // namespace detail

// Runs fn as an event handler on behalf of context: nothing it throws unwinds into Qt's
// frames. During a wait the handler is held (see TWaitScope) with its context, and dropped
// unrun if the context is destroyed before the handler's turn comes. So fn may refer to the
// context and to what the context owns, but to nothing a handler can delete on its own (a
// strip item, a picture): a held call keeps such a thing as what finds it again or finds it
// gone (TListView::Hold). Capture by value. Every handler names its context, so no caller
// can forget one; a handler that needs none runs for the application object.
template <typename F> void Guarded(const QObject* context, F&& fn) noexcept
{
    if (Waiting()) {
        detail::Hold(context, std::function<void()>(std::forward<F>(fn)));
        return;
    }
    detail::RunGuarded(std::forward<F>(fn));
}

// Guarded, but run at once also during a wait: for the handler of the control let through
// (LetThroughWaits), which does no more than note that it was pressed.
template <typename F> void GuardedThroughWaits(F&& fn) noexcept
{
    detail::RunGuarded(std::forward<F>(fn));
}

} // namespace TApplication
