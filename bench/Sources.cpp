/*
 * Gathers figures for thumbnails taken from previews embedded in camera photos or from a desktop
 * thumbnail cache, and turns them into rows. RunSources reads the preview folder and the cache
 * through once, then points XDG_CACHE_HOME at an empty folder. It switches to the real cache only
 * around the cache walks and the cache checks. It times thumbnail passes together with the bytes
 * the decode helpers read, walks the window through both sets, and then asks once per file which
 * source was chosen, to count stale previews and entries that were used. AddSourceRows sets these
 * figures against the floor decode and the plain walk it is given.
 */
#include "Sources.h"

#include "Corpus.h"
#include "Report.h"
#include "decoding/DecoderClient.h"
#include "platform/Image.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

// The bytes the helpers that this process started (those running now) have read so far, by
// /proc/<pid>/io's rchar: their files and the requests' records.
double HelpersReadBytes()
{
    // Only running helpers can be summed, so a helper that ends takes its count with it.
    double total = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!entry.front().isDigit())
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The last ')' ends the process name, even if the name itself holds one.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0 || !line.left(close).contains("(kestrava-decode"))
            continue;
        // Skipping ") " leaves the state in field 0 and the parent's pid in field 1, which must be
        // this process.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != ::getpid())
            continue;
        QFile io(QStringLiteral("/proc/%1/io").arg(entry));
        if (!io.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& l : io.readAll().split('\n'))
            if (l.startsWith("rchar:"))
                total += l.mid(6).trimmed().toDouble();
    }
    return total;
}

// The number in IMG_0123.jpg.
int NumberOf(const QString& file)
{
    static const QRegularExpression number(QStringLiteral("IMG_(\\d+)\\.jpg$"));
    const QRegularExpressionMatch m = number.match(file);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// As bench/make-corpus.sh makes them stale.
bool StalePreview(const QString& file)
{
    // A name that does not match gives -1, and -1 % 25 is -1, so such a file counts as usable.
    // IMG_0007 and IMG_0032 are stale here, and IMG_0011 and IMG_0051 in StaleEntry.
    return NumberOf(file) % 25 == 7;
}
bool StaleEntry(const QString& file)
{
    return NumberOf(file) % 40 == 11;
}

void ReadAll(const QString& dir)
{
    // Reads each file in 1 MiB chunks until a read comes back empty; the bytes are thrown away.
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            while (!file.read(1 << 20).isEmpty()) {
            }
    }
}

// Where the thumbnail of the file comes from, as RenderThumbnail would ask for it.
DecoderProtocol::TThumbSource SourceOf(const QString& file)
{
    // A failed request counts as Decoded, so it is neither a preview nor a cache entry.
    TImage target;
    const TPlatformDecode d = TDecoderClient::Shared().DecodePlatform(
        file, QSize(kEdge, kEdge), {kEdge, target.ClientWidth(), target.ClientHeight(), 1.0});
    return d.ok ? d.thumbSource : DecoderProtocol::TThumbSource::Decoded;
}

void RunReadPass(TMethod& method, const QStringList& files, double& read, int& count)
{
    // What a helper read goes with it when it ends: the same helpers serve the whole pass.
    TDecoderClient& client = TDecoderClient::Shared();
    // For the pass, the helpers' lifetime is raised to an answer count of the int maximum and an
    // hour of idle time, then set back to kHelperAnswers and kHelperIdleEnd.
    client.SetHelperLifetime(std::numeric_limits<int>::max(), std::chrono::hours(1));
    const double before = HelpersReadBytes();
    RunPass(method, files, TimeRenderThumbnail);
    read += HelpersReadBytes() - before;
    client.SetHelperLifetime(kHelperAnswers, kHelperIdleEnd);
    // count grows by the list's size on each pass, so it spans all runs.
    count += int(files.size());
}

} // namespace

TSourceFigures RunSources(const TCorpus& corpus, TMainForm& form, TBenchDialogs& dialogs, int runs,
                          bool thumbnails, bool walks, const QString& emptyCache)
{
    TSourceFigures f;
    const bool previews = !corpus.cameraPreviews.isEmpty();
    const bool cache = !corpus.cacheHome.isEmpty();
    if (previews)
        ReadAll(corpus.root + QStringLiteral("/camera-previews"));
    if (cache)
        ReadAll(corpus.cacheHome);
    // From here on, only steps that switch it explicitly see the real cache.
    const QByteArray empty = QFile::encodeName(emptyCache);
    qputenv("XDG_CACHE_HOME", empty);

    f.thumbnails = thumbnails && previews;
    for (int run = 0; f.thumbnails && run < runs; ++run) {
        Say(QStringLiteral("thumbnails of the camera set with previews, run %1 of %2")
                .arg(run + 1)
                .arg(runs));
        // Each run times the floor decode of the plain photos. It then takes the plain photos'
        // read bytes for comparison, keeping only their bytes since plain is fresh each run, and
        // times the previews into f.previews.
        RunPass(f.floor, corpus.camera, FloorScaledDecode);
        TMethod plain;
        RunReadPass(plain, corpus.camera, f.plainRead, f.plainFiles);
        RunReadPass(f.previews, corpus.cameraPreviews, f.previewRead, f.previewFiles);
    }

    f.walks = walks && (previews || cache);
    if (f.walks) {
        f.withPreviews.dir = corpus.root + QStringLiteral("/camera-previews");
        f.withPreviews.expected = int(corpus.cameraPreviews.size());
        // The cache walk uses the folder of the first camera photo, so the camera list must not be
        // empty.
        f.withCache.dir = QFileInfo(corpus.camera.front()).absolutePath();
        f.withCache.expected = int(corpus.camera.size());
    }
    for (int run = 0; f.walks && run < runs; ++run) {
        if (previews) {
            Say(QStringLiteral("walk of the camera set with previews, run %1 of %2")
                    .arg(run + 1)
                    .arg(runs));
            f.withPreviews.runs.push_back(Walk(form, dialogs, f.withPreviews.dir));
        }
        if (cache) {
            Say(QStringLiteral("walk of the camera set with its cache entries, run %1 of %2")
                    .arg(run + 1)
                    .arg(runs));
            // The real cache is set for this walk only and then cleared again.
            qputenv("XDG_CACHE_HOME", QFile::encodeName(corpus.cacheHome));
            f.withCache.runs.push_back(Walk(form, dialogs, f.withCache.dir));
            qputenv("XDG_CACHE_HOME", empty);
        }
    }

    // Every source asked for once: the stale ones must never be used, the others should be.
    using DecoderProtocol::TThumbSource;
    // Previews and cache entries go into the same stale and usable totals; used adds 1 only when
    // the chosen source matches the kind being checked.
    for (const QString& file : corpus.cameraPreviews) {
        const bool used = SourceOf(file) == TThumbSource::Preview;
        (StalePreview(file) ? f.stale : f.usable)++;
        (StalePreview(file) ? f.staleUsed : f.usableUsed) += used;
    }
    if (cache) {
        qputenv("XDG_CACHE_HOME", QFile::encodeName(corpus.cacheHome));
        for (const QString& file : corpus.camera) {
            const bool used = SourceOf(file) == TThumbSource::Cache;
            (StaleEntry(file) ? f.stale : f.usable)++;
            (StaleEntry(file) ? f.staleUsed : f.usableUsed) += used;
        }
        qputenv("XDG_CACHE_HOME", empty);
    }
    return f;
}

void AddSourceRows(TReport& report, const TSourceFigures& f, const TWalkSeries& plainWalk,
                   const QString& pending)
{
    report.AddSection(
        QStringLiteral("Thumbnails from the camera's preview and the desktop's cache"));
    const TSummary previews = f.previews.Files(), floor = f.floor.Files();
    // No timed preview files means the passes did not run, so the row stays pending.
    if (previews.count == 0) {
        report.Add({QStringLiteral("RenderThumbnail, camera set with embedded previews"),
                    pending,
                    pending,
                    {},
                    QStringLiteral("≤ 0.1× floor"),
                    TVerdict::Pending});
    } else {
        // For example, a 4 ms preview median against an 80 ms floor gives 0.05, which meets ≤ 0.1.
        const double ratio = previews.median / floor.median;
        // Files per run is previewFiles divided by the number of runs, taken from the floor's run
        // totals and clamped to at least 1.
        report.Add({QStringLiteral("RenderThumbnail, camera set with embedded previews (%1 files × "
                                   "%2 runs)")
                        .arg(f.previewFiles / std::max<std::size_t>(1, f.floor.runTotals.size()))
                        .arg(f.floor.runTotals.size()),
                    FormatMs(previews.median), FormatMs(previews.p95),
                    QStringLiteral("%1 floor (%2)").arg(FormatRatio(ratio), FormatMs(floor.median)),
                    QStringLiteral("≤ 0.1× floor"),
                    ratio <= 0.1 ? TVerdict::Met : TVerdict::Missed});
        // std::max keeps a pass without files from dividing by zero.
        const double perFile = f.previewRead / std::max(1, f.previewFiles);
        const double plainPerFile = f.plainRead / std::max(1, f.plainFiles);
        report.Add({QStringLiteral("Helpers' read bytes per thumbnail, camera set with previews "
                                   "(rchar, requests included)"),
                    FormatBytes(perFile),
                    {},
                    QStringLiteral("%1 without previews").arg(FormatBytes(plainPerFile)),
                    QStringLiteral("≤ 128 KiB"),
                    perFile <= 128 * 1024 ? TVerdict::Met : TVerdict::Missed});
    }
    // Pending when either series is empty. Otherwise speedup = without / with, e.g. 2400 / 250 =
    // 9.6, which meets the target only if the series is also complete.
    auto walkRow = [&](const QString& what, const TWalkSeries& s) {
        if (s.runs.empty() || plainWalk.runs.empty()) {
            report.Add(
                {what, pending, pending, {}, QStringLiteral("≥ 8× faster"), TVerdict::Pending});
            return;
        }
        const TSummary with = Summarize(s.Field(&TWalk::total));
        const TSummary without = Summarize(plainWalk.Field(&TWalk::total));
        const double speedup = without.median / with.median;
        report.Add(
            {what + QStringLiteral(" (%1 pictures × %2 runs)").arg(s.expected).arg(s.runs.size()),
             FormatMs(with.median), FormatMs(with.p95),
             QStringLiteral("%1 faster than without (%2)")
                 .arg(FormatRatio(speedup), FormatMs(without.median)),
             QStringLiteral("≥ 8× faster"),
             s.Complete() && speedup >= 8 ? TVerdict::Met : TVerdict::Missed});
    };
    walkRow(QStringLiteral("Walk of the camera set with embedded previews"), f.withPreviews);
    walkRow(QStringLiteral("Walk of the camera set with a filled thumbnail cache"), f.withCache);
    // The row appears only if any preview or cache entry was checked.
    if (f.stale + f.usable > 0)
        report.Add({QStringLiteral("Stale previews and cache entries used"),
                    QStringLiteral("%1 of %2").arg(f.staleUsed).arg(f.stale),
                    {},
                    QStringLiteral("%1 of %2 usable ones used").arg(f.usableUsed).arg(f.usable),
                    QStringLiteral("none"),
                    f.staleUsed == 0 ? TVerdict::Met : TVerdict::Missed});
    // The figures are stored under "sources" whatever was measured, with pending cases included.
    QJsonObject& fig = report.Figures();
    fig[QStringLiteral("sources")] = QJsonObject{
        {QStringLiteral("previewMedianMs"), previews.median},
        {QStringLiteral("floorMedianMs"), floor.median},
        {QStringLiteral("previewReadBytesPerFile"), f.previewRead / std::max(1, f.previewFiles)},
        {QStringLiteral("plainReadBytesPerFile"), f.plainRead / std::max(1, f.plainFiles)},
        {QStringLiteral("walkWithPreviewsMs"),
         Summarize(f.withPreviews.Field(&TWalk::total)).median},
        {QStringLiteral("walkWithCacheMs"), Summarize(f.withCache.Field(&TWalk::total)).median},
        {QStringLiteral("walkWithoutMs"), Summarize(plainWalk.Field(&TWalk::total)).median},
        {QStringLiteral("staleUsed"), f.staleUsed},
        {QStringLiteral("stale"), f.stale}};
}
