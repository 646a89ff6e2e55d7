/*
 * Measures how the program copes with a very large folder tree. AddLargeListRows builds a
 * temporary tree of hard-linked small JPEGs, runs this same executable as a child with
 * --memory-probe and the probe variable set, and parses one JSON line from the child's output. In
 * the child, RunLargeListProbe opens all subfolders of the tree through a queued dialog and
 * records when each .jpg path appears in EditFileName. It reads resident memory before and after
 * the walk, then presses End and scrolls to the middle, timing each until the visible thumbnails
 * are held. The parent turns the JSON into rows for memory per entry beyond the held thumbnails,
 * the walk's last tenth against its first, and the two scroll times.
 */
#include "LargeList.h"

#include "BenchDialogs.h"
#include "Corpus.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Report.h"
#include "Table.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Entry i goes into folder f(i/1000), so entry 123456 becomes f0123/p123456.jpg.
constexpr int kPerFolder = 1000;
// File systems allow some 65,000 links to a file (ext4): half a million need a few originals.
constexpr int kOriginals = 16;

// entries hard links of a few small JPEGs, a thousand to a folder.
bool MakeTree(const QString& root, int entries)
{
    QStringList originals;
    for (int k = 0; k < kOriginals; ++k) {
        // Each original gets its own width (160 to 310) and a hue 22 degrees further on, so that
        // no two are alike.
        QImage image(160 + 10 * k, 120, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(k * 22, 200, 220));
        const QString path = root + QStringLiteral("/original%1.jpg").arg(k);
        if (!image.save(path, "JPEG", 85))
            return false;
        originals << path;
    }
    const QString tree = root + QStringLiteral("/tree");
    for (int i = 0; i < entries; ++i) {
        const QString folder =
            tree + QStringLiteral("/f%1").arg(i / kPerFolder, 4, 10, QLatin1Char('0'));
        // A folder is created at each multiple of 1000, before the first link into it.
        if (i % kPerFolder == 0 && !QDir().mkpath(folder))
            return false;
        const QString link = folder + QStringLiteral("/p%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        // Any failed link, for example on a file system without hard links, returns false.
        // QTemporaryDir then removes the partial tree.
        if (::link(QFile::encodeName(originals[i % kOriginals]).constData(),
                   QFile::encodeName(link).constData()) != 0)
            return false;
    }
    return true;
}

QList<int> Visible(const TListView& strip)
{
    QList<int> shown;
    const QRect view = strip.viewport()->rect();
    // Only the items near one that the viewport shows need looking at.
    QModelIndex near;
    // Probes the viewport on an 8-pixel grid from (2,2) for any item. If no item lies under the
    // grid, the result is empty.
    for (int y = 2; y < view.height() && !near.isValid(); y += 8) {
        for (int x = 2; x < view.width() && !near.isValid(); x += 8)
            near = strip.indexAt(QPoint(x, y));
    }
    if (!near.isValid())
        return shown;
    // Only items within 1000 rows of the item found are checked, which keeps the work small on a
    // 500000-entry list.
    const int from = std::max(0, near.row() - 1000);
    for (int i = from; i < std::min(strip.Count(), near.row() + 1000); ++i) {
        if (strip.visualItemRect(strip.item(i)).intersects(view))
            shown << i;
    }
    return shown;
}

// Milliseconds until every thumbnail the strip shows is there and painted; -1 after 10 s.
double UntilShown(TListView& strip, TImageList& images)
{
    QElapsedTimer t;
    t.start();
    // An empty visible set keeps the loop waiting. Once every visible item is held, one more
    // ProcessMessages lets the last thumbnails paint before the clock is read.
    while (t.elapsed() < 10000) {
        TApplication::ProcessMessages();
        const QList<int> shown = Visible(strip);
        if (!shown.isEmpty() &&
            std::all_of(shown.begin(), shown.end(), [&](int i) { return images.Held(i); })) {
            TApplication::ProcessMessages();
            return double(t.nsecsElapsed()) / 1e6;
        }
        // Sleeps 0.5 ms between polls.
        QThread::usleep(500);
    }
    return -1;
}

QString TenthsText(const QJsonObject& m)
{
    // Writes each tenth with two decimals, separated by spaces, so [0.1, 0.25] gives "0.10 0.25
    // ms".
    QStringList parts;
    for (const QJsonValue& ms : m.value(QStringLiteral("tenthsMs")).toArray())
        parts << QString::number(ms.toDouble(), 'f', 2);
    return parts.join(QLatin1Char(' ')) + QStringLiteral(" ms");
}

} // namespace

int RunLargeListProbe(const QString& dir)
{
    TBenchDialogs dialogs;
    const auto window = ShowProbeWindow(dialogs, kPane);
    TMainForm& form = *window;
    // Resident memory with the window shown but no folder opened, the baseline the parent later
    // subtracts.
    const double empty = ProcStatusBytes(0, "VmRSS");
    // The moment each entry's path was shown: one per entry appended.
    std::vector<qint64> at;
    // Reserved up front so that growing the vector adds no pauses to the walk's timing, for up to
    // 600000 entries.
    at.reserve(600000);
    QElapsedTimer clock;
    // Only texts ending in .jpg are counted, giving one timestamp per entry shown.
    QObject::connect(form.EditFileName, &QLineEdit::textChanged, [&](const QString& text) {
        if (text.endsWith(QLatin1String(".jpg")))
            at.push_back(clock.nsecsElapsed());
    });
    dialogs.QueueDirectory(dir);
    clock.start();
    form.ActionOpenAllSubDirs->trigger();
    Settle();
    const double after = ProcStatusBytes(0, "VmRSS");
    const double held = double(form.ImageListLarge->HeldBytes());
    // The walk's time per entry in its first and last tenth.
    double first = -1, last = -1;
    // For 500000 entries a tenth is 50000, and the first figure is (at[50000] − at[0]) / 50000 ns,
    // converted to ms. At least 20 entries are needed, otherwise both figures stay -1. The loop
    // yields ten values when the count is a multiple of the tenth.
    const std::size_t tenth = at.size() / 10;
    QJsonArray tenths;
    if (tenth > 1) {
        first = double(at[tenth] - at[0]) / double(tenth) / 1e6;
        last = double(at.back() - at[at.size() - 1 - tenth]) / double(tenth) / 1e6;
        for (std::size_t k = 0; k + tenth < at.size(); k += tenth)
            tenths.append(double(at[k + tenth] - at[k]) / double(tenth) / 1e6);
    }
    TListView& strip = *form.PicListView;
    strip.setFocus();
    Settle();
    // The End key as the user presses it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_End, Qt::NoModifier);
    // sendEvent delivers the events at once, so stack-allocated events are fine here.
    QCoreApplication::sendEvent(&strip, &press);
    QCoreApplication::sendEvent(&strip, &release);
    const double endMs = UntilShown(strip, *form.ImageListLarge);
    // Centres the middle item and then times its thumbnails in the same way.
    strip.scrollToItem(strip.item(strip.Count() / 2), QAbstractItemView::PositionAtCenter);
    const double middleMs = UntilShown(strip, *form.ImageListLarge);
    const QJsonObject result{{QStringLiteral("emptyRss"), empty},
                             {QStringLiteral("afterRss"), after},
                             {QStringLiteral("heldBytes"), held},
                             {QStringLiteral("budget"), double(form.ImageListLarge->Budget())},
                             {QStringLiteral("entries"), form.FileListBox->Count()},
                             {QStringLiteral("firstTenthMs"), first},
                             {QStringLiteral("lastTenthMs"), last},
                             {QStringLiteral("tenthsMs"), tenths},
                             {QStringLiteral("walkMs"), double(clock.elapsed())},
                             {QStringLiteral("endMs"), endMs},
                             {QStringLiteral("middleMs"), middleMs}};
    // Prints one compact JSON line, which the parent takes as the last line of the child's output.
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    TDialogs::Install(nullptr);
    return 0;
}

void AddLargeListRows(TReport& report, const TTableFigures& f)
{
    if (f.memLarge.isEmpty())
        return;
    // Uses 2000 entries when the corpus's large tree has under 1000 pictures, as the smoke corpus
    // does, and 500000 otherwise. A positive value in the environment variable overrides either.
    int entries = f.corpus.treeLargeCount < 1000 ? 2000 : 500000;
    const int asked = qEnvironmentVariableIntValue("KESTRAVA_BENCH_LARGE_LIST_N");
    if (asked > 0)
        entries = asked;
    const QString what =
        QStringLiteral("Resident memory after gathering %1 small JPEGs, per entry beyond the "
                       "thumbnails' budget")
            .arg(entries);
    QTemporaryDir root;
    QJsonObject m;
    const bool made = root.isValid() && MakeTree(root.path(), entries);
    if (made) {
        QProcess p;
        // The child's stderr is forwarded to this process, while its stdout is captured for the
        // JSON.
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kLargeListProbe), QStringLiteral("1"));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--memory-probe"), root.path() + QStringLiteral("/tree")});
        // Waits without a limit. A crash or a nonzero exit leaves m empty.
        if (p.waitForFinished(-1) && p.exitCode() == 0) {
            const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
            // Only the last line is parsed, so earlier output does not interfere. A missing or
            // malformed line gives an empty object.
            m = QJsonDocument::fromJson(lines.value(lines.size() - 1)).object();
        }
    }
    report.Figures()[QStringLiteral("largeList")] = m;
    const int n = m.value(QStringLiteral("entries")).toInt();
    // An empty m also ends up here, because a missing "entries" reads as 0.
    if (n <= 0) {
        report.Add({what,
                    made ? QStringLiteral("the walk failed") : QStringLiteral("no tree made"),
                    {},
                    {},
                    QStringLiteral("≤ 3 KiB per entry"),
                    TVerdict::Pending});
        return;
    }
    // For example, with 1,600,000,000 bytes after, 200,000,000 empty and 100,000,000 held over
    // 500000 entries, the result is 2600 bytes per entry, under the 3072-byte target.
    const double perEntry = (m.value(QStringLiteral("afterRss")).toDouble() -
                             m.value(QStringLiteral("emptyRss")).toDouble() -
                             m.value(QStringLiteral("heldBytes")).toDouble()) /
                            n;
    report.Add({what,
                FormatBytes(perEntry) + QStringLiteral(" per entry"),
                {},
                QStringLiteral("%1 of thumbnails' pixels kept (budget %2); walk %3 s")
                    .arg(FormatBytes(m.value(QStringLiteral("heldBytes")).toDouble()),
                         FormatBytes(m.value(QStringLiteral("budget")).toDouble()))
                    .arg(m.value(QStringLiteral("walkMs")).toDouble() / 1000, 0, 'f', 1),
                QStringLiteral("≤ 3 KiB per entry"),
                AtMost(perEntry, 3 * 1024)});
    const double first = m.value(QStringLiteral("firstTenthMs")).toDouble();
    const double last = m.value(QStringLiteral("lastTenthMs")).toDouble();
    // A ratio exists only when both tenths are positive. The -1 defaults, or missing values, give
    // "n/a".
    const std::optional<double> ratio =
        first > 0 && last > 0 ? std::optional<double>(last / first) : std::nullopt;
    report.Add({QStringLiteral("Walk of %1 entries: time per entry in its last tenth against its "
                               "first")
                    .arg(n),
                ratio ? FormatRatio(*ratio) : QStringLiteral("n/a"),
                {},
                QStringLiteral("%1 then %2 per entry; by tenths %3")
                    .arg(FormatMs(first), FormatMs(last), TenthsText(m)),
                QStringLiteral("≤ 1.2×"),
                AtMost(ratio, 1.2)});
    for (const auto& [key, label] :
         {std::pair{QStringLiteral("endMs"), QStringLiteral("End on the full list")},
          std::pair{QStringLiteral("middleMs"), QStringLiteral("A scroll to the list's middle")}}) {
        // A -1 ("not within 10 s") is checked as 1e9, so it fails the 200 ms target.
        const double ms = m.value(key).toDouble();
        report.Add({QStringLiteral("%1 of %2 entries: its thumbnails painted").arg(label).arg(n),
                    ms >= 0 ? FormatMs(ms) : QStringLiteral("not within 10 s"),
                    {},
                    {},
                    QStringLiteral("≤ 200 ms"),
                    AtMost(ms >= 0 ? std::optional<double>(ms) : std::optional<double>(1e9), 200)});
    }
}
