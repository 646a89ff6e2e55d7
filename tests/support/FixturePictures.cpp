/*
 * Test helpers make pictures in memory and encode them through Qt, FreeImage or the cjpeg tool.
 * They also hand-build byte sequences such as PNG chunks, EXIF segments, truncated copies and a
 * thumbnail-cache entry. The generated images feed the encoders, and the EXIF builders splice
 * their segments into already encoded JPEGs. FreeImageFromImage and ImageFromFreeImage convert
 * between QImage and FreeImage's 32-bit layout. Each file writer returns its path on success or an
 * empty string.
 */
#include "support/FixturePictures.h"

#include "decoding/ThumbnailCache.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <sys/stat.h>

namespace {

// The CRC-32 of PNG chunks, bit by bit: the tests' few chunks need no table.
quint32 Crc32(const QByteArray& data)
{
    // This is the reflected CRC-32 that PNG uses: all-ones start, polynomial 0xedb88320 and a
    // final inversion. The mask 0u - (crc & 1) is all ones only when the low bit is set, so the
    // polynomial is XORed in just then.
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

namespace Fixture {

QByteArray PngChunk(const char* type, const QByteArray& data)
{
    // The CRC covers the type and the data but not the length field, and the length counts only
    // the data. So PngChunk("IEND", {}) is 12 bytes. The type must have at least 4 bytes, since
    // exactly 4 are read.
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(Crc32(body), crc.data());
    return chunk + body + crc;
}

QImage PatternImage(int width, int height, bool withAlpha)
{
    QImage image(width, height, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Red and green reach 255 at the last column or row; with width 5, x = 2 gives 2*255/4
            // = 127. A one-pixel dimension gets 0 so that nothing divides by zero.
            const int r = width > 1 ? x * 255 / (width - 1) : 0;
            const int g = height > 1 ? y * 255 / (height - 1) : 0;
            // Blue alternates between 200 and 40 in 8x8 squares, so a shift within a row shows.
            const int b = ((x / 8 + y / 8) % 2) ? 200 : 40;
            // Alpha is 0 at the top-left corner and 255 at the bottom-right.
            const int a = withAlpha ? (r + g) / 2 : 255;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return image;
}

QImage PatternImage(int width, int height, QImage::Format format)
{
    // A 1x1 image of the format tells whether that format has alpha, so the matching pattern is
    // drawn before the conversion.
    const bool withAlpha = QImage(1, 1, format).hasAlphaChannel();
    return PatternImage(width, height, withAlpha).convertToFormat(format);
}

QImage Solid(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QString SaveWithQt(const QString& path, const QImage& image, int quality)
{
    // The lower-cased suffix names the writer's format, so "shot.PNG" is written as png.
    QImageWriter writer(path, QFileInfo(path).suffix().toLower().toLatin1());
    writer.setQuality(quality);
    return writer.write(image) ? path : QString();
}

TFreeImageHandle FreeImageFromImage(const QImage& image, int bitsPerPixel)
{
    // ARGB32 lies in memory as B, G, R, A on a little-endian machine: FreeImage's own order.
    QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // TRUE marks the rows as top-down, as QImage stores them.
    TFreeImageHandle dib32(FreeImage_ConvertFromRawBits(
        argb.bits(), argb.width(), argb.height(), static_cast<int>(argb.bytesPerLine()), 32,
        FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, TRUE));
    if (!dib32 || bitsPerPixel == 32)
        return dib32;
    switch (bitsPerPixel) {
    case 24:
        return TFreeImageHandle(FreeImage_ConvertTo24Bits(dib32.get()));
    case 16:
        return TFreeImageHandle(FreeImage_ConvertTo16Bits565(dib32.get()));
    case 15:
        return TFreeImageHandle(FreeImage_ConvertTo16Bits555(dib32.get()));
    // The palette quantiser works from 24 bits, so the bitmap is cut to 24 bits first. A failure
    // there gives a null handle instead of quantising null.
    case 8: {
        TFreeImageHandle dib24(FreeImage_ConvertTo24Bits(dib32.get()));
        return TFreeImageHandle(dib24 ? FreeImage_ColorQuantize(dib24.get(), FIQ_WUQUANT)
                                      : nullptr);
    }
    case 4:
        return TFreeImageHandle(FreeImage_ConvertTo4Bits(dib32.get()));
    case 1:
        // The threshold of 128 splits the pixels into black and white.
        return TFreeImageHandle(FreeImage_Threshold(dib32.get(), 128));
    default:
        return nullptr;
    }
}

QString SaveWithFreeImage(const QString& path, const QImage& image, int bitsPerPixel, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    // An unknown extension or a failed conversion returns empty before anything is written.
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(name.constData());
    TFreeImageHandle dib = FreeImageFromImage(image, bitsPerPixel);
    if (format == FIF_UNKNOWN || !dib)
        return QString();
    return FreeImage_Save(format, dib.get(), name.constData(), flags) ? path : QString();
}

QImage ImageFromFreeImage(FIBITMAP* dib)
{
    // A null input gives a null QImage. Any other bitmap is brought to 32 bits, so each row is
    // width*4 bytes.
    TFreeImageHandle dib32(dib ? FreeImage_ConvertTo32Bits(dib) : nullptr);
    if (!dib32)
        return QImage();
    const int width = static_cast<int>(FreeImage_GetWidth(dib32.get()));
    const int height = static_cast<int>(FreeImage_GetHeight(dib32.get()));
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        // FreeImage keeps the bottom row first.
        const BYTE* source = FreeImage_GetScanLine(dib32.get(), height - 1 - y);
        // Copying row by row lets each side keep its own stride.
        memcpy(image.scanLine(y), source, static_cast<size_t>(width) * 4);
    }
    return image;
}

QString WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write fails as well, though a partial file may stay at path.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

QString WriteTruncatedCopy(const QString& source, const QString& path, qint64 keep)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // read(keep) stops at the end of the source, so a keep past its size writes a full copy.
    return WriteBytes(path, file.read(keep));
}

QString WriteXpmClaimingSize(const QString& path, int width, int height)
{
    // The values line claims width by height pixels with one colour and one character per pixel.
    // Only a single one-pixel row follows.
    const QByteArray text = "/* XPM */\n"
                            "static char *picture[] = {\n\"" +
                            QByteArray::number(width) + ' ' + QByteArray::number(height) +
                            " 1 1\",\n"
                            "\"  c #000000\",\n"
                            "\" \"\n"
                            "};\n";
    return WriteBytes(path, text);
}

QByteArray WithExifOrientation(QByteArray jpeg, quint16 orientation)
{
    // This is a big-endian TIFF header: MM, magic 42, and the first directory at offset 8.
    QByteArray tiff("MM\0*\0\0\0\x08", 8);
    // The directory holds a 2-byte count, one 12-byte entry and a next-directory offset left at 0.
    QByteArray ifd(2 + 12 + 4, '\0');
    qToBigEndian<quint16>(1, ifd.data());
    qToBigEndian<quint16>(0x0112, ifd.data() + 2);
    // Type 3 is SHORT with count 1, so the value fills the first two bytes of the value field.
    qToBigEndian<quint16>(3, ifd.data() + 4);
    qToBigEndian<quint32>(1, ifd.data() + 6);
    qToBigEndian<quint16>(orientation, ifd.data() + 10);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff + ifd;
    QByteArray segment("\xff\xe1\0\0", 4);
    // The length counts its own 2 bytes and the payload, but not FF E1. For example, 6 + 8 + 18 =
    // 32 payload bytes give 34.
    qToBigEndian<quint16>(quint16(payload.size() + 2), segment.data() + 2);
    // Inserting at 2 places the APP1 segment right after the SOI marker that jpeg must start with.
    return jpeg.insert(2, segment + payload);
}

QByteArray WithExifPreview(QByteArray jpeg, quint16 orientation, const QByteArray& preview,
                           qint64 offsetShift, quint32 lengthOverride)
{
    // Little-endian, as most cameras write it: the header, the first directory (the
    // orientation), the second (where the preview lies), then the preview.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    QByteArray ifd0(2 + 12 + 4, '\0');
    qToLittleEndian<quint16>(1, ifd0.data());
    qToLittleEndian<quint16>(0x0112, ifd0.data() + 2);
    qToLittleEndian<quint16>(3, ifd0.data() + 4);
    qToLittleEndian<quint32>(1, ifd0.data() + 6);
    qToLittleEndian<quint16>(orientation, ifd0.data() + 10);
    // Offsets are measured from the TIFF header. ifd0 is 18 bytes at 8, so ifd1 starts at 26, and
    // its 30 bytes put the preview at 56.
    const quint32 ifd1At = quint32(tiff.size() + ifd0.size());
    // Unlike WithExifOrientation, the next-directory field here links on to ifd1.
    qToLittleEndian<quint32>(ifd1At, ifd0.data() + 14);
    QByteArray ifd1(2 + 2 * 12 + 4, '\0');
    const quint32 previewAt = ifd1At + quint32(ifd1.size());
    qToLittleEndian<quint16>(2, ifd1.data());
    qToLittleEndian<quint16>(0x0201, ifd1.data() + 2);
    qToLittleEndian<quint16>(4, ifd1.data() + 4);
    qToLittleEndian<quint32>(1, ifd1.data() + 6);
    // Type 4 is LONG. With offsetShift 10 the recorded offset is 66 while the preview still lies
    // at 56.
    qToLittleEndian<quint32>(quint32(previewAt + offsetShift), ifd1.data() + 10);
    qToLittleEndian<quint16>(0x0202, ifd1.data() + 14);
    qToLittleEndian<quint16>(4, ifd1.data() + 16);
    qToLittleEndian<quint32>(1, ifd1.data() + 18);
    // A lengthOverride of 0 records the preview's true size.
    qToLittleEndian<quint32>(lengthOverride > 0 ? lengthOverride : quint32(preview.size()),
                             ifd1.data() + 22);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff + ifd0 + ifd1 + preview;
    QByteArray segment("\xff\xe1\0\0", 4);
    // The payload plus 2 must fit in 16 bits, so the preview must stay under about 64 KB.
    qToBigEndian<quint16>(quint16(payload.size() + 2), segment.data() + 2);
    return jpeg.insert(2, segment + payload);
}

QString WriteCacheEntry(const QString& cacheHome, const QString& picture, const QImage& entry,
                        QSize pictureSize, bool current, const QString& size)
{
    struct stat info;
    // The picture must exist, because its modification time is recorded; a missing file returns
    // empty before anything is written.
    if (::stat(QFile::encodeName(picture).constData(), &info) != 0)
        return {};
    const QByteArray uri = ThumbnailCacheUri(picture);
    QImage image = entry;
    image.setText(QStringLiteral("Thumb::URI"), QString::fromLatin1(uri));
    // An entry that is not current records the mtime minus one second, so it no longer matches the
    // file's time.
    image.setText(QStringLiteral("Thumb::MTime"),
                  QString::number(qint64(info.st_mtim.tv_sec) - (current ? 0 : 1)));
    image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(pictureSize.width()));
    image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(pictureSize.height()));
    const QString folder = cacheHome + QStringLiteral("/thumbnails/") + size + QLatin1Char('/');
    // The file name is the hex MD5 of the URI plus .png, under thumbnails/<size>/.
    const QString path =
        folder +
        QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
        QStringLiteral(".png");
    return QDir().mkpath(folder) && image.save(path, "PNG") ? path : QString();
}

QByteArray JpegBytes(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "JPEG", quality);
    return bytes;
}

// gtest finds PrintTo by argument lookup in Fixture, so a failed comparison of shapes prints, for
// example, 64x48x24.
void PrintTo(const TShape& s, std::ostream* os)
{
    *os << s.width << "x" << s.height << "x" << s.bpp;
}

TShape ShapeOf(FIBITMAP* dib)
{
    // No bitmap gives 0x0x0, which differs from any real shape.
    if (!dib)
        return {};
    return {FreeImage_GetWidth(dib), FreeImage_GetHeight(dib), FreeImage_GetBPP(dib)};
}

QImage Textured(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed gives the same noise on every run.
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // This is a linear congruential step that wraps mod 2^32. Its top five bits give noise
            // from -16 to 15.
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27) - 16;
            // The noise is added to red and taken from green, while blue repeats every 97 along
            // diagonals. Every channel is clamped to 0..255.
            line[x] = qRgb(std::clamp(x * 255 / width + noise, 0, 255),
                           std::clamp(y * 255 / height - noise, 0, 255),
                           std::clamp((x + y) % 97 * 2 + noise, 0, 255));
        }
    }
    return image;
}

QByteArray Cjpeg(const QString& dir, const QImage& image, QStringList options, const char* scans)
{
    // cjpeg reads a PPM file, so dir must be writable. in.ppm and scans.txt are overwritten on
    // each call.
    const QString ppm = dir + "/in.ppm";
    if (!image.save(ppm, "PPM"))
        return {};
    if (scans) {
        // options is a copy, so appending -scans and the input changes only this call's list.
        const QString script = WriteBytes(dir + "/scans.txt", scans);
        options << QStringLiteral("-scans") << script;
    }
    QProcess cjpeg;
    // The input file comes after every switch, and the JPEG arrives on standard output.
    cjpeg.start(QStringLiteral("cjpeg"), options << ppm);
    // A crash, a 30-second timeout or a nonzero exit adds a non-fatal gtest failure with cjpeg's
    // error text. The function then returns empty bytes, so the test goes on.
    if (!cjpeg.waitForFinished(30000) || cjpeg.exitStatus() != QProcess::NormalExit ||
        cjpeg.exitCode() != 0) {
        ADD_FAILURE() << "cjpeg " << qPrintable(options.join(' ')) << ": "
                      << cjpeg.readAllStandardError().constData();
        return {};
    }
    return cjpeg.readAllStandardOutput();
}

QByteArray ProgressiveJpegBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(true);
    return writer.write(image) ? bytes : QByteArray();
}

QImage ScaledJpegDecode(const QByteArray& bytes, QSize box)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, "jpeg");
    // Auto-transform turns the picture after decoding, but setScaledSize applies to the stored
    // frame.
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    // With a quarter turn, the box is fitted to the upright size and then transposed back. A
    // stored 400x300 in box 100x100 fits upright as 75x100 and is set as 100x75.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize upright = turned ? stored.transposed() : stored;
    const QSize fit = upright.scaled(box, Qt::KeepAspectRatio);
    reader.setScaledSize(turned ? fit.transposed() : fit);
    return reader.read();
}

} // namespace Fixture
