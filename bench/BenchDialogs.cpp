/*
 * Answers the program's dialogs from scripted queues instead of a person. Message and exception
 * texts are appended to FShown. Confirmations always answer Ok. Each directory or file dialog pops
 * the front of its own queue, and acts as a cancel once that queue is empty.
 */
#include "BenchDialogs.h"

void TBenchDialogs::MessageBox(QWidget*, const QString& text)
{
    FShown.append(text);
}

TDialogs::Answer TBenchDialogs::Confirm(QWidget*, const QString&)
{
    return Answer::Ok;
}

TDialogs::Answer TBenchDialogs::ExceptionBox(const QString& caption, const QString& text)
{
    FShown.append(caption + QStringLiteral(": ") + text);
    // Cancel would end the process; the run goes on and reports it.
    return Answer::Ok;
}

bool TBenchDialogs::SelectDirectory(QWidget*, const QString&, const QString&, QString& chosen)
{
    // An empty queue answers as a cancelled dialog would, so an action run without a queued folder
    // does nothing.
    if (FDirectories.isEmpty())
        return false;
    chosen = FDirectories.takeFirst();
    return true;
}

bool TBenchDialogs::OpenFiles(QWidget*, TOpenOptions, QStringList& chosen)
{
    if (FFiles.isEmpty())
        return false;
    chosen = FFiles.takeFirst();
    return true;
}
