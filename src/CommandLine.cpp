/*
 * Turns the program's arguments into a TCommandLine. Help, the version and a parse error each set
 * OpenWindow to false and put their text in Out or Err. Otherwise each non-empty name is kept both
 * absolute in Names and as given in Given, at the same index. Print then writes what was gathered
 * to standard output and standard error.
 */
#include "CommandLine.h"

#include "system/FileNames.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

TCommandLine TCommandLine::Parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Kestrava %1, a picture browser.\n\n"
                       "Opens its window with the files and folders named, in the order given:\n"
                       "each file appended to the list as File, Open appends it, each folder\n"
                       "gathered with its subfolders as Open Dir Recursively gathers it, but\n"
                       "added to the list rather than replacing it, so that every name given\n"
                       "ends up in it. A name that does not exist is reported and skipped.")
            .arg(QStringLiteral(KESTRAVA_VERSION_TEXT)));
    // Qt's own help option would also offer --help-all, whose Qt options only a parser that
    // ends the process itself prints.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and ends."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("FILE | FOLDER"),
                                 QStringLiteral("Pictures to append, folders to gather."),
                                 QStringLiteral("[FILE | FOLDER]..."));

    TCommandLine given;
    // The result is checked only after help and version, so an unknown option beside -h still
    // prints the help.
    const bool parsed = parser.parse(arguments);
    if (parser.isSet(help)) {
        given.OpenWindow = false;
        given.Out = parser.helpText();
        return given;
    }
    if (parser.isSet(version)) {
        given.OpenWindow = false;
        given.Version = true;
        given.Out = QStringLiteral("Kestrava %1\n").arg(QStringLiteral(KESTRAVA_VERSION_TEXT));
        return given;
    }
    // A parse error also ends with OpenWindow false, but with exit code 1 and the parser's own
    // reason in Err.
    if (!parsed) {
        given.OpenWindow = false;
        given.ExitCode = 1;
        given.Err = QStringLiteral("kestrava: %1\nkestrava --help lists what it takes.\n")
                        .arg(parser.errorText());
        return given;
    }
    // Whether the others exist is asked by the window, off its thread: a name on a share that
    // stopped answering must not keep the window from coming up.
    for (const QString& name : parser.positionalArguments()) {
        // An empty name is reported as missing at once and is left out of both lists, so Names and
        // Given stay the same length.
        if (name.isEmpty()) {
            given.Err += MissingText(name);
            continue;
        }
        // Resolved against the current folder and cleaned, so "pics/../a.jpg" run from /work
        // becomes /work/a.jpg.
        given.Names.append(QDir::cleanPath(QDir::current().absoluteFilePath(name)));
        given.Given.append(name);
    }
    return given;
}

QString TCommandLine::MissingText(const QString& name)
{
    // The text ends in a newline, so several of them can be appended to Err one after another.
    return QStringLiteral("kestrava: %1: no such file or folder\n").arg(name);
}

TCommandLine TCommandLine::Parse(int argc, const char* const* argv)
{
    QStringList arguments;
    // Stops at the first null entry, even when argc counts further.
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments.append(NameFromBytes(QByteArray(argv[i])));
    return Parse(arguments);
}

void TCommandLine::Print() const
{
    if (!Out.isEmpty()) {
        std::fputs(qPrintable(Out), stdout);
        // Standard output is flushed before anything goes to standard error, so its text is out
        // before any error text.
        std::fflush(stdout);
    }
    if (!Err.isEmpty())
        std::fputs(qPrintable(Err), stderr);
}
