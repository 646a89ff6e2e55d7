#include "platform/Bitmap.h"

#include "platform/Errors.h"

#include <QIODevice>
#include <QImageReader>
#include <QtMath>

#include <climits>

namespace {
int Logical(int devicePixels, qreal ratio)
{
    return ratio == 1.0 ? devicePixels : qRound(devicePixels / ratio);
}
} // namespace

int TBitmap::Width() const
{
    return Logical(FImage.width(), DevicePixelRatio());
}

int TBitmap::Height() const
{
    return Logical(FImage.height(), DevicePixelRatio());
}

void TBitmap::SetSize(int width, int height, qreal devicePixelRatio)
{
    if (width <= 0 || height <= 0) {
        FImage = QImage();
        return;
    }
    if (!(devicePixelRatio > 0))
        devicePixelRatio = 1.0;
    FImage = QImage(qRound(width * devicePixelRatio), qRound(height * devicePixelRatio),
                    QImage::Format_RGB32);
    FImage.setDevicePixelRatio(devicePixelRatio);
    FImage.fill(Qt::white);
}

void TBitmap::LoadFromStream(QIODevice& stream)
{
    QImageReader reader(&stream, "bmp");
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    // Qt refuses images above 128 MB by default, which a 34-megapixel picture already is. An
    // uncompressed BMP decodes to at most twice its size (16 bits a pixel become 32), so a
    // limit drawn from the data still stops a header that claims far more than the data holds.
    const qint64 limitMB = 2 * stream.bytesAvailable() / (1024 * 1024) + 1;
    if (limitMB > reader.allocationLimit())
        reader.setAllocationLimit(static_cast<int>(qMin<qint64>(limitMB, INT_MAX)));
    QImage image;
    if (!reader.read(&image))
        throw EInvalidGraphic("Invalid bitmap data: " + reader.errorString().toStdString());
    FImage = std::move(image);
}
