/*
 * Measures the memory of one directory walk in a child process. MemoryOfWalk starts the
 * benchmark's own executable again with --memory-probe DIR and reads the last line of that child's
 * standard output as JSON. In the child, RunMemoryProbe hands over to RunLargeListProbe when
 * kLargeListProbe is set in the environment. Otherwise it opens a probe window and reads resident
 * memory before anything is queued. It then opens the directory with all its subdirectories, waits
 * in Settle, and prints the process's figures together with the peak of its decoder helpers, which
 * HelpersPeak finds by scanning /proc for children of this process.
 */
#include "Memory.h"

#include "BenchDialogs.h"
#include "LargeList.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// The largest peak resident memory of this process's decoder helpers, and how many run.
double HelpersPeak(int* count)
{
    // The parent pid in /proc/N/stat is text, so this process's pid is turned into a string once
    // and compared with that text.
    const QString self = QString::number(::getpid());
    double peak = -1;
    *count = 0;
    // The entries of /proc include names such as "self" and "sys"; toLongLong gives 0 for these,
    // so the check below skips them.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid.toLongLong() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        // lastIndexOf is used because a process name may itself contain ')'; only the last one
        // closes the name.
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // The fields after ") " start with the state at index 0, so index 1 is the parent pid.
        // value() returns an empty array when the line is short, which never equals self.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // The kernel keeps 15 characters of the name.
        if (!line.mid(open + 1, close - open - 1).startsWith("kestrava-decod") ||
            rest.value(1) != self)
            continue;
        ++*count;
        // peak starts at -1, so when no helper is found the result is -1 and count stays 0.
        peak = std::max(peak, ProcStatusBytes(pid.toLongLong(), "VmHWM"));
    }
    return peak;
}

} // namespace

int RunMemoryProbe(const QString& dir)
{
    if (qEnvironmentVariableIsSet(kLargeListProbe))
        return RunLargeListProbe(dir);
    TBenchDialogs dialogs;
    const auto window = ShowProbeWindow(dialogs, kPane);
    TMainForm& form = *window;
    // Read before the directory is queued, so emptyRss is the window alone, without the walk.
    const double empty = ProcStatusBytes(0, "VmRSS");
    dialogs.QueueDirectory(dir);
    form.ActionOpenAllSubDirs->trigger();
    Settle();
    int helpers = 0;
    // peakRss (VmHWM) covers the process's whole life, including the window before the walk, while
    // afterRss is the reading taken after Settle.
    const QJsonObject result{
        {QStringLiteral("emptyRss"), empty},
        {QStringLiteral("afterRss"), ProcStatusBytes(0, "VmRSS")},
        {QStringLiteral("peakRss"), ProcStatusBytes(0, "VmHWM")},
        {QStringLiteral("helperPeakRss"), HelpersPeak(&helpers)},
        {QStringLiteral("helpers"), helpers},
        {QStringLiteral("entries"), form.FileListBox->Count()},
        {QStringLiteral("thumbnails"), form.ImageListLarge->Count()},
        {QStringLiteral("messages"), QJsonArray::fromStringList(dialogs.Shown())}};
    // One compact line ending in a newline. The parent reads only the last line, so anything
    // printed earlier on stdout is ignored.
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    TDialogs::Install(nullptr);
    return 0;
}

QJsonObject MemoryOfWalk(const QString& dir)
{
    QProcess p;
    // stderr goes straight through to the parent's stderr, and only stdout is captured for the
    // JSON.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-probe"), dir});
    // No time limit. A crash or a nonzero exit gives the empty object, which callers treat as a
    // failed walk.
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {};
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    // With no output the split yields one empty line; fromJson of it gives a null document, whose
    // object() is empty.
    return QJsonDocument::fromJson(lines.value(lines.size() - 1)).object();
}
