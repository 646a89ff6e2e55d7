#pragma once

#include "platform/Dialogs.h"

#include <QStringList>

// Answers the program's dialogs as a script says, so the real handlers run unattended:
// each directory dialog takes the next queued folder, each open-file dialog the next queued
// list of files. Message boxes and exception dialogs are counted and their texts kept, since
// a benchmark run that raised one measured something other than it meant to.
class TBenchDialogs : public TDialogs
{
public:
    void QueueDirectory(const QString& dir) { FDirectories.append(dir); }
    void QueueFiles(const QStringList& files) { FFiles.append(files); }

    // Texts of the message boxes and exception dialogs shown so far.
    const QStringList& Shown() const { return FShown; }

    void MessageBox(QWidget* parent, const QString& text) override;
    Answer Confirm(QWidget* parent, const QString& text) override;
    Answer ExceptionBox(const QString& caption, const QString& text) override;
    bool SelectDirectory(QWidget* parent, const QString& title, const QString& initialDir,
                         QString& chosen) override;
    bool OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen) override;

private:
    QStringList FDirectories;
    QList<QStringList> FFiles;
    QStringList FShown;
};
