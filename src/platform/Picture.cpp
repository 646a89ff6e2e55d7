#include "platform/Picture.h"

#include <QString>

#include "decoding/DecoderClient.h"
#include "platform/Errors.h"

TPicture::TPicture(QObject* parent) : QObject(parent) {}

void TPicture::LoadFromFile(const QString& path)
{
    TPlatformDecode decoded = TDecoderClient::Shared().DecodePlatform(path);
    if (!decoded.ok || decoded.image.isNull()) {
        const QString reason = decoded.error.isEmpty()
                                   ? QStringLiteral("Cannot read the picture %1").arg(path)
                                   : decoded.error;
        throw EInvalidGraphic(reason.toStdString());
    }
    decoded.image.setDevicePixelRatio(1.0);
    FBitmap = TBitmap(std::move(decoded.image));
    FHasBitmap = true;
    emit Changed();
}

void TPicture::Assign(const TPicture& source)
{
    if (&source == this)
        return;
    FBitmap = source.FBitmap;
    FHasBitmap = source.FHasBitmap;
    emit Changed();
}

TBitmap& TPicture::Bitmap()
{
    if (!FHasBitmap) {
        FBitmap = TBitmap();
        FHasBitmap = true;
    }
    // Whoever asks for the bitmap may draw on it or replace it; the pane repaints on its next
    // turn and then sees the new pixels.
    emit Changed();
    return FBitmap;
}

void TPicture::Clear()
{
    FBitmap = TBitmap();
    FHasBitmap = false;
    emit Changed();
}
