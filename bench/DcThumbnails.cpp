/*
 * Times, in this process, thumbnails made from the DC scans of a set's progressive JPEGs against a
 * floor decode, and compares those pictures with Qt's reader at 1/8. RunDcThumbnails first keeps
 * the files whose first 256 KiB show progressive coding. It then compares the pictures once, pixel
 * by pixel, both at 1/8 and after both are scaled into the thumbnail box. Finally it times `runs`
 * passes of each method by this thread's CPU time. AddDcRows turns these figures into one report
 * row with a 0.2× target, plus a JSON block of the same numbers.
 */
#include "DcThumbnails.h"

#include "Report.h"
#include "helper/JpegDcThumbnail.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QJsonObject>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace {

// Reads the CPU time used by this thread alone, so time spent waiting or in other threads is not
// counted. For example, 2 s and 500000 ns gives 2000.5 ms.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Returns an empty array when the file cannot be opened, and the decoders then receive empty
// input.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the largest size with the same aspect ratio inside a kEdge square. For example, a
// 500×375 picture in a 60-pixel box becomes 60×45.
QSize FitThumbnail(QSize size)
{
    return size.scaled(kEdge, kEdge, Qt::KeepAspectRatio);
}

// What the helper does for such a thumbnail before its colours and its turn: the file read
// whole, its DC scans, the picture scaled from 1/8 to fit the box.
std::optional<QImage> DcThumbnailOf(const QString& path)
{
    // When DcThumbnail refuses the bytes, the result is nullopt, which the timed pass treats as a
    // failed file.
    const QByteArray bytes = ReadAll(path);
    std::optional<QImage> image = DcThumbnail(bytes);
    if (!image)
        return std::nullopt;
    return image->scaled(FitThumbnail(image->size()), Qt::IgnoreAspectRatio,
                         Qt::SmoothTransformation);
}

// Qt's reader at exactly 1/8, as libjpeg makes it.
QImage QtEighth(const QByteArray& bytes)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, "jpeg");
    const QSize stored = reader.size();
    // Rounds each side up, as libjpeg's 1/8 scale does: 4000×3000 becomes 500×375, and a width of
    // 4001 becomes 501. This rounding is what makes the size check against the DC picture
    // meaningful.
    reader.setScaledSize(QSize((stored.width() + 7) / 8, (stored.height() + 7) / 8));
    return reader.read();
}

// Per pixel, the largest difference of any channel between two pictures of one size.
void AddDifferences(const QImage& a, const QImage& b, std::vector<int>& into)
{
    // Both pictures are converted to RGB32 so their scanlines can be read as QRgb whatever the
    // source format. The loops follow a's size, so the caller must pass pictures of equal size.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            into.push_back(std::max({std::abs(qRed(p[col]) - qRed(q[col])),
                                     std::abs(qGreen(p[col]) - qGreen(q[col])),
                                     std::abs(qBlue(p[col]) - qBlue(q[col]))}));
    }
}

// nth_element reorders the values in place only as far as the middle element needs. For an even
// count this gives the upper middle, so {1,2,3,4} yields 3. An empty list gives -1, the same as
// the fields' "not measured" default.
double MedianOf(std::vector<int>& values)
{
    if (values.empty())
        return -1;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

int LargestOf(const std::vector<int>& values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

} // namespace

TDcFigures RunDcThumbnails(const QStringList& files, int runs)
{
    TDcFigures f;
    QStringList progressive;
    // The file is read whole, but only its first 256 KiB are passed to the progressive check.
    for (const QString& path : files)
        if (CodesProgressively(ReadAll(path).left(256 * 1024)))
            progressive << path;
    f.files = int(progressive.size());

    // The pictures, once: at 1/8 against Qt's, and as thumbnails of both.
    std::vector<int> eighth, thumbs;
    for (const QString& path : progressive) {
        const QByteArray bytes = ReadAll(path);
        const std::optional<QImage> dc = DcThumbnail(bytes);
        const QImage qt = QtEighth(bytes);
        // A refused file adds no differences, but it stays in the progressive list and is still
        // timed in the DC pass.
        if (!dc || qt.isNull() || dc->size() != qt.size()) {
            ++f.refused;
            continue;
        }
        AddDifferences(*dc, qt, eighth);
        // Both pictures are scaled to the same box, computed from Qt's size, so the second
        // comparison also gets equal sizes.
        const QSize fit = FitThumbnail(qt.size());
        AddDifferences(dc->scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                       qt.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), thumbs);
    }
    f.largest = LargestOf(eighth);
    f.median = MedianOf(eighth);
    f.thumbLargest = LargestOf(thumbs);
    f.thumbMedian = MedianOf(thumbs);

    // Wraps a work function into one that returns the thread CPU milliseconds the work took, or
    // NaN when the work reports failure.
    const auto cpuOf = [](const std::function<bool(const QString&)>& work) {
        return [work](const QString& path) {
            const double t0 = ThreadCpuMs();
            const bool ok = work(path);
            return ok ? ThreadCpuMs() - t0 : std::nan("");
        };
    };
    // The same floor function serves both the whole set and the progressive subset, so the two
    // figures differ only in their files.
    const auto floor =
        cpuOf([](const QString& path) { return !std::isnan(FloorScaledDecode(path)); });
    // Within each run the DC pass comes first, then the floor over all files, then the floor over
    // the progressive files.
    for (int run = 0; run < runs; ++run) {
        Say(QStringLiteral("DC-scan thumbnails, run %1 of %2").arg(run + 1).arg(runs));
        RunPass(f.dc, progressive,
                cpuOf([](const QString& path) { return DcThumbnailOf(path).has_value(); }));
        RunPass(f.floor, files, floor);
        RunPass(f.ownFloor, progressive, floor);
    }
    return f;
}

void AddDcRows(TReport& report, const TDcFigures& f, int runs, const QString& pending)
{
    report.AddSection(QStringLiteral("Thumbnails of progressive JPEGs from their DC scans"));
    const QString what = QStringLiteral("DC-scan thumbnail, the camera set's progressive JPEGs, "
                                        "CPU per file (%1 files × %2 runs)")
                             .arg(f.files)
                             .arg(runs);
    const QString target = QStringLiteral("≤ 0.2× floor in CPU per file");
    const TSummary dc = f.dc.Files();
    // With no timed DC file the row is left pending and no JSON figures are written.
    if (dc.count == 0) {
        report.Add({what, pending, pending, {}, target, TVerdict::Pending});
        return;
    }
    // CPU per file as the mean of every file of every run, for both.
    const double perFile = dc.total / dc.count;
    const TSummary floor = f.floor.Files(), own = f.ownFloor.Files();
    // Gives NaN when the floor timed no file, and the ratio then becomes NaN too. For example, 2
    // ms against a floor of 12 ms gives 0.17, which meets the 0.2 target.
    const double floorPerFile = floor.count ? floor.total / floor.count : std::nan("");
    const double ownPerFile = own.count ? own.total / own.count : std::nan("");
    const double ratio = perFile / floorPerFile;
    // The five-string arg fills %1 to %5 in one call. Each later single arg then fills the lowest
    // placeholder left, %6 through %11 in order.
    report.Add(
        {what, FormatMs(dc.median), FormatMs(dc.p95),
         QStringLiteral("%1 floor (the floor's CPU per file %2 over the whole set; %3 over "
                        "these files, of which this is %4); mean %5; against Qt's 1/8 decode: "
                        "largest %6 levels, median %7; once both fit 60×60: largest %8, median "
                        "%9; %10 of %11 left to Qt's reader")
             .arg(FormatRatio(ratio), FormatMs(floorPerFile), FormatMs(ownPerFile),
                  FormatRatio(perFile / ownPerFile), FormatMs(perFile))
             .arg(f.largest)
             .arg(f.median)
             .arg(f.thumbLargest)
             .arg(f.thumbMedian)
             .arg(f.refused)
             .arg(f.files),
         target, AtMost(ratio, 0.2)});
    report.Figures()[QStringLiteral("dcThumbnails")] =
        QJsonObject{{QStringLiteral("cpuPerFile"), perFile},
                    {QStringLiteral("floorCpuPerFile"), floorPerFile},
                    {QStringLiteral("ownFloorCpuPerFile"), ownPerFile},
                    {QStringLiteral("ratio"), ratio},
                    {QStringLiteral("files"), f.files},
                    {QStringLiteral("refused"), f.refused},
                    {QStringLiteral("largestLevels"), f.largest},
                    {QStringLiteral("medianLevels"), f.median},
                    {QStringLiteral("thumbnailLargestLevels"), f.thumbLargest},
                    {QStringLiteral("thumbnailMedianLevels"), f.thumbMedian}};
}
