#include "platform/ImageList.h"

#include <QtMath>

#include "platform/Bitmap.h"

TImageList::TImageList(QObject* parent) : QObject(parent) {}

void TImageList::SetWidth(int width)
{
    if (width == FWidth)
        return;
    FWidth = width;
    FImages.clear();
    emit Changed();
}

void TImageList::SetHeight(int height)
{
    if (height == FHeight)
        return;
    FHeight = height;
    FImages.clear();
    emit Changed();
}

int TImageList::Add(const TBitmap& bitmap)
{
    const int first = FImages.size();
    const int pieces = FWidth > 0 ? qMax(1, bitmap.Width() / FWidth) : 1;
    const qreal ratio = bitmap.DevicePixelRatio();
    const int deviceWidth = qRound(FWidth * ratio);
    const int deviceHeight = qRound(FHeight * ratio);
    for (int i = 0; i < pieces; ++i) {
        QImage piece;
        if (bitmap.Empty()) {
            // An empty bitmap still takes its place, so the strip's indexes stay parallel.
            piece = QImage(qMax(1, deviceWidth), qMax(1, deviceHeight),
                           QImage::Format_ARGB32_Premultiplied);
            piece.fill(Qt::transparent);
        } else {
            piece = bitmap.Image().copy(qRound(i * FWidth * ratio), 0, deviceWidth, deviceHeight);
        }
        QPixmap pixmap = QPixmap::fromImage(std::move(piece));
        pixmap.setDevicePixelRatio(ratio);
        FImages.append(pixmap);
    }
    emit Changed();
    return first;
}

void TImageList::Clear()
{
    if (FImages.isEmpty())
        return;
    FImages.clear();
    emit Changed();
}

QPixmap TImageList::Pixmap(int index) const
{
    return index >= 0 && index < FImages.size() ? FImages.at(index) : QPixmap();
}
