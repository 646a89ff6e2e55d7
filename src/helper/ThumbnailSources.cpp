#include "helper/ThumbnailSources.h"

#include "PictureRules.h"
#include "helper/Colours.h"

#include <QBuffer>
#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>
#include <qmath.h>

#include <libexif/exif-data.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

using namespace DecoderProtocol;

namespace {

// Cameras and phones keep their EXIF block, preview included, within the first 64 KiB (one
// APP1 segment holds at most that); the profile and the frame header follow it closely.
constexpr qsizetype kHeadBytes = 64 * 1024;
// A head whose markers run on beyond this is no camera's: the picture is decoded instead.
constexpr qsizetype kMaxHeadBytes = 1024 * 1024;

// Reads [offset, offset + length) of the file, fewer bytes at its end; false on an error.
bool ReadAt(int file, QByteArray& into, qsizetype offset, qsizetype length)
{
    into.resize(offset + length);
    qsizetype done = 0;
    bool failed = false;
    while (done < length) {
        const ssize_t n = ::pread(file, into.data() + offset + done, std::size_t(length - done),
                                  off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        done += n;
    }
    // Only bytes that were read stay.
    into.resize(offset + done);
    return !failed;
}

int Be16(const QByteArray& bytes, qsizetype at)
{
    return (std::uint8_t(bytes[at]) << 8) | std::uint8_t(bytes[at + 1]);
}

// The segments of a JPEG's head, from its start of image to its first scan's header, each
// checked to lie within the bytes read.
struct TSegment
{
    int marker = 0;
    qsizetype at = 0;     // of the marker's 0xFF
    qsizetype length = 0; // of the whole segment, marker included
    QByteArrayView Payload(const QByteArray& bytes) const
    {
        return QByteArrayView(bytes).sliced(at + 4, length - 4);
    }
};

struct THead
{
    std::vector<TSegment> segments;
    qsizetype end = 0; // just past the first scan's header
    bool complete = false;
    qsizetype wanted = 0; // when not complete: how many bytes the walk needs to go on
};

THead WalkHead(const QByteArray& bytes)
{
    THead head;
    if (bytes.size() < 2 || std::uint8_t(bytes[0]) != 0xFF || std::uint8_t(bytes[1]) != 0xD8)
        return head;
    qsizetype pos = 2;
    for (;;) {
        // Fill bytes may stand before a marker.
        while (pos < bytes.size() && std::uint8_t(bytes[pos]) == 0xFF && pos + 1 < bytes.size() &&
               std::uint8_t(bytes[pos + 1]) == 0xFF)
            ++pos;
        if (pos + 4 > bytes.size()) {
            head.wanted = pos + 4;
            return head;
        }
        if (std::uint8_t(bytes[pos]) != 0xFF)
            return head;
        const int marker = std::uint8_t(bytes[pos + 1]);
        if (marker == 0xD9 || marker == 0xD8 || marker == 0x00)
            return head;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const int length = Be16(bytes, pos + 2);
        if (length < 2)
            return head;
        const qsizetype end = pos + 2 + length;
        if (end > bytes.size()) {
            head.wanted = end;
            return head;
        }
        head.segments.push_back({marker, pos, end - pos});
        pos = end;
        if (marker == 0xDA) {
            head.end = end;
            head.complete = true;
            return head;
        }
    }
}

// The file's head up to its first scan's header: one read for a camera's JPEG, a few more
// when its markers run on beyond the first read.
// Bytes from the file's start already in bytes (read ahead) are not read again.
bool ReadHead(int file, QByteArray& bytes, THead& head)
{
    struct stat info;
    if (::fstat(file, &info) != 0)
        return false;
    const qsizetype fileSize = qsizetype(std::min<off_t>(info.st_size, kMaxHeadBytes));
    bytes.truncate(fileSize);
    const qsizetype first = std::min(kHeadBytes, fileSize);
    if (bytes.size() < first && !ReadAt(file, bytes, bytes.size(), first - bytes.size()))
        return false;
    for (;;) {
        head = WalkHead(bytes);
        if (head.complete)
            return true;
        if (head.wanted <= bytes.size() || head.wanted > fileSize)
            return false;
        const qsizetype more = std::min(fileSize, head.wanted + kHeadBytes / 4) - bytes.size();
        if (!ReadAt(file, bytes, bytes.size(), more))
            return false;
    }
}

bool StartsWith(QByteArrayView payload, const char* tag, qsizetype length)
{
    return payload.size() >= length && std::memcmp(payload.data(), tag, std::size_t(length)) == 0;
}

bool IsExif(QByteArrayView payload)
{
    return StartsWith(payload, "Exif\0\0", 6);
}

bool IsIcc(QByteArrayView payload)
{
    return StartsWith(payload, "ICC_PROFILE\0", 12);
}

// The JPEG that libexif finds in the first EXIF block's IFD1, its offset and length checked
// against the block as read, and the same bytes there as libexif took; empty when none.
QByteArray EmbeddedPreview(const QByteArray& bytes, const THead& head, const TSegment** exif)
{
    const auto found = std::find_if(head.segments.begin(), head.segments.end(), [&](auto& s) {
        return s.marker == 0xE1 && IsExif(s.Payload(bytes));
    });
    if (found == head.segments.end())
        return {};
    *exif = &*found;
    const QByteArrayView block = found->Payload(bytes);
    ExifData* data = exif_data_new();
    if (!data)
        return {};
    // Reading only: nothing is to be added to the block or changed in its maker's note.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(data, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_load_data(data, reinterpret_cast<const unsigned char*>(block.data()),
                        unsigned(block.size()));
    // libexif takes the preview's offset and length from IFD1 and copies the bytes when
    // they lie within the block; they are used only when they are indeed bytes of the block
    // as read, and the block's TIFF part holds them.
    QByteArray preview;
    const qsizetype tiff = block.size() - 6;
    if (data->data && data->size > 0 && qsizetype(data->size) <= tiff) {
        const auto* first = reinterpret_cast<const char*>(data->data);
        const std::boyer_moore_horspool_searcher searcher(first, first + data->size);
        const char* inside = block.data() + 6;
        if (std::search(inside, inside + tiff, searcher) != inside + tiff)
            preview = QByteArray(first, qsizetype(data->size));
    }
    exif_data_unref(data);
    return preview;
}

// A JPEG made of the preview's frame and the picture's own EXIF block and colour profile, so
// that the reader turns and converts the preview exactly as it does the picture. Null when
// the preview's own head is not well formed.
QByteArray PreviewAsPicture(const QByteArray& bytes, const THead& head, const TSegment& exif,
                            const QByteArray& preview)
{
    const THead own = WalkHead(preview);
    if (!own.complete)
        return {};
    // A preview that decodes cleanly ends where its data ends.
    qsizetype last = preview.size();
    while (last > own.end && preview[last - 1] == '\0')
        --last;
    if (last < own.end + 2 || std::uint8_t(preview[last - 2]) != 0xFF ||
        std::uint8_t(preview[last - 1]) != 0xD9)
        return {};
    QByteArray joined("\xFF\xD8", 2);
    joined.append(bytes.constData() + exif.at, exif.length);
    for (const TSegment& s : head.segments) {
        if (s.marker == 0xE2 && IsIcc(s.Payload(bytes)))
            joined.append(bytes.constData() + s.at, s.length);
    }
    for (const TSegment& s : own.segments) {
        const bool metadata = (s.marker == 0xE1 && IsExif(s.Payload(preview))) ||
                              (s.marker == 0xE2 && IsIcc(s.Payload(preview)));
        if (!metadata)
            joined.append(preview.constData() + s.at, s.length);
    }
    joined.append(preview.constData() + own.end, last - own.end);
    return joined;
}

struct TUpright
{
    QSize size;
    bool turned = false;
};

TUpright UprightSize(QImageReader& reader)
{
    const QSize stored = reader.size();
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    return {turned ? stored.transposed() : stored, turned};
}

bool TextFits(const QString& text, std::size_t room)
{
    return std::size_t(text.toUtf8().size()) < room;
}

void CopyText(char* into, std::size_t room, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (std::size_t(bytes.size()) >= room)
        return;
    std::memcpy(into, bytes.constData(), std::size_t(bytes.size()));
    into[bytes.size()] = '\0';
}

int PositiveNumber(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n > 0 ? n : 0;
}

// Whether every chunk of a PNG lies within its bytes. libpng allocates a chunk's claimed length
// before it reads the chunk, so a few hundred bytes that claim a text of two gigabytes would
// take that much memory; a well-formed entry never claims more than it holds.
bool PngChunksWithin(const QByteArray& png)
{
    constexpr qsizetype kSignature = 8;
    constexpr qsizetype kFrame = 12; // length, type and CRC around a chunk's data
    if (png.size() < kSignature)
        return false;
    qsizetype at = kSignature;
    while (png.size() - at >= kFrame) {
        const auto* chunk = reinterpret_cast<const unsigned char*>(png.constData()) + at;
        const quint32 length = (quint32(chunk[0]) << 24) | (quint32(chunk[1]) << 16) |
                               (quint32(chunk[2]) << 8) | quint32(chunk[3]);
        if (length > quint32(png.size() - at - kFrame))
            return false;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return true;
        at += kFrame + qsizetype(length);
    }
    return false;
}

// The reader's diagnostics while a preview decodes: libjpeg warns of corrupt data that it
// papers over, and such a preview is not used.
bool previewWarned = false;

} // namespace

bool DecodeFromPreview(const TRequest& request, int file, TDecoded& result, QByteArray* headBytes)
{
    // What was read ahead serves as the head's first bytes, and what was read serves the
    // decode that follows when the preview does not.
    QByteArray bytes = std::move(*headBytes);
    const auto keep = qScopeGuard([&] { *headBytes = std::move(bytes); });
    const TThumbnailDrawing& drawing = request.thumbnail;
    if (drawing.edge <= 0 || !(drawing.ratio > 0))
        return false;
    try {
        THead head;
        if (!ReadHead(file, bytes, head))
            return false;
        const TSegment* exif = nullptr;
        const QByteArray preview = EmbeddedPreview(bytes, head, &exif);
        if (preview.isEmpty())
            return false;

        // The picture's own size, as its header gives it and turned as it is shown.
        QByteArray headerBytes = bytes.left(head.end);
        QBuffer headerDevice(&headerBytes);
        headerDevice.open(QIODevice::ReadOnly);
        QImageReader header(&headerDevice, "jpeg");
        header.setAutoTransform(true);
        const TUpright picture = UprightSize(header);
        if (!picture.size.isValid())
            return false;

        QByteArray joined = PreviewAsPicture(bytes, head, *exif, preview);
        if (joined.isEmpty())
            return false;
        QBuffer previewDevice(&joined);
        previewDevice.open(QIODevice::ReadOnly);
        QImageReader reader(&previewDevice, "jpeg");
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
        reader.setAutoTransform(true);
        const TUpright shown = UprightSize(reader);
        const int deviceEdge = qCeil(drawing.edge * drawing.ratio);
        if (!shown.size.isValid() || std::max(shown.size.width(), shown.size.height()) < deviceEdge)
            return false;
        // A preview of another aspect than the picture's (made before the picture was
        // cropped, or letterboxed) would be drawn into another rectangle.
        const TRect wanted = ThumbnailRect(picture.size.width(), picture.size.height(),
                                           drawing.edge, drawing.clientWidth, drawing.clientHeight);
        const TRect offered = ThumbnailRect(shown.size.width(), shown.size.height(), drawing.edge,
                                            drawing.clientWidth, drawing.clientHeight);
        if (wanted != offered)
            return false;

        QImage image;
        previewWarned = false;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString&) { previewWarned = true; });
        const bool read = reader.read(&image);
        qInstallMessageHandler(previous);
        if (!read || previewWarned || image.size() != shown.size)
            return false;
        ConvertToSrgb(image);
        const QSize drawn = ThumbnailDrawnSize(request, picture.size);
        if (drawn.isValid() && image.size() != drawn)
            image = image.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        TDecoded decoded;
        decoded.answer.kind = TKind::Platform;
        if (!AnswerImage(decoded, image, picture.size))
            return false;
        decoded.answer.source = TThumbSource::Preview;
        result = std::move(decoded);
        return true;
    } catch (...) {
        return false;
    }
}

TDecoded DecodeCacheEntry(const TRequest& request, int file)
{
    TDecoded result;
    TAnswer& answer = result.answer;
    answer.kind = TKind::Platform;
    answer.status = TStatus::Error;
    answer.source = TThumbSource::Cache;
    try {
        QByteArray bytes;
        struct stat info;
        // The desktop's entries are at most 1024 pixels square: a few megabytes at worst.
        constexpr qsizetype kMaxEntryBytes = 32 << 20;
        if (::fstat(file, &info) != 0 || info.st_size > kMaxEntryBytes ||
            !ReadAt(file, bytes, 0, qsizetype(info.st_size))) {
            std::strncpy(answer.error, "The cache entry cannot be read", kMaxError - 1);
            return result;
        }
        if (!PngChunksWithin(bytes)) {
            std::strncpy(answer.error, "The cache entry cannot be decoded", kMaxError - 1);
            return result;
        }
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "png");
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
        const QSize size = reader.size();
        QImage image;
        if (!size.isValid() || size.width() > kMaxThumbnailCacheEdge ||
            size.height() > kMaxThumbnailCacheEdge || !reader.read(&image)) {
            std::strncpy(answer.error, "The cache entry cannot be decoded", kMaxError - 1);
            return result;
        }
        const auto text = [&](const char* key) {
            const QString value = image.text(QString::fromLatin1(key));
            return value.isEmpty() ? reader.text(QString::fromLatin1(key)) : value;
        };
        const QString uri = text("Thumb::URI");
        const QString mtime = text("Thumb::MTime");
        if (!TextFits(uri, kMaxThumbUri) || !TextFits(mtime, kMaxThumbMTime)) {
            std::strncpy(answer.error, "The cache entry's texts are too long", kMaxError - 1);
            return result;
        }
        ConvertToSrgb(image);
        if (image.format() == QImage::Format_ARGB32)
            image.convertTo(QImage::Format_ARGB32_Premultiplied);
        // Scaled here to the rectangle the entry's aspect fills, as the window would draw it:
        // the answer is then no larger than a decoded thumbnail's, and the program holds it to
        // the picture's drawn size exactly.
        const QSize drawn = ThumbnailDrawnSize(request, image.size());
        if (drawn.isValid() && image.size() != drawn)
            image = SmoothlyScaled(std::move(image), drawn);
        const QSize picture(PositiveNumber(text("Thumb::Image::Width")),
                            PositiveNumber(text("Thumb::Image::Height")));
        if (!AnswerImage(result, image, picture.isEmpty() ? QSize() : picture))
            return result;
        answer.source = TThumbSource::Cache;
        CopyText(answer.thumbUri, kMaxThumbUri, uri);
        CopyText(answer.thumbMTime, kMaxThumbMTime, mtime);
    } catch (...) {
        answer.status = TStatus::Error;
        std::strncpy(answer.error, "Out of memory", kMaxError - 1);
    }
    return result;
}

TDecoded ReadHeaderSize(const TRequest& request, int file)
{
    TDecoded result;
    TAnswer& answer = result.answer;
    answer.kind = TKind::Platform;
    answer.status = TStatus::Error;
    answer.source = TThumbSource::Header;
    std::strncpy(answer.error, "Only the size was asked for", kMaxError - 1);
    QFile device;
    if (::lseek(file, 0, SEEK_SET) != 0 ||
        !device.open(file, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return result;
    QImageReader reader(&device, NamedFormat(request));
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const TUpright upright = UprightSize(reader);
    if (upright.size.isValid()) {
        answer.fullWidth = upright.size.width();
        answer.fullHeight = upright.size.height();
    }
    return result;
}
