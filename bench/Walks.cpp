/*
 * Sets up probe windows and times walks through them. Settle pumps pending messages. SizePane
 * makes the picture pane exactly the requested size, and ShowProbeWindow builds the window in that
 * state. Walk clears the list, then runs the recursive open. Around it, it records each loop turn,
 * each appended entry, the first painted picture, and the CPU time of the window thread and of the
 * helpers. MakeHangFolder builds a folder with a hanging JPEG in the middle, and HangWalk walks it
 * while a probe measures how long the window left ticks, paints and input unanswered.
 */
#include "Walks.h"

#include "BenchDialogs.h"
#include "Corpus.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Report.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSplitter>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

void Settle()
{
    for (int i = 0; i < 5; ++i)
        TApplication::ProcessMessages();
}

void SizePane(TMainForm& form, QSize pane)
{
    // At most six tries, stopping as soon as the pane matches exactly.
    for (int i = 0; i < 6 && form.Image->size() != pane; ++i) {
        const QSize d = pane - form.Image->size();
        // The window only ever grows here, since a negative shortfall is clamped to zero. Any
        // remaining difference goes to the splitters.
        form.resize(form.size() + d.expandedTo(QSize(0, 0)));
        Settle();
        const QSize e = pane - form.Image->size();
        QList<int> across = form.Splitter->sizes();    // file list, pane
        QList<int> down = form.SplitterHoriz->sizes(); // upper panel, thumbnail strip
        if (across.size() == 2 && down.size() == 2) {
            // Say the pane is still 10 px too narrow and exactly right in height: e is (10, 0), so
            // the file list gives 10 px to the pane.
            form.Splitter->setSizes({across[0] - e.width(), across[1] + e.width()});
            form.SplitterHoriz->setSizes({down[0] + e.height(), down[1] - e.height()});
        }
        Settle();
    }
}

std::unique_ptr<TMainForm> ShowProbeWindow(TBenchDialogs& dialogs, QSize pane)
{
    // The dialogs are installed before the window exists, so any dialog raised while it is built
    // is answered by them.
    TDialogs::Install(&dialogs);
    // The shared client is started before the window that takes it is built.
    TDecoderClient::Shared().Start();
    auto form = std::make_unique<TMainForm>(TDecoderClient::Shared());
    form->show();
    SizePane(*form, pane);
    Settle();
    return form;
}

namespace {
// The CPU time of the calling thread so far, in ms.
double ThreadCpuMs()
{
    rusage used{};
    ::getrusage(RUSAGE_THREAD, &used);
    // User and system time together. Seconds and microseconds are added separately, then converted
    // to ms.
    return (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000.0 +
           (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000.0;
}

// The CPU time of the helpers this process started, in ms: those running now, and those
// ended and reaped (a helper is replaced after a bounded amount of work).
double HelpersCpuMs()
{
    rusage reaped{};
    ::getrusage(RUSAGE_CHILDREN, &reaped);
    double total = (reaped.ru_utime.tv_sec + reaped.ru_stime.tv_sec) * 1000.0 +
                   (reaped.ru_utime.tv_usec + reaped.ru_stime.tv_usec) / 1000.0;
    // /proc reports times in clock ticks. For example, 250 ticks at 100 per second is 2500 ms.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        // Only processes whose name begins with the helper's name are counted.
        if (close < 0 || !line.left(close).contains("(kestrava-decode"))
            continue;
        // After the name: state, parent, ... utime and stime are the 12th and 13th.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // Counting from the state at index 0, utime and stime are at indexes 11 and 12. The parent
        // check keeps out helpers of other processes.
        if (fields.size() > 12 && fields[1].toLongLong() == ::getpid())
            total += (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(ticks);
    }
    return total;
}
} // namespace

TWalk Walk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir)
{
    // The walk starts from an emptied list, so entry counts and times belong to this walk alone.
    form.ActionClear->trigger();
    Settle();
    dialogs.QueueDirectory(dir);
    TTurnProbe turns;
    TPaneProbe pane(form.Image);
    pane.Arm();
    std::vector<double> appended;
    // Each inserted row batch records when it arrived. These times place entries against loop
    // turns below.
    const auto rows = QObject::connect(form.FileListBox->model(), &QAbstractItemModel::rowsInserted,
                                       [&appended] { appended.push_back(NowMs()); });
    const double helpers0 = HelpersCpuMs();
    const double window0 = ThreadCpuMs();
    const double t0 = NowMs();
    turns.Start();
    // The whole walk runs inside this call, so t1 marks its end.
    form.ActionOpenAllSubDirs->trigger();
    const double t1 = NowMs();
    turns.Stop();
    const double windowCpu = ThreadCpuMs() - window0;
    const double helperCpu = HelpersCpuMs() - helpers0;
    QObject::disconnect(rows);
    if (pane.FirstPicturePainted() < 0)
        Settle();

    TWalk w;
    w.total = t1 - t0;
    w.windowCpu = windowCpu;
    w.helperCpu = helperCpu;
    w.entries = form.FileListBox->Count();
    w.thumbnails = form.ImageListLarge->Count();
    w.stripItems = form.PicListView->Count();
    if (w.entries > 0)
        w.firstFile = form.FileListBox->Item(0);
    if (!appended.empty())
        w.firstEntry = appended.front() - t0;
    if (pane.FirstPicturePainted() >= 0)
        w.firstPicture = pane.FirstPicturePainted() - t0;
    const std::vector<double>& t = turns.Turns();
    w.turns = int(t.size());
    if (!t.empty()) {
        w.firstGap = t.front() - t0;
        w.tailGap = t1 - t.back();
        std::vector<double> gaps;
        for (std::size_t i = 1; i < t.size(); ++i)
            gaps.push_back(t[i] - t[i - 1]);
        // Gap i runs from turn i to turn i+1. The longest gap is credited to the last entry
        // appended by its start.
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            if (gaps[i] <= w.longestGap)
                continue;
            w.longestGap = gaps[i];
            const auto before =
                std::upper_bound(appended.begin(), appended.end(), t[i]) - appended.begin();
            if (before > 0 && before <= w.entries)
                w.longestGapFile = form.FileListBox->Item(int(before) - 1);
        }
    }
    std::vector<double> perEntry;
    for (std::size_t i = 1; i < appended.size(); ++i)
        perEntry.push_back(appended[i] - appended[i - 1]);
    // 1000 entries give 999 intervals, so each tenth is 99. With fewer than 11 entries, both
    // medians stay 0.
    const std::size_t tenth = perEntry.size() / 10;
    if (tenth > 0) {
        w.earlyEntry = Summarize({perEntry.begin(), perEntry.begin() + tenth}).median;
        w.lateEntry = Summarize({perEntry.end() - tenth, perEntry.end()}).median;
    }
    return w;
}

QString LongestGapText(const TWalk& w, const TMethod& thumbnails)
{
    if (w.longestGapFile.isEmpty())
        return {};
    // The thumbnail time is added only when the method has samples for that exact path.
    const auto own = thumbnails.byFile.find(w.longestGapFile);
    QString text = QStringLiteral("longest after %1").arg(QFileInfo(w.longestGapFile).fileName());
    if (own != thumbnails.byFile.end())
        text += QStringLiteral(" (its thumbnail %1)").arg(FormatMs(Summarize(own->second).median));
    return text;
}

QString MakeHangFolder(const QString& root, const QStringList& pictures, int run, QString* hostile)
{
    const QDir dir(root + QStringLiteral("/hang%1").arg(run));
    // The directory is created before the size check. Fewer than two pictures still gives an empty
    // result.
    if (!QDir().mkpath(dir.path()) || pictures.size() < 2)
        return {};
    const int before = int(pictures.size()) / 2;
    for (int i = 0; i < pictures.size(); ++i) {
        const QString name =
            QStringLiteral("IMG_%1.jpg").arg(i < before ? i : i + 1, 4, 10, QLatin1Char('0'));
        if (!QFile::copy(pictures[i], dir.filePath(name)))
            return {};
    }
    *hostile = dir.filePath(QStringLiteral("IMG_%1.jpg").arg(before, 4, 10, QLatin1Char('0')));
    return MakeHangingJpeg(*hostile) ? dir.path() : QString();
}

THangWalk HangWalk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
                   const QString& hostile)
{
    form.ActionClear->trigger();
    Settle();
    TDecoderClient& client = TDecoderClient::Shared();
    THangWalk w;
    TDecoderClient::SetObserver(
        [&w, hostile](const QString& path, TDecodeKind) { w.hostileAsked += path == hostile; });
    const int sentBefore = client.RequestsSent();
    dialogs.QueueDirectory(dir);
    TAliveProbe alive(form.Image, form.FileListBox);
    const double t0 = NowMs();
    alive.Start();
    form.ActionOpenAllSubDirs->trigger();
    alive.Stop();
    w.total = NowMs() - t0;
    // The observer is cleared, so later walks are not counted into this one.
    TDecoderClient::SetObserver({});
    // The request count is the difference between two readings of the shared client's counter.
    w.requests = client.RequestsSent() - sentBefore;
    w.tick = alive.LongestTick();
    w.firstTick = alive.FirstTick();
    w.laterTick = alive.LongestLaterTick();
    w.paint = alive.LongestPaint();
    w.answer = alive.LongestAnswer();
    w.ticks = alive.Ticks();
    w.paints = alive.Paints();
    w.answers = alive.Answers();
    w.entries = form.FileListBox->Count();
    w.thumbnails = form.ImageListLarge->Count();
    return w;
}

QStringList PicturesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, {QStringLiteral("*.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // Sorting keeps the order of the pictures the same from one run to the next.
    files.sort();
    return files;
}
