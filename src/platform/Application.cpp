#include "platform/Application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <QWidget>
#include <QApplication>

#include "platform/Dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace TApplication {
namespace {
ExceptionHandler onException;
int handlerDepth = 0;
bool terminating = false;
bool exceptionDialogsOff = false;

// The application title the platform uses where the program sets none: the executable's
// file name without folder and extension.
QString ApplicationTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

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

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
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
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown exception");
}

void ShowException(std::exception_ptr error)
{
    if (exceptionDialogsOff)
        return;
    QString message = ExceptionMessage(error);
    if (!message.endsWith(QLatin1Char('.')))
        message += QLatin1Char('.');
    const QString text = QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3"
                                        "Press Cancel to kill the program.")
                             .arg(message, QStringLiteral("\n\n"), QStringLiteral("\n"));
    if (TDialogs::Current().ExceptionBox(ApplicationTitle(), text) != TDialogs::Answer::Ok) {
        exceptionDialogsOff = true;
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
} // namespace detail

} // namespace TApplication
