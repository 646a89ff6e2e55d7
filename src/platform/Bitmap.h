#pragma once

#include <QImage>

class QIODevice;

// The platform bitmap: a thin owner of a QImage. An empty bitmap is 0 by 0.
//
// Width() and Height() are logical pixels. A bitmap made for a widget on a HiDPI screen keeps
// device pixels (its QImage carries the device pixel ratio), so drawing at logical
// coordinates stays sharp; a bitmap from a decoder has ratio 1 and the two sizes agree.
class TBitmap
{
public:
    TBitmap() = default;
    explicit TBitmap(QImage image) : FImage(std::move(image)) {}

    int Width() const;
    int Height() const;
    bool Empty() const { return FImage.isNull(); }
    qreal DevicePixelRatio() const { return FImage.isNull() ? 1.0 : FImage.devicePixelRatio(); }

    // A new blank (white) bitmap of the given logical size, holding width × ratio by
    // height × ratio device pixels; 0 or less in either makes it empty.
    void SetSize(int width, int height, qreal devicePixelRatio = 1.0);

    // Reads a BMP file from the stream's position to its end, replacing the content, size and
    // pixel format. Raises EInvalidGraphic when the data is no readable BMP; the bitmap then
    // stays as it was.
    void LoadFromStream(QIODevice& stream);

    const QImage& Image() const { return FImage; }
    QImage& Image() { return FImage; }
    void SetImage(QImage image) { FImage = std::move(image); }

private:
    QImage FImage;
};
