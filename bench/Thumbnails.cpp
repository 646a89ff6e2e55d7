/*
 * Times several ways of making a 60-pixel thumbnail of each file in a set, and records every
 * sample in the set's TMethod fields. RunThumbnails drives it: each run makes one pass per method
 * through RunPass, then calls the external tools when they were found. Qt's reader gives two
 * floors, a header-guided reduced decode and a full decode with smooth scaling. RenderThumbnail is
 * timed on both of its paths. ProfiledCopies uses WithIccProfile to make copies tagged with an
 * Adobe RGB profile, which a caller can time again to measure colour conversion.
 */
#include "Thumbnails.h"

#include "FreeBitmap.h"
#include "Report.h"
#include "decoding/DecoderClient.h"
#include "platform/Image.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QByteArray Suffix(const QString& path)
{
    // The lower-cased extension is passed as the reader's format, because detection from content
    // is turned off below.
    return QFileInfo(path).suffix().toLower().toLatin1();
}

// vipsthumbnail over the whole set in one process, on one thread; the per-file figure is the
// run's time divided by the files.
void RunVips(TThumbSet& set, const QString& vips)
{
    // The temporary directory and its thumbnails are removed when this returns, so only the time
    // is kept.
    QTemporaryDir outDir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIPS_CONCURRENCY"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("-s"), QStringLiteral("60x60"), QStringLiteral("-o"),
                     outDir.path() + QStringLiteral("/%s.jpg")};
    args += set.files;
    const double t0 = NowMs();
    p.start(vips, args);
    // Waits with no timeout. Only a normal exit with code 0 counts as success.
    const bool ok =
        p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const double ms = NowMs() - t0;
    if (!ok) {
        // On failure no sample is recorded for any file. Only the first 300 bytes of the merged
        // output go into the note.
        set.toolNote += QStringLiteral("vipsthumbnail failed: %1. ")
                            .arg(QString::fromLocal8Bit(p.readAll().left(300)));
        return;
    }
    set.vips.runTotals.push_back(ms);
    for (const QString& f : set.files)
        set.vips.Add(f, ms / set.files.size());
}

// djpeg -scale 1/8 per file, one process each, as a shell loop would run it.
void RunDjpeg(TThumbSet& set, const QString& djpeg)
{
    double total = 0;
    for (const QString& f : set.files) {
        QProcess p;
        const double t0 = NowMs();
        p.start(djpeg, {QStringLiteral("-scale"), QStringLiteral("1/8"), QStringLiteral("-outfile"),
                        QStringLiteral("/dev/null"), f});
        const bool ok =
            p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        const double ms = NowMs() - t0;
        // A failed file is recorded as NaN, which TMethod::Add counts as a failure. It adds
        // nothing to the run's total.
        set.djpeg.Add(f, ok ? ms : std::nan(""));
        total += ok ? ms : 0;
    }
    set.djpeg.runTotals.push_back(total);
}

// The JPEG with its ICC profile, if any, replaced by `icc`, in one APP2 segment after the
// leading APP0/APP1 (JFIF, EXIF) segments; the pixels stay as they are. Empty when the file
// is no JPEG or the profile needs more than one segment.
QByteArray WithIccProfile(const QByteArray& jpeg, const QByteArray& icc)
{
    const QByteArray tag("ICC_PROFILE\0", 12);
    // The segment length counts its own two length bytes, the tag, the two chunk bytes and the
    // profile. A 3000-byte profile gives 3016 (0x0bc8), which must fit in the 16-bit field.
    const qsizetype length = 2 + tag.size() + 2 + icc.size();
    if (!jpeg.startsWith("\xff\xd8") || length > 0xffff)
        return {};
    QByteArray segment("\xff\xe2", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    // The bytes 1 and 1 mark chunk one of one chunk, so a profile that needs several chunks is
    // refused above.
    segment += tag + QByteArray("\x01\x01", 2) + icc;

    QByteArray out = jpeg.left(2);
    qsizetype at = 2;
    bool inserted = false;
    // Up to the first segment that is not an APPn one; the rest is copied as it is.
    while (at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xff &&
           (quint8(jpeg[at + 1]) & 0xf0) == 0xe0) {
        const int marker = quint8(jpeg[at + 1]);
        const qsizetype size = 2 + ((quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]));
        // The new segment goes in front of the first APPn segment that is neither APP0 nor APP1,
        // so JFIF and EXIF stay first.
        if (!inserted && marker != 0xe0 && marker != 0xe1) {
            out += segment;
            inserted = true;
        }
        // An existing APP2 ICC_PROFILE segment is dropped, so the new profile is the only one.
        if (marker != 0xe2 || jpeg.mid(at + 4, tag.size()) != tag)
            out += jpeg.mid(at, size);
        at += size;
    }
    // When the file holds only APP0/APP1 segments, or none, the segment goes right after them.
    if (!inserted)
        out += segment;
    return out + jpeg.mid(at);
}

} // namespace

double FloorScaledDecode(const QString& path)
{
    const double t0 = NowMs();
    QImageReader reader(path, Suffix(path));
    // The timing includes opening the file and reading the header, just as a real thumbnail would.
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    // Only images larger than the edge are reduced, e.g. 4000x3000 is read at 60x45. Smaller ones
    // are read at full size.
    if (size.width() > kEdge || size.height() > kEdge)
        reader.setScaledSize(size.scaled(kEdge, kEdge, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    const double t1 = NowMs();
    // NaN means the decode failed, which RunPass and TMethod count as a failure.
    return image.isNull() ? std::nan("") : t1 - t0;
}

double FloorFullDecode(const QString& path, bool scaleToThumbnail)
{
    const double t0 = NowMs();
    QImageReader reader(path, Suffix(path));
    reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (scaleToThumbnail && !image.isNull())
        image = image.scaled(kEdge, kEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const double t1 = NowMs();
    return image.isNull() ? std::nan("") : t1 - t0;
}

double TimeRenderThumbnail(const QString& path)
{
    return TimeRenderThumbnailWith(path, {});
}

double TimeRenderThumbnailWith(const QString& path, const TThumbnailOptions& options)
{
    TImage target;
    const double t0 = NowMs();
    // The result is not checked, so a failed render is still recorded as an ordinary time, never
    // as NaN.
    RenderThumbnail(TDecoderClient::Shared(), &target, path, kEdge, options);
    return NowMs() - t0;
}

void RunPass(TMethod& method, const QStringList& files,
             const std::function<double(const QString&)>& one)
{
    double total = 0;
    for (const QString& f : files) {
        const double ms = one(f);
        method.Add(f, ms);
        // NaN samples go to the failure count only and are left out of the run's total.
        if (!std::isnan(ms))
            total += ms;
    }
    method.runTotals.push_back(total);
}

void RunThumbnails(TThumbSet& set, int runs)
{
    // The tools are looked up once. A missing one is noted once, however many runs there are.
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    if (vips.isEmpty())
        set.toolNote += QStringLiteral("vipsthumbnail is not installed. ");
    if (djpeg.isEmpty())
        set.toolNote += QStringLiteral("djpeg is not installed. ");
    for (int run = 0; run < runs; ++run) {
        Say(QStringLiteral("thumbnails of %1, run %2 of %3").arg(set.name).arg(run + 1).arg(runs));
        // Each run passes through every method in a fixed order.
        RunPass(set.floor, set.files, FloorScaledDecode);
        RunPass(set.fullFloor, set.files,
                [](const QString& f) { return FloorFullDecode(f, true); });
        RunPass(set.fast, set.files, TimeRenderThumbnail);
        RunPass(set.full, set.files,
                [](const QString& f) { return TimeRenderThumbnailWith(f, {.FastPath = false}); });
        if (!vips.isEmpty())
            RunVips(set, vips);
        if (!djpeg.isEmpty())
            RunDjpeg(set, djpeg);
    }
}

QStringList ProfiledCopies(const QStringList& files, const QString& dir)
{
    const QByteArray icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    QStringList copies;
    for (const QString& f : files) {
        QFile in(f);
        // A file that cannot be opened gives an empty array, which the check below treats as a
        // failure.
        const QByteArray tagged =
            in.open(QIODevice::ReadOnly) ? WithIccProfile(in.readAll(), icc) : QByteArray();
        QFile out(QDir(dir).filePath(QFileInfo(f).fileName()));
        if (tagged.isEmpty() || !out.open(QIODevice::WriteOnly) ||
            out.write(tagged) != tagged.size())
            return {};
        copies << out.fileName();
    }
    return copies;
}
