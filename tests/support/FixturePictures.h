#pragma once

#include "decoding/DecoderClient.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <ostream>

// Fixture pictures that the tests write themselves, into a folder the test owns. Every writer
// answers the path it wrote, or an empty string when the writer failed.
namespace Fixture {

// Gradients in every channel and in both directions, so a flip, a channel swap or a shifted
// row shows in a pixel comparison. With alpha, the alpha channel is a gradient too.
QImage PatternImage(int width, int height, bool withAlpha = false);
// The same pattern converted to the format; the alpha gradient where the format has alpha.
QImage PatternImage(int width, int height, QImage::Format format);

// One colour throughout, opaque.
QImage Solid(int width, int height, QColor colour);

// Qt's writer for the format named by the file's extension; quality -1 is the writer's default.
QString SaveWithQt(const QString& path, const QImage& image, int quality = -1);

// A FreeImage bitmap of the image at the given depth: 1 (threshold at mid-grey), 4 (grey
// palette), 8 (quantised colour palette), 15 (16-bit 5-5-5), 16 (16-bit 5-6-5), 24 or 32.
// Nil for any other depth.
TFreeImageHandle FreeImageFromImage(const QImage& image, int bitsPerPixel);

// FreeImage's writer, for the format named by the file's extension, at the depth of
// FreeImageFromImage.
QString SaveWithFreeImage(const QString& path, const QImage& image, int bitsPerPixel,
                          int flags = 0);

// The pixels of a FreeImage bitmap of the standard type as a 32-bit QImage, top row first.
QImage ImageFromFreeImage(FIBITMAP* dib);

QString WriteBytes(const QString& path, const QByteArray& bytes);

// One chunk of a PNG file: its length, its type, its data and their CRC.
QByteArray PngChunk(const char* type, const QByteArray& data);

// The first `keep` bytes of `source`, written to `path`: a file that is recognised by its
// header but breaks off.
QString WriteTruncatedCopy(const QString& source, const QString& path, qint64 keep);

// A FreeImage bitmap's width, height and depth, compared and printed as one value; all 0
// for no bitmap.
struct TShape
{
    unsigned width = 0, height = 0, bpp = 0;
    bool operator==(const TShape&) const = default;
};
void PrintTo(const TShape& s, std::ostream* os);
TShape ShapeOf(FIBITMAP* dib);

// The JPEG with an EXIF block that holds only the orientation tag (1 to 8), right after its
// start marker: what a camera writes for a photo taken turned.
QByteArray WithExifOrientation(QByteArray jpeg, quint16 orientation);
// The JPEG with an EXIF block that holds the orientation tag and, in its second directory, the
// preview JPEG a camera embeds. The preview's recorded offset can be moved and its recorded
// length replaced (lengthOverride above 0), to point it elsewhere or past the block's end.
QByteArray WithExifPreview(QByteArray jpeg, quint16 orientation, const QByteArray& preview,
                           qint64 offsetShift = 0, quint32 lengthOverride = 0);
// An entry of the desktop's thumbnail cache under cacheHome (as XDG_CACHE_HOME names it) for
// the picture file, holding the entry's image with the picture's URI, its modification time
// (a second off when not current) and its size, in the cache's folder of that size (normal:
// 128 px, large: 256 px); the entry's path, or empty.
QString WriteCacheEntry(const QString& cacheHome, const QString& picture, const QImage& entry,
                        QSize pictureSize, bool current = true,
                        const QString& size = QStringLiteral("normal"));
// The picture as a JPEG's bytes.
QByteArray JpegBytes(const QImage& image, int quality = 90);
// Smooth gradients under fine noise: every block has AC energy, so a lost or smoothed
// coefficient shows in the pixels.
QImage Textured(int width, int height);
// The picture as libjpeg's cjpeg codes it with the options given (a test failure and empty
// bytes when it cannot); a scan script, when one is given, is written into dir beside it.
QByteArray Cjpeg(const QString& dir, const QImage& image, QStringList options,
                 const char* scans = nullptr);
// The picture as Qt's writer codes a progressive JPEG, at quality 90.
QByteArray ProgressiveJpegBytes(const QImage& image);
// As the helper decodes a JPEG's thumbnail: the header's orientation applied, scaled in the
// reader to fit the box.
QImage ScaledJpegDecode(const QByteArray& bytes, QSize box);
// A well-formed XPM header that claims width by height pixels, followed by a single row.
QString WriteXpmClaimingSize(const QString& path, int width, int height);

} // namespace Fixture
