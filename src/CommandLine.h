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
    // The names given, in their order, each made absolute and clean, as a drop names them;
    // and each as it was given, for the mistake of one that names nothing (MissingText),
    // which the window finds out as it opens them.
    QStringList Names;
    QStringList Given;
    // The version was asked for: the decoder's sandbox is reported with it.
    bool Version = false;

    // Reads the arguments without the options the application object takes for itself, the
    // program's name first, each a name as NameFromBytes makes it. Relative names are
    // resolved against the current folder.
    static TCommandLine Parse(const QStringList& arguments);
    // The same from main's argc and argv once the application object has taken its own
    // options out: each argument is a file name's bytes, made a name by NameFromBytes, so a
    // name that is not UTF-8 still names its file.
    static TCommandLine Parse(int argc, const char* const* argv);

    // What standard error is told of a name that names nothing.
    static QString MissingText(const QString& name);

    // Writes Out and Err to their streams.
    void Print() const;

    // Whether help or the version was asked for: the answers that need no display.
    bool AsksForText() const { return !OpenWindow && ExitCode == 0; }
};
