#include "platform/Image.h"

#include "PictureRules.h"

#include <QPaintEvent>
#include <QPainter>
#include <QtMath>

QRect PaneDrawRect(QSize picture, QSize client, bool center, bool stretch, bool proportional)
{
    // 64-bit products: a picture tens of thousands of pixels wide must not overflow.
    const qint64 pw = picture.width();
    const qint64 ph = picture.height();
    const qint64 cw = client.width();
    const qint64 ch = client.height();
    qint64 w = pw;
    qint64 h = ph;
    const bool larger = pw > cw || ph > ch;
    if (proportional && (stretch || larger) && pw > 0 && ph > 0) {
        h = ph * cw / pw;
        if (h > ch) {
            w = pw * ch / ph;
            h = ch;
        } else {
            w = cw;
        }
    } else if (stretch) {
        w = cw;
        h = ch;
    }
    qint64 x = 0;
    qint64 y = 0;
    if (center) {
        x = (cw - w) / 2;
        y = (ch - h) / 2;
    }
    return QRect(int(x), int(y), int(w), int(h));
}

TImage::TImage(QWidget* parent) : QWidget(parent)
{
    resize(90, 90);
    connect(&FPicture, &TPicture::Changed, this, qOverload<>(&QWidget::update));
    FCanvas.SetOnChange([this] { update(); });
}

void TImage::SetCenter(bool on)
{
    if (FCenter != on) {
        FCenter = on;
        update();
    }
}

void TImage::SetStretch(bool on)
{
    if (FStretch != on) {
        FStretch = on;
        update();
    }
}

void TImage::SetProportional(bool on)
{
    if (FProportional != on) {
        FProportional = on;
        update();
    }
}

TCanvas& TImage::Canvas()
{
    if (FPicture.Empty()) {
        TBitmap& blank = FPicture.Bitmap();
        blank.SetSize(width(), height(), devicePixelRatioF());
        // Text drawn on the pane's canvas comes out at the screen's font size.
        if (!blank.Empty()) {
            blank.Image().setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
            blank.Image().setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
        }
    }
    FCanvas.SetBitmap(&FPicture.Bitmap());
    return FCanvas;
}

const QImage& TImage::DisplayImage(const QImage& source, QSize deviceSize)
{
    if (source.size() == deviceSize)
        return source;
    // QImage::cacheKey changes whenever the pixels change, so a drawing on the picture's
    // canvas is resampled afresh while plain repaints reuse the last result.
    if (FScaled.isNull() || FScaledSourceKey != source.cacheKey() || FScaled.size() != deviceSize) {
        FScaled = SmoothlyScaled(source, deviceSize);
        FScaledSourceKey = source.cacheKey();
        ++FRescaleCount;
    }
    return FScaled;
}

void TImage::paintEvent(QPaintEvent*)
{
    if (FPicture.Empty()) {
        FScaled = QImage();
        return;
    }
    const QImage& source = FPicture.Graphic().Image();
    const QRect client = contentsRect();
    QRect target = PaneDrawRect(QSize(FPicture.Width(), FPicture.Height()), client.size(), FCenter,
                                FStretch, FProportional);
    if (target.isEmpty())
        return;
    target.translate(client.topLeft());
    const qreal ratio = devicePixelRatioF();
    const QSize deviceSize(qRound(target.width() * ratio), qRound(target.height() * ratio));
    // The image holds exactly the target's device pixels, so this draws them 1:1.
    QPainter painter(this);
    painter.drawImage(QRectF(target), DisplayImage(source, deviceSize));
}
