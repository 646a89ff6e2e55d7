/*
 * Draws on a TBitmap the canvas points to but does not own. Each drawing call checks its target
 * through PrepareTarget, paints with a QPainter that lives only in an inner block, and then calls
 * Changed. Because the block ends first, the SetOnChange listener sees the image with no painter
 * still on it. A call that returns early draws nothing and sends no notice.
 */
#include "platform/Canvas.h"

#include "PictureRules.h"
#include "platform/Bitmap.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QString>
#include <QtMath>

namespace {
bool Paintable(QImage::Format format)
{
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied;
}
} // namespace

bool TCanvas::PrepareTarget()
{
    if (!FBitmap || FBitmap->Empty())
        return false;
    QImage& image = FBitmap->Image();
    // QPainter cannot draw on indexed or mono images, which decoders hand out; a bitmap one
    // draws on is a colour bitmap.
    if (!Paintable(image.format())) {
        // The ratio is set back on the converted image so that logical coordinates still land on
        // the same device pixels.
        const qreal ratio = image.devicePixelRatio();
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
    }
    return true;
}

void TCanvas::Changed()
{
    if (FOnChange)
        FOnChange();
}

void TCanvas::FillRect(const TRect& rect)
{
    if (rect.Width() <= 0 || rect.Height() <= 0 || !PrepareTarget())
        return;
    {
        QPainter painter(&FBitmap->Image());
        painter.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), FBrushColor);
    }
    Changed();
}

int TCanvas::TextWidth(const QString& text) const
{
    // Measuring against the bitmap as paint device uses its dots per metre, as TextOut's painter
    // does; with no bitmap, the screen's metrics are used.
    if (FBitmap && !FBitmap->Empty())
        return QFontMetrics(QFont(), &FBitmap->Image()).horizontalAdvance(text);
    return QFontMetrics(QFont()).horizontalAdvance(text);
}

void TCanvas::TextOut(int x, int y, const QString& text)
{
    if (text.isEmpty() || !PrepareTarget())
        return;
    {
        QPainter painter(&FBitmap->Image());
        painter.setPen(Qt::black);
        // drawText takes the baseline, so the ascent is added: with ascent 12, a y of 10 puts the
        // baseline at 22.
        painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), text);
    }
    Changed();
}

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& source)
{
    if (source.Empty() || rect.Width() <= 0 || rect.Height() <= 0 || !PrepareTarget())
        return;
    QImage& target = FBitmap->Image();
    const qreal ratio = target.devicePixelRatio();
    // Resample once to the exact device size (area averaging when shrinking), then copy the
    // pixels 1:1: QPainter's own smooth scaling is bilinear and aliases on large reductions.
    const QRect device = DeviceRect(rect.Left, rect.Top, rect.Right, rect.Bottom, ratio);
    QImage scaled = source.Image();
    if (scaled.size() != device.size())
        scaled = SmoothlyScaled(std::move(scaled), device.size());
    // With the ratio set, drawImage spans device.size() / ratio logical pixels, one source pixel
    // per device pixel; dividing the position back turns device x 20 at ratio 2 into logical 10.
    scaled.setDevicePixelRatio(ratio);
    {
        QPainter painter(&target);
        painter.drawImage(QPointF(device.x() / ratio, device.y() / ratio), scaled);
    }
    Changed();
}
