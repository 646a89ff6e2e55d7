#include "Display.h"

#include <QImage>

#include "FreeBitmap.h"
#include "MainUnit.h"
#include "Stats.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Image.h"
#include "support/MainFormAccess.h"

#include <cmath>

double TimeShowPicture(TMainForm& form, int index)
{
    const double t0 = NowMs();
    TApplication::Guarded([&] { TMainFormTestAccess::ShowPicture(form, index); });
    form.Image->repaint();
    const double ms = NowMs() - t0;
    return form.Image->Picture().Empty() ? std::nan("") : ms;
}

void TimeDisplayParts(TDisplay& d, QSize pane)
{
    double t0 = NowMs();
    const TPlatformDecode decoded = TDecoderClient::Shared().DecodePlatform(d.file);
    d.request.Add(d.file, decoded.ok ? NowMs() - t0 : std::nan(""));
    if (!decoded.ok)
        return;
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
        const double t0 = NowMs();
        const int result = CopyToBitmap(&bitmap, target);
        const double ms = NowMs() - t0;
        return result == 0 && target.Width() == width && target.Height() == height ? ms
                                                                                  : std::nan("");
    } catch (...) {
        return std::nan("");
    }
}
