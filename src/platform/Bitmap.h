#pragma once

#include <QImage>

class QIODevice;

// The platform bitmap: a thin owner of a QImage. An empty bitmap is 0 by 0.
class TBitmap
{
public:
    TBitmap() = default;
    explicit TBitmap(QImage image) : FImage(std::move(image)) {}

    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    bool Empty() const { return FImage.isNull(); }

    // A new blank (white) bitmap of the given size; 0 or less in either makes it empty.
    void SetSize(int width, int height);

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
