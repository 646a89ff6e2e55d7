/*
 * Turns the collected benchmark figures into the report's table, one section after another, and
 * writes the matching JSON figures. AddTable calls the section writers in a fixed order, which is
 * the order of the sections in the report. Every row carries a description, a median, a p95, a
 * note, a target and a verdict. Where a measurement is missing, the row shows the pending text
 * with a Pending verdict. Opt, Div, RatioText and Join carry that absence through, so a missing
 * figure turns into an empty note part or a Pending verdict, never a false number.
 */
#include "Table.h"

#include "BenchDialogs.h"
#include "Corpus.h"
#include "LargeList.h"
#include "Report.h"
#include "Stats.h"
#include "WalkMemory.h"
#include "decoding/DecoderClient.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

namespace {

// An empty summary gives no value, so ratios built from it are left out rather than computed from
// zeros. The member pointer picks the field, for example Opt(s, &TSummary::p95).
std::optional<double> Opt(const TSummary& s, double TSummary::*field = &TSummary::median)
{
    if (s.count == 0)
        return std::nullopt;
    return s.*field;
}

// Gives no value if either side is missing or the divisor is zero. For example, Div(1150, 1000) is
// 1.15.
std::optional<double> Div(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b || *b == 0)
        return std::nullopt;
    return *a / *b;
}

// Gives an empty string when there is no ratio, and Join then drops it.
QString RatioText(std::optional<double> ratio, const QString& to)
{
    return ratio ? FormatRatio(*ratio) + QLatin1Char(' ') + to : QString();
}

// Empty parts are dropped, so missing pieces leave no stray "; " in a note.
QString Join(const QStringList& parts)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty())
            kept.append(p);
    return kept.join(QStringLiteral("; "));
}

QJsonObject SummaryJson(const TSummary& s)
{
    return QJsonObject{{QStringLiteral("count"), s.count}, {QStringLiteral("median"), s.median},
                       {QStringLiteral("p95"), s.p95},     {QStringLiteral("min"), s.min},
                       {QStringLiteral("max"), s.max},     {QStringLiteral("total"), s.total}};
}

// Both targets of one row: missed if either is, pending if either is.
TVerdict Both(TVerdict a, TVerdict b)
{
    // Missed is checked before Pending, so a Missed target and a Pending one together give Missed.
    if (a == TVerdict::Missed || b == TVerdict::Missed)
        return TVerdict::Missed;
    if (a == TVerdict::Pending || b == TVerdict::Pending)
        return TVerdict::Pending;
    return TVerdict::Met;
}

// Display figures by file: the display rows and the first-picture rows read them.
struct TByFile
{
    std::map<QString, TSummary> show, bare, request, scaling;
};

// A file that appears in more than one display entry keeps the figures of the last one, because
// each entry overwrites the map entries for its file.
TByFile ByFile(const std::vector<TDisplay>& display)
{
    TByFile by;
    for (const TDisplay& d : display) {
        by.request[d.file] = d.request.Files();
        by.scaling[d.file] = d.scaling.Files();
        by.show[d.file] = d.show.Files();
        by.bare[d.file] = d.bare.Files();
    }
    return by;
}

// Writes the camera set's rows first, then the profiled camera row or its note, then the small
// set's rows. Only the camera set's rows are held to targets; the small set's rows are Info.
void AddThumbnailRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const int runs = f.runs;
    TThumbSet& camera = f.camera;
    TThumbSet& small = f.small;
    TMethod& cameraProfiled = f.cameraProfiled;
    TMethod& cameraPlain = f.cameraPlain;
    const QString& profiledNote = f.profiledNote;
    QJsonObject& fig = report.Figures();
    // The median and p95 columns are per-file times. Every ratio is taken between run totals, as
    // the report's closing note says.
    auto thumbRows = [&](TThumbSet& s, bool camera) {
        const TSummary fast = s.fast.Files(), full = s.full.Files(), floor = s.floor.Files();
        const auto fastRun = Opt(s.fast.Totals()), fullRun = Opt(s.full.Totals());
        const auto floorRun = Opt(s.floor.Totals()), fullFloorRun = Opt(s.fullFloor.Totals());
        const auto vipsRun = Opt(s.vips.Totals()), djpegRun = Opt(s.djpeg.Totals());
        const QString n = QStringLiteral(" (%1 files × %2 runs)").arg(s.files.size()).arg(runs);
        report.Add(
            {QStringLiteral("Floor: QImageReader scaled decode to fit 60×60, ") + s.name + n,
             FormatMs(floor.median),
             FormatMs(floor.p95),
             Join(
                 {RatioText(Div(vipsRun, floorRun), QStringLiteral("of it is vipsthumbnail")),
                  RatioText(Div(djpegRun, floorRun), QStringLiteral("of it is djpeg -scale 1/8"))}),
             {},
             TVerdict::Info});
        report.Add({QStringLiteral("Floor: full decode + smooth scale, ") + s.name,
                    FormatMs(s.fullFloor.Files().median),
                    FormatMs(s.fullFloor.Files().p95),
                    RatioText(Div(fullFloorRun, floorRun), QStringLiteral("floor")),
                    {},
                    TVerdict::Info});
        // vipsthumbnail runs once for a whole set, so its per-file figure is a run total divided
        // by the number of files. For example, 2400 ms for 40 files is 60 ms per file.
        if (!s.vips.perFile.empty())
            report.Add(
                {QStringLiteral("vipsthumbnail -s 60x60, one process, one thread, ") + s.name,
                 FormatMs(s.vips.Totals().median / s.files.size()) + QStringLiteral(" per file"),
                 FormatMs(s.vips.Totals().p95 / s.files.size()) + QStringLiteral(" per file"),
                 QStringLiteral("%1 s per set").arg(s.vips.Totals().median / 1000, 0, 'f', 1),
                 {},
                 TVerdict::Info});
        if (!s.djpeg.perFile.empty())
            report.Add({QStringLiteral("djpeg -scale 1/8, one process per file, ") + s.name,
                        FormatMs(s.djpeg.Files().median),
                        FormatMs(s.djpeg.Files().p95),
                        {},
                        {},
                        TVerdict::Info});
        // Without fast-path times there is a single Pending row for this set, and neither the
        // full-path row nor the set's JSON is written.
        if (fast.count == 0) {
            report.Add({QStringLiteral("RenderThumbnail, ") + s.name,
                        renderPending,
                        renderPending,
                        {},
                        {},
                        TVerdict::Pending});
            return;
        }
        // For example, a fast run of 1100 ms against a floor run of 1000 ms gives 1.10, which is
        // within the 1.15 target.
        const auto toFloor = Div(fastRun, floorRun);
        report.Add({QStringLiteral("RenderThumbnail, fast path, ") + s.name, FormatMs(fast.median),
                    FormatMs(fast.p95),
                    Join({RatioText(toFloor, QStringLiteral("floor")),
                          RatioText(Div(fastRun, vipsRun), QStringLiteral("vipsthumbnail")),
                          RatioText(Div(fastRun, djpegRun), QStringLiteral("djpeg"))}),
                    camera ? QStringLiteral("≤ 1.15× floor; ≤ 0.67× vipsthumbnail") : QString(),
                    camera ? Both(AtMost(toFloor, 1.15), AtMost(Div(fastRun, vipsRun), 1 / 1.5))
                           : TVerdict::Info});
        // The full-path run total over the fast-path run total; with no value for either, the
        // camera verdict is Pending.
        const auto speedup = Div(fullRun, fastRun);
        report.Add(
            {QStringLiteral("RenderThumbnail, full-decode path, ") + s.name, FormatMs(full.median),
             FormatMs(full.p95),
             Join({RatioText(Div(fullRun, floorRun), QStringLiteral("floor")),
                   RatioText(Div(fullRun, fullFloorRun), QStringLiteral("full decode + scale")),
                   speedup ? QStringLiteral("fast path %1 faster").arg(FormatRatio(*speedup))
                           : QString()}),
             camera ? QStringLiteral("fast path ≥ 3× faster") : QString(),
             camera ? (speedup ? (*speedup >= 3 ? TVerdict::Met : TVerdict::Missed)
                               : TVerdict::Pending)
                    : TVerdict::Info});
        QJsonObject j;
        // Each method is stored with per-file and per-run summaries, its slowest file and its
        // failure count.
        for (auto [key, m] : {std::pair{"floor", &s.floor},
                              {"fullDecodeScaled", &s.fullFloor},
                              {"fast", &s.fast},
                              {"full", &s.full},
                              {"vipsthumbnail", &s.vips},
                              {"djpeg", &s.djpeg}}) {
            j[QLatin1String(key)] =
                QJsonObject{{QStringLiteral("perFile"), SummaryJson(m->Files())},
                            {QStringLiteral("perRun"), SummaryJson(m->Totals())},
                            {QStringLiteral("slowestFile"), m->SlowestFile()},
                            {QStringLiteral("failures"), m->failures}};
        }
        j[QStringLiteral("files")] = int(s.files.size());
        fig[camera ? QStringLiteral("thumbnailsCamera") : QStringLiteral("thumbnailsSmall")] = j;
    };
    report.AddSection(QStringLiteral("Thumbnails: ms per file"));
    thumbRows(camera, true);
    // The profiled set is compared both to the camera floor and to cameraPlain, the same files
    // without the profile, so the cost of the colour conversion shows on its own.
    if (!cameraProfiled.perFile.empty()) {
        const TSummary profiled = cameraProfiled.Files();
        const auto profiledRun = Opt(cameraProfiled.Totals());
        const auto toFloor = Div(profiledRun, Opt(camera.floor.Totals()));
        report.Add({QStringLiteral("RenderThumbnail, fast path, camera-sized JPEGs with an Adobe "
                                   "RGB profile (converted to sRGB)"),
                    FormatMs(profiled.median), FormatMs(profiled.p95),
                    Join({RatioText(toFloor, QStringLiteral("floor")),
                          RatioText(Div(profiledRun, Opt(cameraPlain.Totals())),
                                    QStringLiteral("the same files without the profile"))}),
                    QStringLiteral("≤ 1.15× floor"), AtMost(toFloor, 1.15)});
        fig[QStringLiteral("thumbnailsCameraProfiled")] =
            QJsonObject{{QStringLiteral("perFile"), SummaryJson(profiled)},
                        {QStringLiteral("perRun"), SummaryJson(cameraProfiled.Totals())},
                        {QStringLiteral("failures"), cameraProfiled.failures}};
    } else if (!profiledNote.isEmpty()) {
        report.AddNote(profiledNote);
    }
    thumbRows(small, false);
    // Tool notes for both sets come after all the thumbnail rows.
    for (const TThumbSet* s : {&camera, &small})
        if (!s->toolNote.isEmpty())
            report.AddNote(s->name + QStringLiteral(": ") + s->toolNote.trimmed());
}

// Times both tree walks in full, then compares how the time grows from the small tree to the large
// one. The per-entry time is set against the small set's floor per file.
void AddGatheringRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const int runs = f.runs;
    TThumbSet& small = f.small;
    TWalkSeries& treeSmall = f.treeSmall;
    TWalkSeries& treeLarge = f.treeLarge;
    const bool walks = f.walks;
    QJsonObject& fig = report.Figures();
    const auto smallFloor = Opt(small.floor.Files());

    report.AddSection(QStringLiteral("Gathering: recursive walk, everything included"));
    std::optional<double> tSmall, tLarge;
    for (TWalkSeries* s : {&treeSmall, &treeLarge}) {
        const QString what =
            QStringLiteral("Walk of %1 small JPEGs (%2 runs)").arg(s->expected).arg(runs);
        if (!walks) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        // The per-run totals are summarized, and the median is kept for the growth ratio below.
        const TSummary total = Summarize(s->Field(&TWalk::total));
        (s == &treeSmall ? tSmall : tLarge) = total.median;
        // For example, 5000 ms for 1000 entries is 5 ms per entry, 200 entries/s; against a floor
        // of 3 ms that is 1.67, within the 2× target.
        const double perEntry = total.median / s->expected;
        const auto toFloor = Div(perEntry, smallFloor);
        report.Add({what, FormatMs(total.median), FormatMs(total.p95),
                    Join({QStringLiteral("%1 per entry, %2 entries/s")
                              .arg(FormatMs(perEntry))
                              .arg(qRound(1000 / perEntry)),
                          RatioText(toFloor, QStringLiteral("floor per entry"))}),
                    QStringLiteral("≤ 2× floor per entry"), AtMost(toFloor, 2.0)});
        // The key carries the tree's size, for example walk1000. The turn count is taken from the
        // first run only.
        fig[QStringLiteral("walk%1").arg(s->expected)] = QJsonObject{
            {QStringLiteral("total"), SummaryJson(total)},
            {QStringLiteral("perEntry"), perEntry},
            {QStringLiteral("turns"), s->runs.front().turns},
            {QStringLiteral("earlyEntry"), SummaryJson(Summarize(s->Field(&TWalk::earlyEntry)))},
            {QStringLiteral("lateEntry"), SummaryJson(Summarize(s->Field(&TWalk::lateEntry)))}};
    }
    // Growth is held to 1.1 × the ratio of entry counts. For example, trees of 1000 and 10000
    // entries give a limit of 11, so the time may grow at most a tenth faster than the number of
    // entries.
    if (walks) {
        const auto growth = Div(tLarge, tSmall);
        const double early = Summarize(treeLarge.Field(&TWalk::earlyEntry)).median;
        const double late = Summarize(treeLarge.Field(&TWalk::lateEntry)).median;
        report.Add({QStringLiteral("t(%1) / t(%2)").arg(treeLarge.expected).arg(treeSmall.expected),
                    growth ? FormatRatio(*growth) : QString(),
                    {},
                    QStringLiteral("time per entry: %1 in the first tenth, %2 in the last")
                        .arg(FormatMs(early), FormatMs(late)),
                    QStringLiteral("≤ 11 (×%1 the entries)")
                        .arg(double(treeLarge.expected) / treeSmall.expected, 0, 'f', 0),
                    AtMost(growth, 1.1 * treeLarge.expected / treeSmall.expected)});
    } else {
        report.Add({QStringLiteral("t(large tree) / t(small tree)"),
                    renderPending,
                    {},
                    {},
                    QStringLiteral("≤ 11"),
                    TVerdict::Pending});
    }
}

// Compares each walk's time to first picture with ShowPicture of that same file alone. The file is
// the first run's firstFile, looked up in the display figures.
void AddFirstPictureRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const std::vector<TDisplay>& display = f.display;
    TWalkSeries& treeSmall = f.treeSmall;
    TWalkSeries& cameraWalk = f.cameraWalk;
    const bool walks = f.walks;
    std::map<QString, TSummary> showByFile = ByFile(display).show;

    report.AddSection(
        QStringLiteral("Time to first picture: start of the walk to the pane's first paint"));
    for (TWalkSeries* s : {&treeSmall, &cameraWalk}) {
        const QString what = s == &cameraWalk
                                 ? QStringLiteral("Walk of the camera-sized JPEGs")
                                 : QStringLiteral("Walk of %1 small JPEGs").arg(s->expected);
        if (!walks) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        const TSummary first = Summarize(s->Field(&TWalk::firstPicture));
        // A file with no display figures gets an empty summary from the map lookup, so own has no
        // value and the verdict is Pending.
        const auto own = Opt(showByFile[s->runs.front().firstFile]);
        report.Add({what, FormatMs(first.median), FormatMs(first.p95),
                    own ? QStringLiteral("ShowPicture of that file alone: %1").arg(FormatMs(*own))
                        : QString(),
                    QStringLiteral("≤ its ShowPicture + 50 ms"),
                    own ? AtMost(first.median, *own + 50) : TVerdict::Pending});
    }
}

// The camera walk's longest gap is held against the slowest single fast-path thumbnail plus 30 ms.
// The large tree's gaps are shown for information only.
void AddResponsivenessRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const bool walks = f.walks;
    TThumbSet& camera = f.camera;
    TWalkSeries& treeSmall = f.treeSmall;
    TWalkSeries& treeLarge = f.treeLarge;
    TWalkSeries& cameraWalk = f.cameraWalk;
    QJsonObject& fig = report.Figures();
    const double cameraThumbWorst = camera.fast.SlowestFile(); // NaN while there is none

    report.AddSection(QStringLiteral("Responsiveness: longest gap between message turns"));
    if (walks) {
        // Each field is summarized over the runs. The gaps before the first turn and after the
        // last are reported apart from the gaps between turns.
        const TSummary gap = Summarize(cameraWalk.Field(&TWalk::longestGap));
        const TSummary firstGap = Summarize(cameraWalk.Field(&TWalk::firstGap));
        const TSummary tail = Summarize(cameraWalk.Field(&TWalk::tailGap));
        report.Add(
            {QStringLiteral("Walk of the camera-sized JPEGs, between turns"), FormatMs(gap.median),
             FormatMs(gap.p95),
             Join({std::isnan(cameraThumbWorst)
                       ? QString()
                       : QStringLiteral("slowest thumbnail %1").arg(FormatMs(cameraThumbWorst)),
                   LongestGapText(cameraWalk.runs.front(), camera.fast),
                   QStringLiteral("before the first turn (first display) %1, after the last "
                                  "(closing selection) %2")
                       .arg(FormatMs(firstGap.median), FormatMs(tail.median))}),
             QStringLiteral("≤ slowest thumbnail + 30 ms"),
             AtMost(gap.p95, cameraThumbWorst + 30)});
        const TSummary gapSmall = Summarize(treeLarge.Field(&TWalk::longestGap));
        report.Add({QStringLiteral("Walk of %1 small JPEGs, between turns").arg(treeLarge.expected),
                    FormatMs(gapSmall.median),
                    FormatMs(gapSmall.p95),
                    {},
                    {},
                    TVerdict::Info});
        // Only the first run's longestGapFile is kept, as the file after which the longest gap
        // came.
        fig[QStringLiteral("walkCamera")] = QJsonObject{
            {QStringLiteral("total"), SummaryJson(Summarize(cameraWalk.Field(&TWalk::total)))},
            {QStringLiteral("longestGap"), SummaryJson(gap)},
            {QStringLiteral("longestGapAfter"), cameraWalk.runs.front().longestGapFile},
            {QStringLiteral("firstGap"), SummaryJson(firstGap)},
            {QStringLiteral("tailGap"), SummaryJson(tail)},
            {QStringLiteral("firstPicture"),
             SummaryJson(Summarize(cameraWalk.Field(&TWalk::firstPicture)))}};
        fig[QStringLiteral("firstPictureSmallTree")] =
            SummaryJson(Summarize(treeSmall.Field(&TWalk::firstPicture)));
    } else {
        report.Add({QStringLiteral("Walk of the camera-sized JPEGs"),
                    renderPending,
                    renderPending,
                    {},
                    {},
                    TVerdict::Pending});
    }
}

// Two rows, one for the camera walk and one for the large small-picture tree. Each compares a
// whole walk's entries per second with the floor's files per second over the same pictures, and
// its target depends on how many decoder helpers the pool has.
void AddThroughputRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const int runs = f.runs;
    TThumbSet& camera = f.camera;
    TWalkSeries& treeLarge = f.treeLarge;
    TWalkSeries& cameraWalk = f.cameraWalk;
    const TMethod& treeFloor = f.treeFloor;
    const QStringList& treeFiles = f.treeFiles;
    QJsonObject& fig = report.Figures();
    report.AddSection(
        QStringLiteral("Every core, and a window that never freezes: throughput of a walk "
                       "against the one-core floor"));
    // Entries per second of a whole walk against the floor's files per second over the
    // same pictures, one thread: the median of the runs each.
    auto throughputRow = [&](const QString& what, const TWalkSeries& series, const TMethod& floor,
                             int floorFiles, double target, const QString& key) {
        std::vector<double> perSecond;
        // Runs with a zero total are skipped so there is no division by zero. For example, 200
        // entries in 4000 ms is 50 entries/s.
        for (const TWalk& w : series.runs)
            if (w.total > 0)
                perSecond.push_back(1000.0 * w.entries / w.total);
        const TSummary walkRate = Summarize(perSecond);
        // Where a walk's time goes on a machine whose cores are all busy.
        std::vector<double> windowCpu, helperCpu;
        // CPU per entry comes only from runs that gathered entries; runs with none are skipped.
        for (const TWalk& w : series.runs) {
            if (w.entries > 0) {
                windowCpu.push_back(w.windowCpu / w.entries);
                helperCpu.push_back(w.helperCpu / w.entries);
            }
        }
        const QString cpuText = windowCpu.empty()
                                    ? QString()
                                    : QStringLiteral("CPU per entry: window %1, helpers %2")
                                          .arg(FormatMs(Summarize(windowCpu).median),
                                               FormatMs(Summarize(helperCpu).median));
        const auto floorRun = Opt(floor.Totals());
        // For example, 40 files in a floor run of 2000 ms is 20 files/s; a walk at 50 entries/s
        // then gives a ratio of 2.5.
        const std::optional<double> floorRate =
            floorRun && *floorRun > 0 ? std::optional<double>(1000.0 * floorFiles / *floorRun)
                                      : std::nullopt;
        const auto ratio = Div(Opt(walkRate), floorRate);
        const QString targetText = QStringLiteral("≥ %1× the floor's throughput").arg(target);
        // With no usable run the row is Pending and no JSON figure is written for it.
        if (walkRate.count == 0) {
            report.Add({what, renderPending, {}, {}, targetText, TVerdict::Pending});
            return;
        }
        report.Add(
            {what,
             QStringLiteral("%1 entries/s").arg(walkRate.median, 0, 'f', 1),
             {},
             Join({ratio ? FormatRatio(*ratio) + QStringLiteral(" the floor's throughput")
                         : QString(),
                   floorRate ? QStringLiteral("floor %1 files/s (%2 files in %3, one thread)")
                                   .arg(*floorRate, 0, 'f', 1)
                                   .arg(floorFiles)
                                   .arg(FormatMs(*floorRun))
                             : QStringLiteral("floor not measured"),
                   QStringLiteral("runs from %1 to %2 entries/s")
                       .arg(walkRate.min, 0, 'f', 1)
                       .arg(walkRate.max, 0, 'f', 1),
                   QStringLiteral("%1 helpers").arg(TDecoderClient::Shared().PoolSize()), cpuText}),
             targetText,
             ratio ? (*ratio >= target ? TVerdict::Met : TVerdict::Missed) : TVerdict::Pending});
        fig[key] =
            QJsonObject{{QStringLiteral("walkEntriesPerSecond"), SummaryJson(walkRate)},
                        {QStringLiteral("floorFilesPerSecond"), floorRate.value_or(0)},
                        {QStringLiteral("floorRun"), SummaryJson(floor.Totals())},
                        {QStringLiteral("floorFiles"), floorFiles},
                        {QStringLiteral("ratio"), ratio.value_or(0)},
                        {QStringLiteral("windowCpuPerEntry"), SummaryJson(Summarize(windowCpu))},
                        {QStringLiteral("helperCpuPerEntry"), SummaryJson(Summarize(helperCpu))},
                        {QStringLiteral("helpers"), TDecoderClient::Shared().PoolSize()}};
    };
    // Eight helpers are held to what eight cores allow; fewer (a machine of two cores) to
    // what two allow.
    const bool eight = TDecoderClient::Shared().PoolSize() >= 8;
    throughputRow(QStringLiteral("Walk of the %1 camera-sized JPEGs, everything included (%2 "
                                 "runs)")
                      .arg(cameraWalk.expected)
                      .arg(runs),
                  cameraWalk, camera.floor, int(camera.files.size()), eight ? 7.0 : 1.6,
                  QStringLiteral("throughputCamera"));
    throughputRow(QStringLiteral("Walk of %1 small JPEGs (640x480), everything included (%2 "
                                 "runs)")
                      .arg(treeLarge.expected)
                      .arg(runs),
                  treeLarge, treeFloor, int(treeFiles.size()), eight ? 3.0 : 1.0,
                  QStringLiteral("throughputSmall"));
}

// One row for the walk with a file that hangs its decoder. The worst figure of each run is the
// longest tick, paint or answer wait, and the p95 of those over the runs is held to 100 ms; each
// run is also stored in the JSON.
void AddHangRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const TCorpus& corpus = f.corpus;
    const std::vector<THangWalk>& hangs = f.hangs;
    const auto hangLimit = f.hangLimit;
    QJsonObject& fig = report.Figures();
    // The picture count in the description is capped at kHangPictures.
    const QString what =
        QStringLiteral("Walk of %1 pictures and a file that hangs its decoder (limit %2 s): "
                       "longest a paint or an assistive question waits")
            .arg(std::min<qsizetype>(kHangPictures, corpus.small.size()))
            .arg(std::chrono::duration<double>(hangLimit).count());
    if (hangs.empty()) {
        report.Add({what,
                    renderPending,
                    renderPending,
                    {},
                    QStringLiteral("≤ 100 ms"),
                    TVerdict::Pending});
    } else {
        std::vector<double> longest, tick, paint, answer, total, first, later;
        QJsonArray runs;
        int requests = 0, asked = 0;
        for (const THangWalk& h : hangs) {
            longest.push_back(h.Longest());
            tick.push_back(h.tick);
            paint.push_back(h.paint);
            answer.push_back(h.answer);
            total.push_back(h.total);
            first.push_back(h.firstTick);
            later.push_back(h.laterTick);
            // Requests and hostile asks are the largest seen in any run, not totals.
            requests = std::max(requests, h.requests);
            asked = std::max(asked, h.hostileAsked);
            runs.append(QJsonObject{{QStringLiteral("total"), h.total},
                                    {QStringLiteral("longestTick"), h.tick},
                                    {QStringLiteral("firstTick"), h.firstTick},
                                    {QStringLiteral("longestLaterTick"), h.laterTick},
                                    {QStringLiteral("longestPaint"), h.paint},
                                    {QStringLiteral("longestAnswer"), h.answer},
                                    {QStringLiteral("ticks"), h.ticks},
                                    {QStringLiteral("paints"), h.paints},
                                    {QStringLiteral("answers"), h.answers},
                                    {QStringLiteral("entries"), h.entries},
                                    {QStringLiteral("thumbnails"), h.thumbnails},
                                    {QStringLiteral("requests"), h.requests},
                                    {QStringLiteral("hostileAsked"), h.hostileAsked}});
        }
        const TSummary worst = Summarize(longest);
        const double limitMs = double(hangLimit.count());
        const double walkMs = Summarize(total).median;
        // The note calls the cost one limit when the walk's median is under twice limitMs. For
        // example, with limitMs 2000, a 3100 ms walk counts as one limit and a 4500 ms walk as
        // more than one.
        report.Add({what, FormatMs(worst.median), FormatMs(worst.p95),
                    Join({QStringLiteral("longest of the runs: a 10 ms timer's tick %1, a "
                                         "repaint %2, an assistive question %3")
                              .arg(FormatMs(Summarize(tick).max), FormatMs(Summarize(paint).max),
                                   FormatMs(Summarize(answer).max)),
                          QStringLiteral("the first tick came %1 after the command, the longest "
                                         "interval after it was %2")
                              .arg(FormatMs(Summarize(first).max), FormatMs(Summarize(later).max)),
                          QStringLiteral("the walk took %1 s, %2 the limit: the file cost %3")
                              .arg(walkMs / 1000, 0, 'f', 2)
                              .arg(FormatRatio(walkMs / limitMs))
                              .arg(walkMs < 2 * limitMs ? QStringLiteral("one limit")
                                                        : QStringLiteral("more than one limit")),
                          QStringLiteral("the program asked for it %1 times, the helpers took "
                                         "%2 requests for the walk's %3 files")
                              .arg(asked)
                              .arg(requests)
                              .arg(hangs.front().entries)}),
                    QStringLiteral("≤ 100 ms"), AtMost(worst.p95, 100)});
        fig[QStringLiteral("hangWalk")] =
            QJsonObject{{QStringLiteral("limitMs"), limitMs},
                        {QStringLiteral("longest"), SummaryJson(worst)},
                        {QStringLiteral("longestTick"), SummaryJson(Summarize(tick))},
                        {QStringLiteral("firstTick"), SummaryJson(Summarize(first))},
                        {QStringLiteral("longestLaterTick"), SummaryJson(Summarize(later))},
                        {QStringLiteral("longestPaint"), SummaryJson(Summarize(paint))},
                        {QStringLiteral("longestAnswer"), SummaryJson(Summarize(answer))},
                        {QStringLiteral("total"), SummaryJson(Summarize(total))},
                        {QStringLiteral("runs"), runs}};
    }
}

// Checks what a request to the guarded decoder adds on top of a bare decode, and how long the next
// request takes after a helper is killed.
void AddDecoderRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    TThumbSet& camera = f.camera;
    const TDecoderFigures& decoder = f.decoder;
    QJsonObject& fig = report.Figures();
    report.AddSection(QStringLiteral("Guarded decoder"));
    if (decoder.request.count == 0) {
        report.Add({QStringLiteral("One request, 1-pixel PNG"),
                    renderPending,
                    renderPending,
                    {},
                    {},
                    TVerdict::Pending});
    } else {
        // The extra cost is the difference of the two medians. It meets the target if it is under
        // 0.5 ms, or under 5 % of a camera fast-path thumbnail's median; for example, 0.8 ms
        // beside a 40 ms thumbnail is 2 %, which meets it.
        const double extra = decoder.request.median - decoder.bare.median;
        const auto cameraFast = Opt(camera.fast.Files());
        const auto share = Div(extra, cameraFast);
        report.Add(
            {QStringLiteral("One request, 1-pixel PNG (%1 requests)").arg(decoder.request.count),
             FormatMs(decoder.request.median), FormatMs(decoder.request.p95),
             Join({QStringLiteral("bare decode %1, so %2 beside it")
                       .arg(FormatMs(decoder.bare.median), FormatMs(extra)),
                   share ? QStringLiteral("%1 % of a camera thumbnail").arg(*share * 100, 0, 'f', 2)
                         : QString()}),
             QStringLiteral("< 0.5 ms beside the decode, or < 5 % of a camera thumbnail"),
             extra < 0.5 || (share && *share < 0.05) ? TVerdict::Met : TVerdict::Missed});
        // Shown for information only. The note sets the number of restarts beside the number of
        // kills timed.
        report.Add({QStringLiteral("Helper killed: the next request, restart included (a "
                                   "client of one helper)"),
                    FormatMs(decoder.afterCrash.median),
                    FormatMs(decoder.afterCrash.p95),
                    QStringLiteral("%1 restarts for %2 kills")
                        .arg(decoder.restarts)
                        .arg(decoder.afterCrash.count),
                    {},
                    TVerdict::Info});
        fig[QStringLiteral("decoder")] =
            QJsonObject{{QStringLiteral("request"), SummaryJson(decoder.request)},
                        {QStringLiteral("bare"), SummaryJson(decoder.bare)},
                        {QStringLiteral("afterCrash"), SummaryJson(decoder.afterCrash)},
                        {QStringLiteral("restarts"), decoder.restarts}};
    }
}

// One row for each of the three large files, comparing ShowPicture with a bare full decode of the
// same file. The note breaks it down into the helper's answer and the pane's smooth scaling.
void AddDisplayRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const TCorpus& corpus = f.corpus;
    const QSize paneSize = f.paneSize;
    const std::vector<TDisplay>& display = f.display;
    const bool displays = f.displays;
    QJsonObject& fig = report.Figures();
    auto [showByFile, bareByFile, requestByFile, scalingByFile] = ByFile(display);

    report.AddSection(QStringLiteral("Display: ShowPicture and the pane's paint, pane %1×%2")
                          .arg(paneSize.width())
                          .arg(paneSize.height()));
    // The pane size used for the figures is stated whenever it is not the intended kPane.
    if (paneSize != kPane)
        report.AddNote(QStringLiteral("The pane could not be sized to %1×%2 and measured %3×%4.")
                           .arg(kPane.width())
                           .arg(kPane.height())
                           .arg(paneSize.width())
                           .arg(paneSize.height()));
    QJsonObject displayJson;
    for (const QString& f : {corpus.largeJpeg, corpus.largePng, corpus.largeTiff}) {
        const QString what = QFileInfo(f).fileName();
        // A file that was not measured gets empty summaries from the map lookup, so its row is
        // Pending.
        const TSummary show = showByFile[f], bare = bareByFile[f];
        if (!displays || show.count == 0) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        const auto ratio = Div(show.median, bare.median);
        // A JPEG is decoded at the pane's size (DCT scaling); the others decode in full and
        // are reduced in the helper.
        const double target = f == corpus.largeJpeg ? 0.5 : 1.1;
        report.Add(
            {what, FormatMs(show.median), FormatMs(show.p95),
             Join({RatioText(ratio,
                             QStringLiteral("bare full decode (%1)").arg(FormatMs(bare.median))),
                   QStringLiteral("of it: helper's answer %1, pane's smooth scaling %2")
                       .arg(FormatMs(requestByFile[f].median), FormatMs(scalingByFile[f].median))}),
             QStringLiteral("≤ %1× bare full decode").arg(target), AtMost(ratio, target)});
        displayJson[what] =
            QJsonObject{{QStringLiteral("show"), SummaryJson(show)},
                        {QStringLiteral("helperAnswer"), SummaryJson(requestByFile[f])},
                        {QStringLiteral("paneScaling"), SummaryJson(scalingByFile[f])},
                        {QStringLiteral("bare"), SummaryJson(bare)}};
    }
    fig[QStringLiteral("display")] = displayJson;
}

// The p95 from the key press to the pane's paint is held to 30 ms. Keys whose photo was not
// painted are counted as failures, and the JSON is written even when there are no figures.
void AddNextPhotoRow(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const TMethod& nextPhoto = f.nextPhoto;
    QJsonObject& fig = report.Figures();
    const QString what =
        QStringLiteral("The next camera photo, Down key after the window was idle: key to "
                       "the pane's paint of it");
    const TSummary next = nextPhoto.Files();
    if (next.count == 0)
        report.Add(
            {what, renderPending, renderPending, {}, QStringLiteral("≤ 30 ms"), TVerdict::Pending});
    else
        report.Add(
            {what, FormatMs(next.median), FormatMs(next.p95),
             Join({QStringLiteral("%1 keys").arg(next.count),
                   nextPhoto.failures > 0 ? QStringLiteral("%1 not painted").arg(nextPhoto.failures)
                                          : QString()}),
             QStringLiteral("≤ 30 ms"), AtMost(next.p95, 30)});
    fig[QStringLiteral("nextPhoto")] =
        QJsonObject{{QStringLiteral("keyToPaint"), SummaryJson(next)},
                    {QStringLiteral("failures"), nextPhoto.failures}};
}

// Shown for information only, without a target.
void AddCopyToBitmapRow(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const TMethod& copyToBitmap = f.copyToBitmap;
    QJsonObject& fig = report.Figures();
    const QString what = QStringLiteral(
        "CopyToBitmap, 4000×3000 at 24 bits: FreeImage's picture into the pane's bitmap");
    const TSummary copy = copyToBitmap.Files();
    if (copy.count == 0)
        report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
    else
        report.Add({what,
                    FormatMs(copy.median),
                    FormatMs(copy.p95),
                    copyToBitmap.failures > 0
                        ? QStringLiteral("%1 copies failed").arg(copyToBitmap.failures)
                        : QString(),
                    {},
                    TVerdict::Info});
    fig[QStringLiteral("copyToBitmap")] =
        QJsonObject{{QStringLiteral("perCopy"), SummaryJson(copy)},
                    {QStringLiteral("failures"), copyToBitmap.failures}};
}

// Per-entry memory is the large tree's resident growth above the empty window, divided by its
// entries. For example, 300 MB over 10000 entries is 30 KB, exactly at the limit.
void AddMemoryRows(TReport& report, TTableFigures& f, const QString& renderPending)
{
    const QJsonObject& memShown = f.memShown;
    const QJsonObject& memSmall = f.memSmall;
    const QJsonObject& memLarge = f.memLarge;
    QJsonObject& fig = report.Figures();
    report.AddSection(QStringLiteral("Memory"));
    if (!memLarge.isEmpty() && memLarge.value(QStringLiteral("entries")).toInt() > 0) {
        const double entries = memLarge.value(QStringLiteral("entries")).toDouble();
        const double perEntry = (memLarge.value(QStringLiteral("afterRss")).toDouble() -
                                 memLarge.value(QStringLiteral("emptyRss")).toDouble()) /
                                entries;
        QString slope;
        if (!memSmall.isEmpty() && memSmall.value(QStringLiteral("entries")).toInt() > 0) {
            // The slope between the two trees cancels costs that do not grow with the number of
            // entries. For example, 200 MB more for 9000 more entries is about 22 KB per added
            // entry.
            const double d = (memLarge.value(QStringLiteral("afterRss")).toDouble() -
                              memSmall.value(QStringLiteral("afterRss")).toDouble()) /
                             (entries - memSmall.value(QStringLiteral("entries")).toDouble());
            slope = QStringLiteral("%1 per added entry between %2 and %3 entries")
                        .arg(FormatBytes(d))
                        .arg(memSmall.value(QStringLiteral("entries")).toInt())
                        .arg(int(entries));
        }
        report.Add(
            {QStringLiteral("Resident memory after gathering %1 entries, above the empty window")
                 .arg(int(entries)),
             FormatBytes(perEntry) + QStringLiteral(" per entry"),
             {},
             Join({slope, QStringLiteral("a 60×60 thumbnail's pixels are 14.1 KiB")}),
             QStringLiteral("≤ 30 KB per entry"),
             AtMost(perEntry, 30000)});
        // Both peak figures come from the large tree's record.
        report.Add(
            {QStringLiteral("Peak resident memory, %1 entries").arg(int(entries)),
             FormatBytes(memLarge.value(QStringLiteral("peakRss")).toDouble()),
             {},
             QStringLiteral("empty window %1; decoder helpers' peak %2 each at most (%3 helpers)")
                 .arg(FormatBytes(memLarge.value(QStringLiteral("emptyRss")).toDouble()),
                      FormatBytes(memLarge.value(QStringLiteral("helperPeakRss")).toDouble()))
                 .arg(memLarge.value(QStringLiteral("helpers")).toInt()),
             {},
             TVerdict::Info});
    } else {
        report.Add({QStringLiteral("Resident memory per entry"),
                    renderPending,
                    {},
                    {},
                    QStringLiteral("≤ 30 KB per entry"),
                    TVerdict::Pending});
    }
    {
        const QString what = QStringLiteral(
            "Resident memory while a 6000×4000 picture is shown (its neighbours kept), above the "
            "empty window");
        // Only the resident growth while the picture is shown is counted, and it is held to 40 MB.
        if (!memShown.isEmpty() && memShown.value(QStringLiteral("entries")).toInt() > 0) {
            const double above = memShown.value(QStringLiteral("afterRss")).toDouble() -
                                 memShown.value(QStringLiteral("emptyRss")).toDouble();
            report.Add({what,
                        FormatBytes(above),
                        {},
                        QStringLiteral("a full-size copy of its pixels is 91.6 MiB"),
                        QStringLiteral("≤ 40 MB"),
                        AtMost(above, 40e6)});
        } else {
            report.Add({what, renderPending, {}, {}, QStringLiteral("≤ 40 MB"), TVerdict::Pending});
        }
    }
    // Further memory rows come from their own writers, before the memory figures are stored.
    AddLargeListRows(report, f);
    AddWalkMemoryRows(report, f.memWalk, renderPending);
    fig[QStringLiteral("memory")] = QJsonObject{{QStringLiteral("smallTree"), memSmall},
                                                {QStringLiteral("largeTree"), memLarge},
                                                {QStringLiteral("pictureShown"), memShown}};
    // On Linux ru_maxrss is in kilobytes, hence the ×1024 to store bytes. It covers the bench
    // process only.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fig[QStringLiteral("benchPeakRss")] = double(usage.ru_maxrss) * 1024;
}

// Adds the messages the program showed, at most 200 characters of the first in the note and at
// most 20 in the JSON, then the fixed method notes and a load warning.
void AddNotes(TReport& report, TTableFigures& f)
{
    const TBenchDialogs& dialogs = f.dialogs;
    QJsonObject& fig = report.Figures();
    if (!dialogs.Shown().isEmpty()) {
        report.AddNote(
            QStringLiteral("The program showed %1 message(s) during the run, the first: %2")
                .arg(dialogs.Shown().size())
                .arg(dialogs.Shown().front().left(200)));
        fig[QStringLiteral("messages")] = QJsonArray::fromStringList(dialogs.Shown().mid(0, 20));
    }
    report.AddNote(QStringLiteral(
        "Medians and 95th percentiles are over every file of every run; ratios compare the "
        "time of a whole set, run by run (median of the runs). The gap between message "
        "turns is timed with an event the loop hands back each turn, and while the window "
        "waits for a decode."));
    report.AddNote(QStringLiteral(
        "Throughput is a whole walk's entries per second against the floor's files per second "
        "over the same pictures on one thread. The walk with the hanging file is timed from "
        "three sides that bypass the program's guard (which holds handlers while it waits): "
        "the ticks of a 10 ms timer, a repaint of the pane asked for on each tick, and the "
        "accessible name of the file list asked for every 10 ms from another thread, as an "
        "assistive bridge's calls arrive."));
    // Other work on the machine slows the walks most, whose helpers want every core.
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    // The fields are the 1, 5 and 15 minute load averages. If the file cannot be read the list is
    // empty and no warning is given.
    const QStringList load = loadavg.open(QIODevice::ReadOnly)
                                 ? QString::fromLatin1(loadavg.readAll()).split(QLatin1Char(' '))
                                 : QStringList();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // The 15-minute average is compared with a quarter of the online cores. For example, on 8
    // cores the warning appears above a load of 2.0.
    if (load.size() >= 3 && load[2].toDouble() > double(cores) / 4) {
        report.AddNote(QStringLiteral("The machine was not idle: load averages over 1, 5 and 15 "
                                      "minutes of %1, %2 and %3 at the end, on %4 cores; other "
                                      "work shows in every figure, most in the walks' throughput.")
                           .arg(load[0], load[1], load[2])
                           .arg(cores));
    }
}

} // namespace

// The section writers run in this fixed order, which is the order of the sections in the report.
// All of them share the same pending text: "not run" when only some parts were selected, "pending"
// otherwise.
void AddTable(TReport& report, TTableFigures& f)
{
    // Not measured: the code is not there yet, or --only left the part out.
    const QString renderPending =
        !f.onlySome ? QStringLiteral("pending") : QStringLiteral("not run");
    AddThumbnailRows(report, f, renderPending);
    AddGatheringRows(report, f, renderPending);
    AddFirstPictureRows(report, f, renderPending);
    AddResponsivenessRows(report, f, renderPending);
    AddThroughputRows(report, f, renderPending);
    AddHangRows(report, f, renderPending);
    AddDecoderRows(report, f, renderPending);
    AddDisplayRows(report, f, renderPending);
    AddNextPhotoRow(report, f, renderPending);
    AddCopyToBitmapRow(report, f, renderPending);
    AddMemoryRows(report, f, renderPending);
    AddNotes(report, f);
}
