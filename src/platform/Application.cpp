#include "platform/Application.h"

#include "platform/Dialogs.h"
#include "platform/Style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// The resources live in a static library; nothing else would make the linker keep them.
// Q_INIT_RESOURCE declares a function and so must stand outside any namespace.
static void InitResources()
{
    Q_INIT_RESOURCE(kestrava);
}

namespace TApplication {
namespace {
ExceptionHandler onException;
int handlerDepth = 0;
bool terminating = false;

// What a wait holds back, in the order it came: an event for its receiver, or a handler
// with the context it runs for.
struct THeld
{
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
    std::function<void()> handler;
};

bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    // A shortcut override only asks the focus widget whether it wants the key; the shortcut
    // that matches, or the key, is what is held.
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
        return true;
    default:
        return false;
    }
}

// A close request from the window manager is no input, yet it runs the close question.
bool IsWindowClose(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::Close)
        return false;
    if (auto* widget = qobject_cast<QWidget*>(receiver))
        return widget->isWindow() && !(widget->windowType() == Qt::Popup);
    return receiver->isWindowType();
}

QPointer<QAbstractButton> letThrough;

bool LetThroughLive()
{
    return letThrough && letThrough->isEnabled() && letThrough->isVisible();
}

// Whether input goes to the control let through a wait: to it, or to its window at a point
// on it (a release also after it was pressed, wherever it is), or a Space while it has the
// focus.
bool ForLetThrough(QObject* receiver, QEvent* event)
{
    if (!LetThroughLive())
        return false;
    QWidget* const control = letThrough;
    QWidget* const top = control->window();
    const bool atControl = receiver == control;
    const bool atWindow = top->windowHandle() && receiver == top->windowHandle();
    if (!atControl && !atWindow)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        if (atControl || (event->type() == QEvent::MouseButtonRelease && letThrough->isDown()))
            return true;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        QWidget* const at = top->childAt(mouse->position().toPoint());
        return at && (at == control || control->isAncestorOf(at));
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        const auto* key = static_cast<QKeyEvent*>(event);
        return (key->key() == Qt::Key_Space || key->key() == Qt::Key_Select) &&
               key->modifiers() == Qt::NoModifier && QApplication::focusWidget() == control;
    }
    default:
        return false;
    }
}

QPointer<QWidget> closeLetThrough;

// Whether the event is the close request of the window whose close is let through, at its
// platform window or at the widget itself.
bool ForCloseLetThrough(QObject* receiver, QEvent* event)
{
    if (!closeLetThrough || event->type() != QEvent::Close)
        return false;
    return receiver == closeLetThrough.data() ||
           (closeLetThrough->windowHandle() && receiver == closeLetThrough->windowHandle());
}

class THoldingFilter : public QObject
{
public:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (asking > 0)
            return false;
        if (!IsUserInput(event->type()) && !IsWindowClose(receiver, event))
            return false;
        if (ForLetThrough(receiver, event))
            return false;
        if (ForCloseLetThrough(receiver, event)) {
            // Delivered here, so that nothing is held while it is handled: the close
            // question's dialog takes the user's input, and the window's own input is kept
            // from it by the dialog's modality, as outside a wait.
            ++asking;
            QCoreApplication::sendEvent(receiver, event);
            --asking;
            return true;
        }
        held.push_back({receiver, std::unique_ptr<QEvent>(event->clone()), {}});
        return true;
    }
    std::vector<THeld> held;
    int asking = 0;
};

int waitDepth = 0;
THoldingFilter* holding = nullptr;

void FinishTerminating()
{
    // Closing every top-level window lets QApplication's last-window-closed quit the loop;
    // quit() covers a loop that runs without any window.
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w->isVisible())
            w->close();
    }
    QCoreApplication::quit();
}
} // namespace

TWaitScope::TWaitScope()
{
    if (waitDepth++ == 0 && QCoreApplication::instance()) {
        holding = new THoldingFilter;
        QCoreApplication::instance()->installEventFilter(holding);
    }
}

TWaitScope::~TWaitScope()
{
    if (--waitDepth > 0 || !holding)
        return;
    std::unique_ptr<THoldingFilter> filter(holding);
    holding = nullptr;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(filter.get());
    // Posted events and queued calls share one queue, so everything runs in its order.
    for (THeld& item : filter->held) {
        if (item.handler) {
            // Posted to the context, so that a context destroyed before the call's turn takes
            // the call with it; should a wait be on again then, it is held once more.
            if (QObject* context = item.receiver.data())
                QMetaObject::invokeMethod(
                    context,
                    [context = item.receiver, handler = std::move(item.handler)] {
                        if (context)
                            Guarded(context.data(), handler);
                    },
                    Qt::QueuedConnection);
        } else if (item.receiver) {
            QCoreApplication::postEvent(item.receiver, item.event.release());
        }
    }
}

bool Waiting()
{
    return waitDepth > 0;
}

void WaitTurn()
{
    // Input is taken and held with the rest, in its order (see TWaitScope); Stop's alone is
    // let through while it may come.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void LetThroughWaits(QAbstractButton* control)
{
    letThrough = control;
}

void LetCloseThroughWaits(QWidget* window)
{
    closeLetThrough = window;
}

namespace {
struct TBreak
{
    const bool* flag;
    int depth;
};
std::vector<TBreak> breaks;
} // namespace

TWaitBreak::TWaitBreak(const bool& flag)
{
    breaks.push_back({&flag, handlerDepth});
}

TWaitBreak::~TWaitBreak()
{
    breaks.pop_back();
}

bool WaitBroken()
{
    return terminating ||
           (!breaks.empty() && breaks.back().depth == handlerDepth && *breaks.back().flag);
}

bool DisplayAvailable()
{
#if defined(Q_OS_LINUX)
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
#else
    return true;
#endif
}

QString NoDisplayMessage(const char* program)
{
    return QStringLiteral(
               "kestrava: there is no display to open the window on (DISPLAY and "
               "WAYLAND_DISPLAY are not set).\n"
               "Start it from a desktop session, or in a virtual display: xvfb-run -a %1\n")
        .arg(QString::fromLocal8Bit(program));
}

void Initialize()
{
    InitResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 256})
        icon.addFile(QStringLiteral(":/icons/kestrava-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrava"));
    QApplication::setStyle(new TStyle);
}

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // In a turn nested inside another, the GLib dispatcher reports posted events as ready
    // only when something was posted since the outer turn began, and leaves the rest for
    // later: a burst of queued input would then be handled every other turn.
    QCoreApplication::sendPostedEvents();
}

void SetOnException(ExceptionHandler handler)
{
    onException = std::move(handler);
}

QString ExceptionMessage(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown exception");
}

QString ExceptionDialogText(const QString& message)
{
    QString text = message;
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3"
                          "Press Cancel to kill the program.")
        .arg(text, QStringLiteral("\n\n"), QStringLiteral("\n"));
}

void ShowException(std::exception_ptr error)
{
    const QString text = ExceptionDialogText(ExceptionMessage(error));
    if (TDialogs::Current().ExceptionBox(TDialogs::ApplicationTitle(), text) !=
        TDialogs::Answer::Ok) {
        // At once: no close question, no further handler, no destructor of the window.
        std::fflush(nullptr);
        ::_exit(0);
    }
}

int HandlerDepth()
{
    return handlerDepth;
}

void Terminate()
{
    terminating = true;
    if (handlerDepth == 0)
        FinishTerminating();
}

bool Terminating()
{
    return terminating;
}

namespace detail {
void Hold(const QObject* context, std::function<void()> handler) noexcept
{
    try {
        // A context already gone has nothing left to run for.
        if (holding && context)
            holding->held.push_back({const_cast<QObject*>(context), nullptr, std::move(handler)});
    } catch (...) {
    }
}

void EnterHandler() noexcept
{
    ++handlerDepth;
}

void LeaveHandler() noexcept
{
    if (--handlerDepth == 0 && terminating)
        FinishTerminating();
}

void HandleException(std::exception_ptr error) noexcept
{
    try {
        if (terminating) {
            // Past the close, the platform reports by its plain run-time error report.
            std::fprintf(stderr, "%s\n", qPrintable(ExceptionMessage(error)));
        } else if (onException) {
            onException(error);
        } else {
            ShowException(error);
        }
    } catch (...) {
        std::fprintf(stderr, "%s\n", qPrintable(ExceptionMessage(std::current_exception())));
    }
}

void ClearTerminating() noexcept
{
    terminating = false;
}
} // namespace detail

} // namespace TApplication
