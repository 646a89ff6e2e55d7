#include "platform/ImageList.h"

#include <QColorSpace>
#include <QtMath>

#include "platform/Bitmap.h"
#include "platform/PixelArena.h"

#include <cstring>

namespace {
// The part of the image within the rectangle, as QImage::copy cuts it (what lies outside
// the image is zero), kept in the pixel arena.
QImage Piece(const QImage& image, const QRect& part)
{
    const int depth = image.depth();
    QImage piece =
        depth == 32 ? TPixelArena::NewImage(part.width(), part.height(), image.format()) : QImage();
    if (piece.isNull())
        return image.copy(part);
    piece.setColorSpace(image.colorSpace());
    piece.setDotsPerMeterX(image.dotsPerMeterX());
    piece.setDotsPerMeterY(image.dotsPerMeterY());
    piece.setDevicePixelRatio(image.devicePixelRatio());
    const QRect inside = part & image.rect();
    if (inside != part)
        piece.fill(0);
    const int x = inside.x() - part.x();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        std::memcpy(piece.scanLine(y - part.y()) + x * 4, image.constScanLine(y) + inside.x() * 4,
                    std::size_t(inside.width()) * 4);
    return piece;
}
} // namespace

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
            piece = Piece(bitmap.Image(),
                          QRect(qRound(i * FWidth * ratio), 0, deviceWidth, deviceHeight));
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
