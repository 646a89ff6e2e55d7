#pragma once

#include <QString>
#include <QStringList>

// What the program is asked on its command line, `kestrava [FILE | FOLDER]...`, and what it
// answers before any window exists.
struct TCommandLine
{
    // False when the program only answers (help, the version, a mistake) and ends with
    // ExitCode; true when it opens its window with Names.
    bool OpenWindow = true;
    int ExitCode = 0;
    // What goes to standard output and to standard error: help or the version there, a
    // mistake or the names that name nothing here.
    QString Out;
    QString Err;
    // The names that exist, in the order given, each made absolute and clean, as a drop
    // names them.
    QStringList Names;
    // The version was asked for: the decoder's sandbox is reported with it.
    bool Version = false;

    // Reads the arguments without the options the application object takes for itself:
    // QCoreApplication::arguments(), the program's name first. Relative names are resolved
    // against the current folder.
    static TCommandLine Parse(const QStringList& arguments);

    // Writes Out and Err to their streams.
    void Print() const;

    // Whether help or the version was asked for: the answers that need no display.
    bool AsksForText() const { return !OpenWindow && ExitCode == 0; }
};
