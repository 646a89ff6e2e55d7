/*
 * Measures the proportional memory of the program and its decoder helpers during a folder walk and
 * after it. WalkMemory starts this same executable as a probe, which runs RunWalkMemoryProbe.
 * While the probe runs, a sampler thread sums PSS from /proc for the probe and each of its
 * children. The probe prints its walk's start and end times and its counts on stdout. After it
 * exits, WalkMemory parses these lines and picks out three samples: the peak within the walk, the
 * first one a second after it, and the first one kAfterWalkMs after it. AddWalkMemoryRows turns
 * these into report rows and checks them against fixed limits.
 */
#include "WalkMemory.h"

#include "BenchDialogs.h"
#include "MainUnit.h"
#include "Report.h"
#include "Stats.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/ListBox.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// How often the sum is taken during the walk. A helper's heap grows and shrinks within one
// decode, so a coarser step would miss peaks that a person's machine does not.
constexpr std::chrono::milliseconds kSampleEvery(40);
// The walk's helpers are idle by then, and none has ended yet.
constexpr int kIdleAfterWalkMs = 1000;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty. The caller treats empty as "gone".
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process's proportional set size in bytes: each page shared with others counted by its
// share. -1 when it cannot be read (the process has ended).
double PssBytes(long long pid)
{
    const QByteArray rollup = ReadAll(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    for (const QByteArray& line : rollup.split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).simplified().split(' ').value(0).toDouble() * 1024;
    return -1;
}

// The processes whose parent is pid (the kernel here keeps no list of children to read).
std::vector<long long> ChildrenOf(long long pid)
{
    std::vector<long long> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        // Entries that are not all digits, such as "self", are skipped.
        const long long id = std::strtoll(entry->d_name, &end, 10);
        if (id <= 0 || *end != '\0')
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const QByteArray stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(id));
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        // After ") " the fields begin with the state, so field 1 is the parent. For example, "77
        // (a b) S 42 ..." yields 42.
        if (stat.mid(close + 2).split(' ').value(1).toLongLong() == pid)
            children.push_back(id);
    }
    ::closedir(proc);
    return children;
}

struct TSample
{
    double ms = 0;
    // -1 until read, and stays -1 when the program could not be read. Such samples are skipped
    // later.
    double program = -1;
    double helpers = 0;
    int count = 0; // helpers running
};

TSample Sample(long long pid)
{
    TSample s;
    s.ms = NowMs();
    s.program = PssBytes(pid);
    for (const long long child : ChildrenOf(pid)) {
        const double pss = PssBytes(child);
        // A child that exits between the listing and the read gives -1 and is left out of the sum
        // and the count.
        if (pss >= 0) {
            s.helpers += pss;
            ++s.count;
        }
    }
    return s;
}

QJsonObject SampleJson(const TSample& s)
{
    return QJsonObject{{QStringLiteral("total"), s.program + s.helpers},
                       {QStringLiteral("program"), s.program},
                       {QStringLiteral("helpers"), s.helpers},
                       {QStringLiteral("running"), s.count}};
}

void Mark(const char* what)
{
    std::printf("%s %.3f\n", what, NowMs());
    // The flush puts each mark in the pipe right away, because stdout to a pipe is block-buffered.
    std::fflush(stdout);
}

} // namespace

int RunWalkMemoryProbe(const QString& dir)
{
    TBenchDialogs dialogs;
    const auto window = ShowProbeWindow(dialogs, kPane);
    TMainForm& form = *window;
    dialogs.QueueDirectory(dir);
    Mark("walking");
    form.ActionOpenAllSubDirs->trigger();
    Settle();
    Mark("walked");
    // The window left alone after the walk, as a person looks at the picture it shows.
    QEventLoop idle;
    // The idle wait lasts a second past kAfterWalkMs, so the parent can still find a sample taken
    // at walked + kAfterWalkMs.
    QTimer::singleShot(kAfterWalkMs + 1000, &idle, &QEventLoop::quit);
    idle.exec();
    std::printf("entries %d\nhelpers %d\n", form.FileListBox->Count(),
                TDecoderClient::Shared().PoolSize());
    std::fflush(stdout);
    // The dialogs are uninstalled before the local dialogs object goes out of scope.
    TDialogs::Install(nullptr);
    // If any dialog was shown during the walk, the exit code is 1, and the parent then discards
    // the whole measurement.
    return dialogs.Shown().isEmpty() ? 0 : 1;
}

QJsonObject WalkMemory(const QString& dir)
{
    QProcess p;
    // stderr passes through to this process. stdout is kept for the marks parsed below.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--walk-memory-probe"), dir});
    if (!p.waitForStarted(-1))
        return {};
    const long long pid = p.processId();
    std::atomic<bool> stop{false};
    std::vector<TSample> samples;
    std::thread sampler([&] {
        while (!stop.load()) {
            // Only the sampler thread writes samples. join() below comes before any read, so no
            // lock is needed.
            samples.push_back(Sample(pid));
            std::this_thread::sleep_for(kSampleEvery);
        }
    });
    const bool finished = p.waitForFinished(-1);
    stop = true;
    sampler.join();
    if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};

    double walking = -1, walked = -1;
    int entries = 0, helpers = 0;
    // Only lines of exactly two words count, so other output from the probe is ignored.
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 2)
            continue;
        if (words[0] == "walking")
            walking = words[1].toDouble();
        else if (words[0] == "walked")
            walked = words[1].toDouble();
        else if (words[0] == "entries")
            entries = words[1].toInt();
        else if (words[0] == "helpers")
            helpers = words[1].toInt();
    }
    // If there is no "walking" mark, or the end comes before the start, the run is invalid.
    if (walking < 0 || walked < walking)
        return {};
    TSample peak, idle, after;
    int during = 0;
    for (const TSample& s : samples) {
        if (s.program < 0)
            continue;
        if (s.ms >= walking && s.ms <= walked) {
            ++during;
            // peak starts with program at -1 and helpers at 0, so the first valid sample inside
            // the walk always replaces it.
            if (s.program + s.helpers > peak.program + peak.helpers)
                peak = s;
        }
        // The first sample at or after each point is used: walked + 1000 ms for idle, walked +
        // kAfterWalkMs for after.
        if (idle.program < 0 && s.ms >= walked + kIdleAfterWalkMs)
            idle = s;
        if (after.program < 0 && s.ms >= walked + kAfterWalkMs)
            after = s;
    }
    // The result needs at least one sample inside the walk and one after it. Otherwise the figures
    // are empty.
    if (during == 0 || after.program < 0)
        return {};
    return QJsonObject{
        {QStringLiteral("entries"), entries},         {QStringLiteral("helpers"), helpers},
        {QStringLiteral("walkMs"), walked - walking}, {QStringLiteral("samples"), during},
        {QStringLiteral("peak"), SampleJson(peak)},   {QStringLiteral("idle"), SampleJson(idle)},
        {QStringLiteral("after"), SampleJson(after)}};
}

void AddWalkMemoryRows(TReport& report, const QJsonObject& figures, const QString& pending)
{
    const QString peakWhat =
        QStringLiteral("Proportional memory (PSS) of the program and its helpers together, at the "
                       "peak of the walk of the camera-sized JPEGs");
    const QString afterWhat =
        QStringLiteral("Proportional memory of the program and its helpers, %1 s after that walk")
            .arg(kAfterWalkMs / 1000);
    const QString peakTarget = QStringLiteral("≤ 250 MB");
    const QString afterTarget = QStringLiteral("≤ 100 MB");
    // Without figures, both targeted rows are still added, marked pending, so the table keeps its
    // shape.
    if (figures.isEmpty()) {
        report.Add({peakWhat, pending, {}, {}, peakTarget, TVerdict::Pending});
        report.Add({afterWhat, pending, {}, {}, afterTarget, TVerdict::Pending});
        return;
    }
    // Splits a sample into the program's share, the number of running helpers and the helpers'
    // share.
    auto split = [](const QJsonObject& s) {
        return QStringLiteral("the program %1, %2 helpers %3")
            .arg(FormatBytes(s.value(QStringLiteral("program")).toDouble()))
            .arg(s.value(QStringLiteral("running")).toInt())
            .arg(FormatBytes(s.value(QStringLiteral("helpers")).toDouble()));
    };
    const QJsonObject peak = figures.value(QStringLiteral("peak")).toObject();
    const QJsonObject after = figures.value(QStringLiteral("after")).toObject();
    const double peakTotal = peak.value(QStringLiteral("total")).toDouble();
    const double afterTotal = after.value(QStringLiteral("total")).toDouble();
    report.Add({peakWhat,
                FormatBytes(peakTotal),
                {},
                QStringLiteral("%1; %2 entries in %3, sampled every %4 ms")
                    .arg(split(peak))
                    .arg(figures.value(QStringLiteral("entries")).toInt())
                    .arg(FormatMs(figures.value(QStringLiteral("walkMs")).toDouble()))
                    .arg(kSampleEvery.count()),
                peakTarget,
                AtMost(peakTotal, 250e6)});
    const QJsonObject idle = figures.value(QStringLiteral("idle")).toObject();
    // This row is information only, with no target. It shows memory once the helpers are idle but
    // before any has ended.
    report.Add({QStringLiteral("Proportional memory of the program and its helpers, %1 s after "
                               "that walk (every helper idle, none ended yet)")
                    .arg(kIdleAfterWalkMs / 1000),
                FormatBytes(idle.value(QStringLiteral("total")).toDouble()),
                {},
                split(idle),
                {},
                TVerdict::Info});
    report.Add({afterWhat,
                FormatBytes(afterTotal),
                {},
                split(after),
                afterTarget,
                AtMost(afterTotal, 100e6)});
    // The raw figures are kept in the report as well, under "walkMemory".
    report.Figures()[QStringLiteral("walkMemory")] = figures;
}
