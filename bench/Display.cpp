/*
 * Times the display path one piece at a time: ShowPicture together with the pane's repaint, the
 * helper's decode and the pane's smooth scaling on their own, the CopyToBitmap hand-over, and the
 * Down-key step to the next photo in a live window. Each measurement gives or records NaN when its
 * step fails, so failures stay apart from real times. TimeNextPhotos drives the form through its
 * actions, and queues the folder in the dialogs before triggering ActionOpenDir so that the folder
 * dialog takes it.
 */
#include "Display.h"

#include "BenchDialogs.h"
#include "FreeBitmap.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Stats.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Image.h"
#include "platform/ListBox.h"
#include "platform/Picture.h"
#include "support/MainFormAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>

#include <cmath>

double TimeShowPicture(TMainForm& form, int index)
{
    const double t0 = NowMs();
    TApplication::Guarded(&form, [&] { TMainFormTestAccess::ShowPicture(form, index); });
    // repaint paints at once, so the measured time includes the paint. If the pane has no picture
    // afterwards, the result is NaN.
    form.Image->repaint();
    const double ms = NowMs() - t0;
    return form.Image->Picture().Empty() ? std::nan("") : ms;
}

void TimeDisplayParts(TDisplay& d, QSize pane)
{
    double t0 = NowMs();
    const TPlatformDecode decoded = TDecoderClient::Shared().DecodePlatform(d.file);
    // A failed decode records NaN and returns early, so no scaling is timed for that file.
    d.request.Add(d.file, decoded.ok ? NowMs() - t0 : std::nan(""));
    if (!decoded.ok)
        return;
    // The picture is scaled to the rectangle the pane draws it in, not to the whole pane.
    const QSize drawn = PaneDrawRect(decoded.image.size(), pane, true, false, true).size();
    t0 = NowMs();
    const QImage scaled =
        decoded.image.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    d.scaling.Add(d.file, scaled.isNull() ? std::nan("") : NowMs() - t0);
}

double TimeCopyToBitmap(int width, int height)
{
    TFreeWinBitmap bitmap(1, width, height, 24);
    TBitmap target;
    try {
        // Only CopyToBitmap is timed, not the creation of the bitmaps. A nonzero result, a wrong
        // target size or any exception gives NaN.
        const double t0 = NowMs();
        const int result = CopyToBitmap(&bitmap, target);
        const double ms = NowMs() - t0;
        return result == 0 && target.Width() == width && target.Height() == height ? ms
                                                                                   : std::nan("");
    } catch (...) {
        return std::nan("");
    }
}

namespace {
// Turns of the message loop for that long, sleeping between them: the window is idle, as it
// is while a person looks at a photo.
void Idle(int ms)
{
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

std::vector<double> TimeNextPhotos(TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
                                   int steps)
{
    std::vector<double> times;
    // The list is cleared first so it holds only dir's files. With fewer than steps + 1 entries
    // the result is an empty vector.
    form.ActionClear->trigger();
    Settle();
    dialogs.QueueDirectory(dir);
    form.ActionOpenDir->trigger();
    Settle();
    if (form.FileListBox->Count() < steps + 1)
        return times;
    form.FileListBox->setFocus();
    for (int step = 0; step < steps; ++step) {
        Idle(1500);
        // The probe is armed before the key is posted, and t0 is taken just before posting, so
        // each time runs from the key to the first painted picture.
        TPaneProbe probe(form.Image, true);
        probe.Arm();
        const double t0 = NowMs();
        // Posted events are delivered by the processEvents loop below, and Qt takes ownership of
        // them, which is why they are allocated on the heap.
        QCoreApplication::postEvent(form.FileListBox,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
        QCoreApplication::postEvent(
            form.FileListBox, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier));
        QElapsedTimer limit;
        limit.start();
        // Pumps events until the paint is seen or 10 s have passed.
        while (probe.FirstPicturePainted() < 0 && limit.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        times.push_back(probe.FirstPicturePainted() >= 0 ? probe.FirstPicturePainted() - t0
                                                         : std::nan(""));
    }
    return times;
}
