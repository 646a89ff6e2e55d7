#pragma once

#include "platform/Bitmap.h"
#include "platform/PictureLoader.h"

#include <QObject>
#include <QSize>

#include <optional>

class QString;

// A picture: empty, or holding one bitmap.
class TPicture : public QObject
{
    Q_OBJECT
public:
    explicit TPicture(QObject* parent = nullptr);

    // What every LoadFromFile decodes with; set once, before the first picture loads. Until
    // then a load fails as an unreadable file's would.
    static void SetLoader(TPictureLoader loader);

    // Decodes the file with the platform's reader for its extension (in the guarded decoder,
    // content sniffing off). Raises EInvalidGraphic, with the reader's reason, for an unknown
    // extension, a file that cannot be opened or data that cannot be decoded; the picture
    // then stays as it was.
    void LoadFromFile(const QString& path);
    // The same, but a picture larger than fitWithin (device pixels) is decoded only as
    // large as that box needs. The picture keeps its own width and height: the bitmap holds
    // fewer pixels, and whoever draws it scales them to the size it draws.
    void LoadFromFile(const QString& path, QSize fitWithin);

    // Takes a copy of the other picture's content; an empty source makes this one empty.
    void Assign(const TPicture& source);

    // Makes the picture hold a bitmap (a new empty one unless it holds one) and returns it.
    // The bitmap stays the same object for the picture's life, so a canvas on it stays valid.
    TBitmap& Bitmap();

    // True when the picture holds nothing, or only a bitmap of 0 by 0.
    bool Empty() const { return !FHasBitmap || FBitmap.Empty(); }
    bool HasBitmap() const { return FHasBitmap; }
    int Width() const
    {
        return FHasBitmap ? (FFullSize.isValid() ? FFullSize.width() : FBitmap.Width()) : 0;
    }
    int Height() const
    {
        return FHasBitmap ? (FFullSize.isValid() ? FFullSize.height() : FBitmap.Height()) : 0;
    }
    // The content for reading; an empty bitmap when the picture holds none.
    const TBitmap& Graphic() const { return FBitmap; }
    // The file (device, inode, size, modification time) that LoadFromFile decoded the content
    // from; none when the content came any other way or was drawn on since.
    const std::optional<TFileIdentity>& Source() const { return FSource; }

    // Makes the picture empty.
    void Clear();

signals:
    // The content changed, or may be about to change through Bitmap().
    void Changed();

private:
    TBitmap FBitmap;
    bool FHasBitmap = false;
    // The picture's own size when the bitmap holds it decoded smaller; invalid otherwise.
    QSize FFullSize;
    std::optional<TFileIdentity> FSource;
};
