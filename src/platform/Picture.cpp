#include "platform/Picture.h"

#include "platform/Errors.h"

#include <QString>

namespace {
TPictureLoader loader;
}

TPicture::TPicture(QObject* parent) : QObject(parent) {}

void TPicture::SetLoader(TPictureLoader given)
{
    loader = std::move(given);
}

void TPicture::LoadFromFile(const QString& path)
{
    LoadFromFile(path, QSize());
}

void TPicture::LoadFromFile(const QString& path, QSize fitWithin)
{
    TLoadedPicture decoded = loader ? loader(path, fitWithin) : TLoadedPicture();
    if (decoded.image.isNull()) {
        const QString reason = decoded.error.isEmpty()
                                   ? QStringLiteral("Cannot read the picture %1").arg(path)
                                   : decoded.error;
        throw EInvalidGraphic(reason.toStdString());
    }
    decoded.image.setDevicePixelRatio(1.0);
    FFullSize =
        decoded.size.isValid() && decoded.size != decoded.image.size() ? decoded.size : QSize();
    FBitmap = TBitmap(std::move(decoded.image));
    FHasBitmap = true;
    FSource = decoded.source;
    emit Changed();
}

void TPicture::Assign(const TPicture& source)
{
    if (&source == this)
        return;
    FBitmap = source.FBitmap;
    FHasBitmap = source.FHasBitmap;
    FFullSize = source.FFullSize;
    FSource = source.FSource;
    emit Changed();
}

TBitmap& TPicture::Bitmap()
{
    if (!FHasBitmap) {
        FBitmap = TBitmap();
        FHasBitmap = true;
    }
    // Whoever asks for the bitmap works on its pixels, at their own size, and they are no
    // longer simply the file's.
    FFullSize = QSize();
    FSource.reset();
    // Whoever asks for the bitmap may draw on it or replace it; the pane repaints on its next
    // turn and then sees the new pixels.
    emit Changed();
    return FBitmap;
}

void TPicture::Clear()
{
    FBitmap = TBitmap();
    FHasBitmap = false;
    FFullSize = QSize();
    FSource.reset();
    emit Changed();
}
