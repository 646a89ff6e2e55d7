#include "platform/Bitmap.h"

#include <QImageReader>
#include <QIODevice>

#include "platform/Errors.h"

void TBitmap::SetSize(int width, int height)
{
    if (width <= 0 || height <= 0) {
        FImage = QImage();
        return;
    }
    FImage = QImage(width, height, QImage::Format_RGB32);
    FImage.fill(Qt::white);
}

void TBitmap::LoadFromStream(QIODevice& stream)
{
    QImageReader reader(&stream, "bmp");
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    QImage image;
    if (!reader.read(&image))
        throw EInvalidGraphic("Invalid bitmap data: " + reader.errorString().toStdString());
    FImage = std::move(image);
}
