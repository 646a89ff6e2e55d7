/*
 * Makes one phone-like HEIC and one AVIF from a synthetic PNG with the external encoders heif-enc
 * and avifenc, then adds three groups of report rows. First, the pane's display of each file is
 * timed against libheif decoding the same file in this process. Second, the helper's thumbnail of
 * the HEIC, which can come from the file's embedded 320-pixel thumbnail, is timed against a
 * request too large for that thumbnail. Third, File, Open of count copies is turned into a rate
 * and compared with the pool's helpers each decoding the embedded thumbnail on one thread. All
 * three groups share the form, the queued dialogs and TDecoderClient::Shared(). When the encoders
 * fail, only a pending row is added.
 */
#include "ModernFormats.h"

#include "BenchDialogs.h"
#include "Display.h"
#include "MainUnit.h"
#include "Report.h"
#include "Stats.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "support/MainFormAccess.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <libheif/heif.h>

#include <cmath>
#include <memory>

namespace {

// A phone's photo: light across the frame and fine detail everywhere, so that the encoders
// spend on it what they spend on a photo.
bool WritePhoto(const QString& path, QSize size)
{
    // A gradient, then size/400 random rectangles: 30,481 for 4032×3024 and 768 for 640×480.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient light(0, 0, size.width(), size.height());
    light.setColorAt(0, QColor(230, 190, 140));
    light.setColorAt(1, QColor(40, 70, 120));
    painter.fillRect(image.rect(), light);
    // A fixed seed, so every run encodes the same picture and the encoders' timings stay
    // comparable.
    QRandomGenerator random(36);
    for (int i = 0; i < size.width() * size.height() / 400; ++i) {
        const QColor colour = QColor::fromHsv(random.bounded(360), random.bounded(256),
                                              random.bounded(256), 90 + random.bounded(100));
        painter.fillRect(random.bounded(size.width()), random.bounded(size.height()),
                         2 + random.bounded(14), 2 + random.bounded(14), colour);
    }
    painter.end();
    return image.save(path, "PNG", 10);
}

// True only when the program exits normally with code 0 within 300,000 ms. A program that cannot
// start never finishes, so it gives false. Output is merged into one buffer that is never read.
bool Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Frees the context on every return path of BareHeifDecode, including each early failure.
struct THeifContext
{
    heif_context* context = heif_context_alloc();
    ~THeifContext() { heif_context_free(context); }
};

// libheif's decode of the file's primary picture, or with own of its first thumbnail, to
// interleaved 8-bit RGB in this process, on threads as given (0: libheif's own choice): the
// least a reader of the file can do.
double BareHeifDecode(const QString& path, bool own, int threads)
{
    // The clock starts before the file is read, so the time includes reading and parsing as well
    // as the decode.
    const double t0 = NowMs();
    THeifContext c;
    // With 0 the call is skipped and libheif keeps its default thread count.
    if (threads > 0)
        heif_context_set_max_decoding_threads(c.context, threads);
    if (heif_context_read_from_file(c.context, QFile::encodeName(path).constData(), nullptr).code !=
        heif_error_Ok)
        return std::nan("");
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(c.context, &primary).code != heif_error_Ok)
        return std::nan("");
    heif_image_handle* handle = primary;
    // With own, the first thumbnail ID of the primary picture is decoded instead. A file without a
    // thumbnail gives NaN, and the primary handle is released first.
    if (own) {
        heif_item_id id = 0;
        if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &id, 1) != 1 ||
            heif_image_handle_get_thumbnail(primary, id, &handle).code != heif_error_Ok) {
            heif_image_handle_release(primary);
            return std::nan("");
        }
    }
    heif_image* image = nullptr;
    const bool decoded =
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
            .code == heif_error_Ok;
    // Taken before any release, so freeing the image and the handles is not counted.
    const double ms = NowMs() - t0;
    heif_image_release(image);
    // handle differs from primary only when a thumbnail handle was obtained, so each handle is
    // released exactly once.
    if (handle != primary)
        heif_image_handle_release(handle);
    heif_image_handle_release(primary);
    // NaN marks a failed decode, in the same way as the other failure returns.
    return decoded ? ms : std::nan("");
}

QString Target(double at)
{
    // For example, Target(1.1) gives "≤ 1.1× bare library decode".
    return QStringLiteral("≤ %1× bare library decode").arg(at);
}

void AddDisplayRow(TReport& report, const QString& what, const TMethod& show, const TMethod& bare)
{
    const TSummary s = show.Files();
    const TSummary b = bare.Files();
    if (s.count == 0 || b.count == 0) {
        report.Add({what, QStringLiteral("failed"), {}, {}, Target(1.1), TVerdict::Missed});
        return;
    }
    // Median over median. For example, a display median of 55 ms against a bare median of 50 ms
    // gives 1.1, which AtMost checks against the 1.1 limit.
    const double ratio = s.median / b.median;
    report.Add(
        {what, FormatMs(s.median), FormatMs(s.p95),
         QStringLiteral("%1 the bare decode (%2)").arg(FormatRatio(ratio), FormatMs(b.median)),
         Target(1.1), AtMost(ratio, 1.1)});
}

} // namespace

void AddModernFormatRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs,
                         const QString& scratch, int runs, bool smoke)
{
    report.AddSection(QStringLiteral("HEIC and AVIF"));
    // The smoke corpus uses 640×480 and 6 copies, so the run stays short.
    const QSize size = smoke ? QSize(640, 480) : QSize(4032, 3024);
    const int count = smoke ? 6 : 100;
    const QString folder = QDir(scratch).filePath(QStringLiteral("modern"));
    QDir().mkpath(folder);
    const QString png = QDir(folder).filePath(QStringLiteral("phone.png"));
    const QString heic = QDir(folder).filePath(QStringLiteral("phone.heic"));
    const QString avif = QDir(folder).filePath(QStringLiteral("phone.avif"));
    Say(QStringLiteral("HEIC and AVIF: encoding a %1×%2 photo")
            .arg(size.width())
            .arg(size.height()));
    // As a phone writes it: a thumbnail of 320 pixels beside the picture.
    if (!WritePhoto(png, size) ||
        !Run(QStringLiteral("heif-enc"),
             {QStringLiteral("-q"), QStringLiteral("85"), QStringLiteral("-t"),
              QStringLiteral("320"), QStringLiteral("-p"), QStringLiteral("preset=ultrafast"),
              QStringLiteral("-o"), heic, png}) ||
        !Run(QStringLiteral("avifenc"), {QStringLiteral("-s"), QStringLiteral("10"), png, avif})) {
        report.Add({QStringLiteral("HEIC and AVIF pictures"),
                    QStringLiteral("pending: heif-enc or avifenc could not make them"),
                    {},
                    {},
                    {},
                    TVerdict::Pending});
        return;
    }
    // One decimal: 4032×3024 = 12,192,768 pixels gives "12.2", and 640×480 gives "0.3".
    const QString megapixels = QString::number(size.width() * size.height() / 1e6, 'f', 1);

    // The pane's display through ShowPicture, as in the display rows, beside the bare decode.
    form.ActionClear->trigger();
    // The list is cleared first, so after the open it should hold exactly these two files. The
    // loop below runs only while Count() is 2.
    dialogs.QueueFiles({heic, avif});
    form.ActionOpen->trigger();
    Settle();
    TMethod show[2], bare[2];
    for (int run = 0; run < runs && form.FileListBox->Count() == 2; ++run) {
        for (int i = 0; i < 2; ++i) {
            const QString file = i == 0 ? heic : avif;
            // Before each timed display the pane is called with index -1, events settle and
            // DropAhead is called on the shared client. Each measurement then begins from the same
            // point, not from the previous file's display.
            TApplication::Guarded(&form, [&] { TMainFormTestAccess::ShowPicture(form, -1); });
            Settle();
            TDecoderClient::Shared().DropAhead();
            show[i].Add(file, TimeShowPicture(form, i));
            // Timed right after the display of the same file, so both methods get the same number
            // of samples under similar load.
            bare[i].Add(file, BareHeifDecode(file, false, 0));
        }
    }
    for (int i = 0; i < 2; ++i)
        AddDisplayRow(
            report,
            QStringLiteral("Display of a %1 MP %2 in the pane (ShowPicture and paint)")
                .arg(megapixels, i == 0 ? QStringLiteral("HEIC") : QStringLiteral("AVIF")),
            show[i], bare[i]);

    // The strip's thumbnail of the HEIC: from its own 320-pixel thumbnail, and the same request
    // with nothing to stand in for the picture (a thumbnail too small for it).
    TDecoderClient& client = TDecoderClient::Shared();
    // kEdge is the strip's request. tooLarge asks for 400 pixels, more than the embedded 320-pixel
    // thumbnail, so that request needs the full picture.
    const DecoderProtocol::TThumbnailDrawing drawing{kEdge, kEdge + 30, kEdge + 30, 1.0};
    const DecoderProtocol::TThumbnailDrawing tooLarge{400, 430, 430, 1.0};
    TMethod own, full;
    int fromOwn = 0;
    // Five times the runs, alternating the two requests, so that neither always runs first.
    for (int run = 0; run < runs * 5; ++run) {
        double t0 = NowMs();
        const TPlatformDecode thumb = client.DecodePlatform(heic, QSize(kEdge, kEdge), drawing);
        own.Add(heic, thumb.ok ? NowMs() - t0 : std::nan(""));
        // A bool adds 0 or 1: this counts successful thumbnails whose source the helper reports as
        // Preview.
        fromOwn += thumb.ok && thumb.thumbSource == DecoderProtocol::TThumbSource::Preview;
        t0 = NowMs();
        const TPlatformDecode whole = client.DecodePlatform(heic, QSize(400, 400), tooLarge);
        full.Add(heic, whole.ok ? NowMs() - t0 : std::nan(""));
    }
    const QString thumbWhat =
        QStringLiteral("HEIC thumbnail from its own 320 px thumbnail, through the helper");
    if (own.Files().count == 0 || full.Files().count == 0) {
        report.Add({thumbWhat,
                    QStringLiteral("failed"),
                    {},
                    {},
                    QStringLiteral("≤ 0.1× the full decode"),
                    TVerdict::Missed});
    } else {
        // The ratio counts only when every successful thumbnail came from the file's own
        // thumbnail; if any did not, the row is Missed whatever the ratio.
        const double ratio = own.Files().median / full.Files().median;
        report.Add({thumbWhat, FormatMs(own.Files().median), FormatMs(own.Files().p95),
                    QStringLiteral("%1 the full decode of the same request (%2); %3 of %4 "
                                   "from the file's own thumbnail")
                        .arg(FormatRatio(ratio), FormatMs(full.Files().median))
                        .arg(fromOwn)
                        .arg(own.Files().count),
                    QStringLiteral("≤ 0.1× the full decode"),
                    fromOwn == own.Files().count ? AtMost(ratio, 0.1) : TVerdict::Missed});
    }

    // File, Open of a hundred such HEICs: entries and their thumbnails, against the helpers
    // each making thumbnails at the rate one core makes the file's own thumbnail here.
    QStringList copies;
    // Names run from phone-000.heic upward. Any old copy is removed first, because QFile::copy
    // does not overwrite an existing file.
    for (int i = 0; i < count; ++i) {
        const QString copy =
            QDir(folder).filePath(QStringLiteral("phone-%1.heic").arg(i, 3, 10, QLatin1Char('0')));
        QFile::remove(copy);
        if (QFile::copy(heic, copy))
            copies << copy;
    }
    // The one-core floor: libheif decoding the embedded thumbnail on one thread, runs×5 times.
    TMethod floor;
    for (int i = 0; i < runs * 5; ++i)
        floor.Add(heic, BareHeifDecode(heic, true, 1));
    TMethod opens;
    int filled = 0;
    // Skipped entirely unless every copy was made, so each run opens the same count of files.
    for (int run = 0; run < runs && copies.size() == count; ++run) {
        form.ActionClear->trigger();
        Settle();
        dialogs.QueueFiles(copies);
        const double t0 = NowMs();
        form.ActionOpen->trigger();
        Settle();
        // From the trigger to the end of Settle. A run counts only if every copy got a thumbnail;
        // otherwise NaN is added.
        const double ms = NowMs() - t0;
        filled = form.ImageListLarge->Count();
        opens.Add(QStringLiteral("open"), filled == count ? ms : std::nan(""));
    }
    // The form is left empty for the rows that follow.
    form.ActionClear->trigger();
    Settle();
    const QString openWhat =
        QStringLiteral("File, Open of %1 %2 MP HEICs: entries with thumbnails per second")
            .arg(count)
            .arg(megapixels);
    const int helpers = client.PoolSize();
    const QString openTarget = QStringLiteral("≥ 0.8 × %1 helpers × one-core rate").arg(helpers);
    if (opens.Files().count == 0 || floor.Files().count == 0) {
        report.Add({openWhat,
                    QStringLiteral("failed: %1 of %2 thumbnails").arg(filled).arg(count),
                    {},
                    {},
                    openTarget,
                    TVerdict::Missed});
        return;
    }
    // For example, count 100 with a median open of 2,000 ms gives 50/s. A floor median of 20 ms
    // gives a one-core rate of 50/s. With 4 helpers the target is 0.8 × 4 × 50 = 160/s.
    const double rate = count * 1000.0 / opens.Files().median;
    const double oneCore = 1000.0 / floor.Files().median;
    // The second figure uses the longest run, so it is the slowest run's rate.
    report.Add({openWhat, QString::number(rate, 'f', 1) + QStringLiteral("/s"),
                QString::number(count * 1000.0 / opens.Files().max, 'f', 1) +
                    QStringLiteral("/s (slowest run)"),
                QStringLiteral("%1 of %2 × %3/s (libheif's decode of the own thumbnail on one "
                               "thread, %4)")
                    .arg(FormatRatio(rate / (helpers * oneCore)))
                    .arg(helpers)
                    .arg(oneCore, 0, 'f', 1)
                    .arg(FormatMs(floor.Files().median)),
                openTarget, rate >= 0.8 * helpers * oneCore ? TVerdict::Met : TVerdict::Missed});
}
