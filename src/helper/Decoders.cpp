#include "helper/Decoders.h"

#include "PictureRules.h"
#include "helper/Colours.h"
#include "helper/JpegDcThumbnail.h"
#include "helper/JpegScans.h"
#include "helper/LibraryReaders.h"
#include "helper/ThumbnailSources.h"
#include "helper/WorkingMemory.h"
#include "protocol/AnswerFormats.h"
#include "protocol/FreeImageHandle.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTransform>

#include <FreeImage.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

using namespace DecoderProtocol;

// Formats the program takes as they come, of pictures small enough that a reader which
// decodes into a buffer of its own after all still fits beside the mapping under the limit.
bool DecodesInPlace(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_Grayscale8:
    case QImage::Format_RGB888:
    case QImage::Format_Indexed8:
        return true;
    default:
        return false;
    }
}

namespace {

bool TooLarge(QSize size)
{
    return size.isValid() && qint64(size.width()) * size.height() > kMaxPixels;
}

// The box-fitting size: the aspect ratio kept, each side rounded, never below one pixel.
QSize FitWithin(QSize size, QSize box)
{
    const double scale =
        std::min(double(box.width()) / size.width(), double(box.height()) / size.height());
    const int w = std::clamp(int(std::lround(size.width() * scale)), 1, box.width());
    const int h = std::clamp(int(std::lround(size.height() * scale)), 1, box.height());
    return {w, h};
}

// The request's file as a device read from its start; the descriptor stays the caller's.
bool OpenFromStart(QFile& device, int file)
{
    return ::lseek(file, 0, SEEK_SET) == 0 &&
           device.open(file, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
}

// A file up to this size is read whole in one call. Read through a QFile it costs a call for
// every 16 KiB, each an exit to the host in a virtual machine: a hundred for a camera photo.
constexpr qint64 kReadWholeUpTo = qint64(16) << 20;

// The request's file for a reader that decodes it: read whole when it is small enough, as a
// device over the descriptor otherwise.
class TSource
{
public:
    // Null when the file cannot be read. The bytes of its head already read are not read
    // again.
    QIODevice* Open(int file, QByteArray head = {})
    {
        struct stat info;
        if (::fstat(file, &info) == 0 && info.st_size >= 0 && info.st_size <= kReadWholeUpTo) {
            FBytes = std::move(head);
            qsizetype done = std::min(FBytes.size(), qsizetype(info.st_size));
            FBytes.resize(qsizetype(info.st_size));
            while (done < FBytes.size()) {
                const ssize_t n =
                    ::pread(file, FBytes.data() + done, std::size_t(FBytes.size() - done), done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return nullptr;
                if (n == 0)
                    break;
                done += n;
            }
            FBytes.resize(done);
            FBuffer.setBuffer(&FBytes);
            return FBuffer.open(QIODevice::ReadOnly) ? &FBuffer : nullptr;
        }
        return OpenFromStart(FFile, file) ? &FFile : nullptr;
    }

    // The file's bytes when it was read whole; none otherwise.
    QByteArrayView Bytes() const
    {
        return FBuffer.isOpen() ? QByteArrayView(FBytes) : QByteArrayView();
    }

    // The device over bytes in place of the file's, which are let go.
    QIODevice* Replace(QByteArray bytes)
    {
        FBuffer.close();
        FBytes = std::move(bytes);
        FBuffer.setBuffer(&FBytes);
        return FBuffer.open(QIODevice::ReadOnly) ? &FBuffer : nullptr;
    }

private:
    QByteArray FBytes;
    QBuffer FBuffer;
    QFile FFile;
};

} // namespace

// The reader named by the lower-cased extension of the request's name. Qt names its JPEG
// reader only "jpg" and "jpeg"; .jpe (which the walk accepts) and .jfif are JPEGs by the same
// convention.
QByteArray NamedFormat(const TRequest& request)
{
    const QString path = QFile::decodeName(QByteArray(request.path, qsizetype(request.pathLength)));
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    if (suffix == "jpe" || suffix == "jfif")
        return QByteArrayLiteral("jpeg");
    return suffix;
}

// As the thumbnail's canvas rounds the rectangle: scaled to it in the helper, the window has
// nothing left to scale.
QSize ThumbnailDrawnSize(const TRequest& request, QSize upright)
{
    const TThumbnailDrawing& t = request.thumbnail;
    return t.edge > 0 && upright.isValid()
               ? ThumbnailDeviceSize(upright.width(), upright.height(), t.edge, t.clientWidth,
                                     t.clientHeight, t.ratio)
               : QSize();
}

bool AnswerImage(TDecoded& result, const QImage& given, QSize full)
{
    TAnswer& answer = result.answer;
    // Only in the formats the program takes, never deeper than the picture needs.
    const QImage image = given.convertToFormat(AnswerFormatFor(given));
    if (image.isNull() && !given.isNull()) {
        answer.status = TStatus::Error;
        SetError(answer, "Out of memory");
        return false;
    }
    const QList<QRgb> colors = image.colorTable();
    const std::size_t colorCount = std::min<std::size_t>(std::size_t(colors.size()), kMaxColors);
    const std::size_t bytes = std::size_t(image.sizeInBytes());
    TAnswer shape;
    shape.kind = TKind::Platform;
    shape.width = image.width();
    shape.height = image.height();
    shape.bytesPerLine = int(image.bytesPerLine());
    shape.format = int(image.format());
    shape.fullWidth = full.isValid() ? full.width() : 0;
    shape.fullHeight = full.isValid() ? full.height() : 0;
    TAnswerPixels file;
    if (!file.Create(kPixelOffset + bytes, shape) ||
        !file.Write(kColorTableOffset, colors.constData(), colorCount * sizeof(QRgb)) ||
        !file.Write(kPixelOffset, image.constBits(), bytes) || !file.Seal()) {
        answer.status = TStatus::Error;
        SetError(answer, "Out of memory");
        return false;
    }
    answer.status = TStatus::Image;
    answer.fullWidth = full.isValid() ? full.width() : 0;
    answer.fullHeight = full.isValid() ? full.height() : 0;
    answer.width = image.width();
    answer.height = image.height();
    answer.bytesPerLine = int(image.bytesPerLine());
    answer.format = int(image.format());
    answer.colorCount = std::uint32_t(colorCount);
    answer.dotsPerMeterX = image.dotsPerMeterX();
    answer.dotsPerMeterY = image.dotsPerMeterY();
    result.pixels = std::move(file);
    return true;
}

namespace {

// The header size under the helper's limit, as far as Qt can tell from the content (the
// reader of the name's extension first); an invalid size when it cannot.
QSize ProbeSize(int file, const QByteArray& namedFormat)
{
    QFile device;
    if (!OpenFromStart(device, file))
        return {};
    QImageReader probe(&device, namedFormat);
    return probe.size();
}

} // namespace

namespace {

// What a decode with Qt's reader makes of the picture, as its header and the request tell.
struct TQtPlan
{
    QSize upright; // the picture's size as shown; invalid when the reader cannot tell
    bool turned = false;
    QImage::Format storedFormat = QImage::Format_Invalid;
    QSize box;
    bool fit = false;
    // The size a thumbnail will draw the picture at, in device pixels; invalid for the pane.
    QSize drawn;
    bool scaledInReader = false;
};

// Reads the header and tells the reader the size to decode at. Nothing, with the reason in
// the answer, for a picture too large to decode.
std::optional<TQtPlan> PlanQtDecode(const TRequest& request, QImageReader& reader, TAnswer& answer)
{
    TQtPlan plan;
    const QSize stored = reader.size();
    plan.turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize upright = plan.upright = plan.turned ? stored.transposed() : stored;
    if (upright.isValid()) {
        answer.fullWidth = upright.width();
        answer.fullHeight = upright.height();
    }
    if (TooLarge(upright)) {
        SetError(answer, "The picture is too large");
        return std::nullopt;
    }
    const QSize box = plan.box = QSize(request.fitWidth, request.fitHeight);
    plan.fit = box.width() > 0 && box.height() > 0;
    // A reader scales as QImage::scaled does, which loses the colours of some pictures: such
    // a picture is decoded in full and scaled at full depth afterwards. A reader that cannot
    // read the header may answer any number as its format, which is kept as none.
    const int format = int(reader.imageFormat());
    plan.storedFormat = format > QImage::Format_Invalid && format < QImage::NImageFormats
                            ? QImage::Format(format)
                            : QImage::Format_Invalid;
    const bool keepsColours = !SmoothScalingLosesColours(plan.storedFormat);
    // As the thumbnail's canvas rounds the rectangle: scaled to it here, the window has
    // nothing left to scale.
    plan.drawn = ThumbnailDrawnSize(request, upright);
    // A picture no larger than the holder is stretched over the whole square whatever
    // its aspect. Fitted into the box first, it would lose detail along its longer
    // side before being stretched back: it is decoded in full and scaled once.
    if (plan.drawn.isValid() && upright.width() <= request.thumbnail.clientWidth &&
        upright.height() <= request.thumbnail.clientHeight)
        plan.fit = false;
    if (plan.fit && upright.isValid() && keepsColours &&
        (upright.width() > box.width() || upright.height() > box.height())) {
        const QSize target = FitWithin(upright, box);
        reader.setScaledSize(plan.turned ? target.transposed() : target);
        plan.scaledInReader = true;
    }
    return plan;
}

enum class TRead
{
    Failed,  // the reason is in the answer
    InPlace, // answered: the pixels are in the memory file already
    Apart    // the pixels are in the image, to be packed
};

// Reads the picture. One decoded at its stored size and kept as the reader gives it is
// decoded straight into the memory file that carries it to the program, which saves a copy
// (and a first touch) of every pixel: about 200 ms for 24 megapixels.
TRead DecodeInPlace(QImageReader& reader, const TQtPlan& plan, TDecoded& result, QImage& image)
{
    TAnswer& answer = result.answer;
    const QSize upright = plan.upright;
    TAnswerPixels direct;
    if (!plan.scaledInReader && !plan.turned && upright.isValid() &&
        DecodesInPlace(plan.storedFormat) && (!plan.drawn.isValid() || plan.drawn == upright) &&
        direct.MapForPixels(upright, plan.storedFormat)) {
        image = direct.PixelImage();
    }
    if (!reader.read(&image)) {
        image = QImage();
        SetError(answer, reader.errorString().toUtf8().constData());
        return TRead::Failed;
    }
    // In the mapping's own rows for the formats Qt converts in place; the others leave it
    // for a copy.
    if (direct.Mapped() && direct.HoldsPixelsOf(image))
        ConvertToSrgb(image);
    if (!direct.Mapped() || !direct.HoldsPixelsOf(image)) {
        direct.Unmap();
        return TRead::Apart;
    }
    const QList<QRgb> colors = image.colorTable();
    const std::size_t colorCount = std::min<std::size_t>(std::size_t(colors.size()), kMaxColors);
    answer.width = image.width();
    answer.height = image.height();
    answer.bytesPerLine = int(image.bytesPerLine());
    answer.format = int(image.format());
    answer.dotsPerMeterX = image.dotsPerMeterX();
    answer.dotsPerMeterY = image.dotsPerMeterY();
    image = QImage();
    direct.Unmap();
    if (!direct.Write(kColorTableOffset, colors.constData(), colorCount * sizeof(QRgb)) ||
        !direct.Seal()) {
        SetError(answer, "Out of memory");
        return TRead::Failed;
    }
    answer.status = TStatus::Image;
    answer.fullWidth = upright.width();
    answer.fullHeight = upright.height();
    answer.colorCount = std::uint32_t(colorCount);
    result.pixels = std::move(direct);
    return TRead::InPlace;
}

// Scales and converts a picture the reader decoded apart as the window would draw it, and
// packs it into the memory file of the answer.
void DecodeAndPack(const TRequest& request, const TQtPlan& plan, QImage image, TDecoded& result)
{
    const QSize box = plan.box;
    QSize full = plan.upright.isValid() ? plan.upright : image.size();
    if (TooLarge(image.size()) || TooLarge(full)) {
        SetError(result.answer, "The picture is too large");
        return;
    }
    // A reader that could not tell its size up front is drawn by the size it decoded.
    const QSize drawn = plan.drawn.isValid() ? plan.drawn : ThumbnailDrawnSize(request, full);
    // A reader that cannot tell its size up front is scaled after the decode.
    if (plan.fit && !plan.scaledInReader &&
        (image.width() > box.width() || image.height() > box.height()))
        image = SmoothlyScaled(std::move(image), FitWithin(image.size(), box));
    // Once scaled, on the fewest pixels; a picture converted above is sRGB already.
    ConvertToSrgb(image);
    // Premultiplied pixels are what the raster engine draws without converting.
    if (image.format() == QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // Exactly what the thumbnail's canvas would do with the picture (TCanvas::StretchDraw).
    if (drawn.isValid() && image.size() != drawn)
        image = SmoothlyScaled(std::move(image), drawn);

    AnswerImage(result, image, full);
}

// A thumbnail the reader would decode at 1/8, made from the file's DC scans alone, as the
// reader would hand it over: scaled from 1/8 to the size asked for, and turned.
std::optional<QImage> DcScansThumbnail(QByteArrayView bytes, QImageReader& reader)
{
    std::optional<QImage> image = DcThumbnail(bytes);
    if (!image)
        return std::nullopt;
    if (image->size() != reader.scaledSize())
        image = image->scaled(reader.scaledSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImageIOHandler::Transformations turn = reader.transformation();
    if (turn == QImageIOHandler::TransformationRotate270)
        return image->transformed(QTransform().rotate(270));
    image->mirror(turn & QImageIOHandler::TransformationMirror,
                  turn & QImageIOHandler::TransformationFlip);
    if (turn & QImageIOHandler::TransformationRotate90)
        return image->transformed(QTransform().rotate(90));
    return image;
}

// Asks for the decode's working memory; false, with the answer set, when it is not granted.
bool Reserved(const TRequest& request, int file, TAnswer& answer, QByteArrayView head = {})
{
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(head.data()),
                                               std::size_t(head.size()));
    switch (ReserveWorkingMemory(request, file, bytes)) {
    case TWorkingMemory::Granted:
        return true;
    case TWorkingMemory::Deferred:
        answer.status = TStatus::Deferred;
        return false;
    case TWorkingMemory::Refused:
        SetError(answer, "No memory was granted for the decode");
        return false;
    }
    return false;
}

} // namespace

void AnswerDecodedPicture(const TRequest& request, QImage image, QSize full, TDecoded& result)
{
    TQtPlan plan;
    plan.upright = full;
    plan.box = QSize(request.fitWidth, request.fitHeight);
    plan.drawn = ThumbnailDrawnSize(request, full);
    // As PlanQtDecode has it: a picture the thumbnail stretches is scaled once, not fitted.
    const bool stretched = plan.drawn.isValid() && full.width() <= request.thumbnail.clientWidth &&
                           full.height() <= request.thumbnail.clientHeight;
    const QSize box = plan.box;
    if (!stretched && box.width() > 0 && box.height() > 0 &&
        (image.width() > box.width() || image.height() > box.height()))
        image = SmoothlyScaled(std::move(image), FitWithin(image.size(), box));
    // Deep colour is converted before it loses its depth.
    ConvertToSrgb(image);
    if (image.format() != QImage::Format_RGB32 &&
        image.format() != QImage::Format_ARGB32_Premultiplied)
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                : QImage::Format_RGB32);
    DecodeAndPack(request, plan, std::move(image), result);
}

TDecoded DecodeWithQt(const TRequest& request, int file, QByteArray head)
{
    TDecoded result;
    TAnswer& answer = result.answer;
    answer.kind = TKind::Platform;
    answer.status = TStatus::Error;
    if (request.source == TThumbSource::Cache)
        return DecodeCacheEntry(request, file);
    // HEIF, AVIF and JPEG XL, which no Qt reader here reads, go to their libraries whatever
    // the file's name.
    if (std::optional<TDecoded> decoded = DecodeWithLibraries(request, file, head))
        return std::move(*decoded);
    if (request.source == TThumbSource::Header)
        return ReadHeaderSize(request, file);
    const QByteArray named = NamedFormat(request);
    if ((named == "jpg" || named == "jpeg") && DecodeFromPreview(request, file, result, &head))
        return result;
    const bool jpeg = named == "jpg" || named == "jpeg";
    // A progressive JPEG's thumbnail may come from its DC scans, which need no working
    // memory: it is asked for only if they cannot serve.
    const bool dcScans = jpeg && request.thumbnail.edge > 0 && CodesProgressively(head);
    try {
        TSource source;
        QIODevice* device = source.Open(file, std::move(head));
        if (!device) {
            SetError(answer, "The file cannot be read");
            return result;
        }
        // Asked of the bytes just read: on a share each marker read apart is a round trip.
        if (jpeg && !dcScans && !Reserved(request, file, answer, source.Bytes()))
            return result;
        QImageReader reader(device, NamedFormat(request));
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
        reader.setAutoTransform(true);
        const std::optional<TQtPlan> plan = PlanQtDecode(request, reader, answer);
        if (!plan)
            return result;
        // A thumbnail of a progressive JPEG decoded at 1/8 is nearly all Huffman decoding of
        // coefficients the decode then drops; without them it gives the very same pixels.
        const QSize stored = plan->turned ? plan->upright.transposed() : plan->upright;
        if (jpeg && plan->scaledInReader && plan->drawn.isValid() &&
            DecodesAtOneEighth(stored, reader.scaledSize())) {
            if (std::optional<QImage> small =
                    dcScans ? DcScansThumbnail(source.Bytes(), reader) : std::nullopt) {
                DecodeAndPack(request, *plan, std::move(*small), result);
                return result;
            }
            if (std::optional<QByteArray> lean = WithoutUnseenScans(source.Bytes())) {
                // The reader lets go of the file's bytes before they are replaced.
                reader.setDevice(nullptr);
                reader.setDevice(source.Replace(std::move(*lean)));
            }
        }
        if (dcScans && !Reserved(request, file, answer, source.Bytes()))
            return result;
        QImage image;
        if (DecodeInPlace(reader, *plan, result, image) != TRead::Apart)
            return result;
        DecodeAndPack(request, *plan, std::move(image), result);
    } catch (...) {
        answer.status = TStatus::Error;
        SetError(answer, "Out of memory");
    }
    return result;
}

double RadianceGamma(int file)
{
    char head[4096];
    ssize_t n;
    do {
        n = ::pread(file, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 1;
    // The header's lines end at the first empty one.
    for (const QByteArray& line : QByteArray(head, qsizetype(n)).split('\n')) {
        if (line.trimmed().isEmpty())
            break;
        if (line.startsWith("GAMMA=")) {
            bool ok = false;
            const double gamma = line.mid(6).trimmed().toDouble(&ok);
            return ok && gamma > 0 && std::isfinite(gamma) ? gamma : 1;
        }
    }
    return 1;
}

namespace {

using TDib = TFreeImageHandle;

// 16-bit and float images cannot be handed over as a BMP; a standard bitmap shows as the
// picture would.
TDib ToStandardBitmap(TDib dib, double encodingGamma)
{
    if (FreeImage_GetImageType(dib.get()) == FIT_BITMAP)
        return dib;
    return TDib(StandardBitmapOf(dib.get(), encodingGamma));
}

// The square a thumbnail drawn again is drawn in, resampled as the program's own Rescale
// resamples: depths below 8 become 8-bit grey and 16 becomes 24 bits first, then the box
// filter. Only that square then crosses to the program.
TDib ToThumbnailSquare(TDib dib, int width, int height)
{
    const unsigned depth = FreeImage_GetBPP(dib.get());
    if (depth < 8)
        dib = TDib(FreeImage_ConvertToGreyscale(dib.get()));
    else if (depth == 16)
        dib = TDib(FreeImage_ConvertTo24Bits(dib.get()));
    if (!dib)
        return dib;
    return TDib(FreeImage_Rescale(dib.get(), width, height, FILTER_BOX));
}

// FreeImage's handle-based loading over the request's descriptor, with the stdio semantics
// its loaders expect: a read answers the number of whole items read, a seek 0 on success,
// a tell the position.
unsigned ReadItems(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    if (size == 0 || count == 0)
        return 0;
    const int file = *static_cast<const int*>(handle);
    const std::size_t wanted = std::size_t(size) * count;
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::read(file, static_cast<char*>(buffer) + done, wanted - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    return unsigned(done / size);
}

unsigned WriteNothing(void*, unsigned, unsigned, fi_handle)
{
    return 0;
}

int Seek(fi_handle handle, long offset, int origin)
{
    return ::lseek(*static_cast<const int*>(handle), off_t(offset), origin) < 0 ? -1 : 0;
}

long Tell(fi_handle handle)
{
    return long(::lseek(*static_cast<const int*>(handle), 0, SEEK_CUR));
}

FreeImageIO DescriptorIO()
{
    FreeImageIO io{};
    io.read_proc = ReadItems;
    io.write_proc = WriteNothing;
    io.seek_proc = Seek;
    io.tell_proc = Tell;
    return io;
}

} // namespace

TDecoded DecodeWithFreeImage(const TRequest& request, int file)
{
    TDecoded result;
    TAnswer& answer = result.answer;
    answer.kind = TKind::FreeImage;
    answer.status = TStatus::ReadFailed;
    const char* path = request.path;
    FreeImageIO io = DescriptorIO();
    auto handle = static_cast<fi_handle>(&file);
    try {
        FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
        if (::lseek(file, 0, SEEK_SET) == 0)
            format = FreeImage_GetFileTypeFromHandle(&io, handle, 0);
        if (format == FIF_UNKNOWN)
            format = FreeImage_GetFIFFromFilename(path);
        if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
            answer.status = TStatus::NoReadableFormat;
            return result;
        }
        if (TooLarge(ProbeSize(file, NamedFormat(request))))
            return result;
        int flags = request.flags;
        if (format == FIF_JPEG)
            flags |= JPEG_EXIFROTATE;
        if (::lseek(file, 0, SEEK_SET) != 0)
            return result;
        if (format == FIF_JPEG) {
            const TWorkingMemory memory = ReserveWorkingMemory(request, file);
            if (memory == TWorkingMemory::Deferred)
                answer.status = TStatus::Deferred;
            if (memory != TWorkingMemory::Granted)
                return result;
        }
        TDib dib(FreeImage_LoadFromHandle(format, &io, handle, flags));
        if (!dib)
            return result;
        ConvertToSrgb(dib.get());
        dib = ToStandardBitmap(std::move(dib), format == FIF_HDR ? RadianceGamma(file) : 1);
        if (!dib)
            return result;
        if (request.fitWidth > 0 && request.fitHeight > 0) {
            dib = ToThumbnailSquare(std::move(dib), request.fitWidth, request.fitHeight);
            if (!dib)
                return result;
        }

        const int width = int(FreeImage_GetWidth(dib.get()));
        const int height = int(FreeImage_GetHeight(dib.get()));
        const int pitch = int(FreeImage_GetPitch(dib.get()));
        if (width <= 0 || height <= 0 || TooLarge(QSize(width, height)))
            return result;
        const unsigned colorCount =
            FreeImage_GetPalette(dib.get())
                ? std::min<unsigned>(FreeImage_GetColorsUsed(dib.get()), kMaxColors)
                : 0;
        const unsigned transparencyCount =
            std::min<unsigned>(FreeImage_GetTransparencyCount(dib.get()), kMaxColors);
        const std::size_t bytes = std::size_t(pitch) * std::size_t(height);
        TAnswer shape;
        shape.kind = TKind::FreeImage;
        shape.width = width;
        shape.height = height;
        shape.bytesPerLine = pitch;
        shape.bitsPerPixel = int(FreeImage_GetBPP(dib.get()));
        TAnswerPixels file;
        if (!file.Create(kPixelOffset + bytes, shape) ||
            !file.Write(kColorTableOffset, FreeImage_GetPalette(dib.get()),
                        colorCount * sizeof(RGBQUAD)) ||
            (transparencyCount > 0 &&
             !file.Write(kTransparencyOffset, FreeImage_GetTransparencyTable(dib.get()),
                         transparencyCount)) ||
            !file.Write(kPixelOffset, FreeImage_GetBits(dib.get()), bytes) || !file.Seal())
            return result;

        answer.status = TStatus::Image;
        answer.width = width;
        answer.height = height;
        answer.bytesPerLine = pitch;
        answer.bitsPerPixel = int(FreeImage_GetBPP(dib.get()));
        answer.redMask = FreeImage_GetRedMask(dib.get());
        answer.greenMask = FreeImage_GetGreenMask(dib.get());
        answer.blueMask = FreeImage_GetBlueMask(dib.get());
        answer.colorCount = colorCount;
        answer.transparencyCount = transparencyCount;
        answer.transparent = FreeImage_IsTransparent(dib.get()) ? 1 : 0;
        answer.dotsPerMeterX = int(FreeImage_GetDotsPerMeterX(dib.get()));
        answer.dotsPerMeterY = int(FreeImage_GetDotsPerMeterY(dib.get()));
        result.pixels = std::move(file);
    } catch (...) {
        // FreeImage's C API lets C++ exceptions (std::bad_alloc among them) escape.
        answer.status = TStatus::ReadFailed;
    }
    return result;
}
