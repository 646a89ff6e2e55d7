/*
 * Times how long the main loop's turns grow while the thumbnail strip has to draw evicted
 * thumbnails again. It writes count PNG pictures under .jpg names into a scratch folder and opens
 * that folder through the form's open action. For each of five scroll targets it shrinks the large
 * image list's budget and restores it, scrolls, and records the longest turn until every visible
 * item is held. The per-scroll values go to the report's figures, and one row gives the median and
 * worst against a 50 ms target, or notes a failure.
 */
#include "Redraws.h"

#include "BenchDialogs.h"
#include "MainUnit.h"
#include "Report.h"
#include "Stats.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/ImageList.h"
#include "platform/ListView.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

// Milliseconds the worst scroll's longest turn may take.
constexpr int kRedrawTarget = 50;

// A picture Qt's JPEG reader refuses (PNG bytes) and FreeImage reads by its content.
bool WritePngNamedJpeg(const QString& path, int seed)
{
    QImage image(2400, 1800, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 2400, 1800);
    // Hues step by 37 degrees per seed: seed 3 gives 111 at one corner and 231 at the other.
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 200, 230));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 160, 90));
    painter.fillRect(image.rect(), gradient);
    painter.end();
    return image.save(path, "PNG", 90);
}

bool AllShownHeld(const TListView& strip, const TImageList& images)
{
    const QRect view = strip.viewport()->rect();
    bool any = false;
    for (int i = 0; i < strip.Count(); ++i) {
        if (!strip.visualItemRect(strip.item(i)).intersects(view))
            continue;
        any = true;
        if (!images.Held(i))
            return false;
    }
    // False when no item is visible, so an empty or hidden strip never counts as shown.
    return any;
}

// The main loop's turns until the strip shows all it shows, or 20 s: the longest of them.
double LongestTurnUntilShown(TMainForm& form)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double longest = 0;
    QTimer tick;
    // An interval-0 timer fires once per loop turn, so the gap between two firings is the length
    // of one turn.
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, double(now - last) / 1e6);
        last = now;
        if (AllShownHeld(*form.PicListView, *form.ImageListLarge) || clock.elapsed() > 20000)
            loop.quit();
    });
    tick.start();
    loop.exec();
    // -1 when the 20 s ran out with something still not held.
    return AllShownHeld(*form.PicListView, *form.ImageListLarge) ? longest : -1;
}

} // namespace

void AddRedrawRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs, const QString& scratch,
                   int count)
{
    const QString what =
        QStringLiteral("Scrolling a strip of %1 evicted FreeImage-only thumbnails (2400×1800 "
                       "PNGs named .jpg): longest message turn")
            .arg(count);
    const QString folder = QDir(scratch).filePath(QStringLiteral("freeimage-only"));
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        // Names are padded to three digits: i = 7 gives p007.jpg.
        if (!WritePngNamedJpeg(folder + QStringLiteral("/p%1.jpg").arg(i, 3, 10, QLatin1Char('0')),
                               i)) {
            report.Add({what,
                        QStringLiteral("no pictures made"),
                        {},
                        {},
                        QStringLiteral("≤ %1 ms").arg(kRedrawTarget),
                        TVerdict::Pending});
            // Nothing is opened when a picture cannot be written.
            return;
        }
    }
    TImageList& images = *form.ImageListLarge;
    // Kept so that each scroll can restore it after shrinking it.
    const qint64 budget = images.Budget();
    dialogs.QueueDirectory(folder);
    form.ActionOpenDir->trigger();
    Settle();
    TListView& strip = *form.PicListView;
    form.show();
    strip.show();
    Settle();
    std::vector<double> turns;
    QJsonArray each;
    // A helper started in the scroll costs the window its start (a fork of this process).
    const int startsBefore = TDecoderClient::Shared().StartCount();
    bool shown = true;
    // With count 100 the strip goes to items 99, 0, 50, 99 and 0.
    for (const int to : {count - 1, 0, count / 2, count - 1, 0}) {
        // Every thumbnail's pixels let go but those drawn last, with room again for all that
        // the strip shows: each of them is drawn again.
        images.SetBudget(qint64(images.Width()) * images.Height() * 4);
        images.SetBudget(budget);
        strip.scrollToItem(strip.item(to), QAbstractItemView::PositionAtCenter);
        // The strip asks for what it lacks as it paints.
        strip.viewport()->update();
        const double longest = LongestTurnUntilShown(form);
        // One scroll that timed out makes the whole row a miss.
        shown = shown && longest >= 0;
        if (longest >= 0)
            turns.push_back(longest);
        // Figures keep -1 for a timed-out scroll, while turns holds only the measured ones.
        each.append(longest);
    }
    form.ActionClear->trigger();
    Settle();
    report.Figures()[QStringLiteral("redrawTurns")] = each;
    if (turns.empty() || !shown) {
        report.Add({what,
                    QStringLiteral("the thumbnails did not come"),
                    {},
                    {},
                    QStringLiteral("≤ %1 ms").arg(kRedrawTarget),
                    TVerdict::Missed});
        return;
    }
    // The verdict rests on the worst scroll; the median is shown beside it.
    const double worst = *std::max_element(turns.begin(), turns.end());
    const TSummary summary = Summarize(turns);
    report.Add({what, FormatMs(summary.median), FormatMs(worst),
                QStringLiteral("longest turn of each of %1 scrolls; %2 helpers started meanwhile")
                    .arg(turns.size())
                    .arg(TDecoderClient::Shared().StartCount() - startsBefore),
                QStringLiteral("≤ %1 ms").arg(kRedrawTarget), AtMost(worst, kRedrawTarget)});
}
