#include "decoding/DecoderClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "decoding/DecoderProcess.h"

#include <FreeImage.h>

#include <algorithm>
#include <cstring>

using namespace DecoderProtocol;

void TFreeImageDeleter::operator()(FIBITMAP* dib) const noexcept
{
    if (dib)
        FreeImage_Unload(dib);
}

namespace {

TDecoderClient::Observer observer;

// What the helper's pixels may claim, checked before anything reads them. The helper has
// decoded a stranger's file and may have been subverted by it, so nothing it says is taken
// on trust.
bool PixelsFit(const TAnswer& answer, std::int64_t minBytesPerLine, const TSharedPixels& pixels)
{
    if (answer.width <= 0 || answer.height <= 0 || answer.bytesPerLine <= 0)
        return false;
    if (std::int64_t(answer.width) * answer.height > kMaxPixels)
        return false;
    if (answer.bytesPerLine < minBytesPerLine || answer.bytesPerLine % 4 != 0)
        return false;
    if (answer.colorCount > kMaxColors || answer.transparencyCount > kMaxColors)
        return false;
    const auto needed = std::int64_t(kPixelOffset) + std::int64_t(answer.bytesPerLine) * answer.height;
    return needed <= std::int64_t(pixels.Size());
}

QString ErrorText(const TAnswer& answer)
{
    return QString::fromUtf8(answer.error, qsizetype(strnlen(answer.error, kMaxError)));
}

const QString kHelperFailed = QStringLiteral("The decoder failed on this file");

// The helper's start is no user's file: it gets a limit of its own, independent of the
// (possibly shortened) request limit.
constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(20);

QImage ImageFromAnswer(const TAnswer& answer, std::shared_ptr<TSharedPixels> pixels)
{
    if (!pixels || answer.format <= QImage::Format_Invalid ||
        answer.format >= QImage::NImageFormats)
        return {};
    const auto format = static_cast<QImage::Format>(answer.format);
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (depth <= 0 || !PixelsFit(answer, (std::int64_t(answer.width) * depth + 7) / 8, *pixels))
        return {};

    const unsigned char* bits = pixels->Data() + kPixelOffset;
    auto* owner = new std::shared_ptr<TSharedPixels>(std::move(pixels));
    QImage image(bits, answer.width, answer.height, answer.bytesPerLine, format,
                 [](void* info) { delete static_cast<std::shared_ptr<TSharedPixels>*>(info); },
                 owner);
    if (image.isNull()) {
        delete owner; // a null QImage never calls its cleanup function
        return {};
    }
    const int tableSize = format == QImage::Format_Indexed8                                 ? 256
                          : format == QImage::Format_Mono || format == QImage::Format_MonoLSB ? 2
                                                                                              : 0;
    if (tableSize > 0) {
        // Every index must name a colour, whatever the helper sent.
        QList<QRgb> table(tableSize, qRgb(0, 0, 0));
        const auto* source = (*owner)->Data() + kColorTableOffset;
        std::memcpy(table.data(), source,
                    std::min<std::size_t>(answer.colorCount, tableSize) * sizeof(QRgb));
        image.setColorTable(table);
    }
    if (answer.dotsPerMeterX > 0 && answer.dotsPerMeterY > 0) {
        image.setDotsPerMeterX(answer.dotsPerMeterX);
        image.setDotsPerMeterY(answer.dotsPerMeterY);
    }
    return image;
}

// A FreeImage bitmap of this process, allocated by FreeImage and filled by copying, so that
// every later FreeImage call works on a well-formed bitmap.
TFreeImageHandle BitmapFromAnswer(const TAnswer& answer, const TSharedPixels* pixels)
{
    const int bpp = answer.bitsPerPixel;
    if (!pixels || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
        return {};
    if (!PixelsFit(answer, (std::int64_t(answer.width) * bpp + 7) / 8, *pixels))
        return {};
    TFreeImageHandle dib(FreeImage_AllocateT(FIT_BITMAP, answer.width, answer.height, bpp,
                                             answer.redMask, answer.greenMask,
                                             answer.blueMask));
    if (!dib)
        return {};
    const unsigned char* rows = pixels->Data() + kPixelOffset;
    const unsigned line = FreeImage_GetLine(dib.get());
    for (int y = 0; y < answer.height; ++y)
        std::memcpy(FreeImage_GetScanLine(dib.get(), y),
                    rows + std::size_t(y) * std::size_t(answer.bytesPerLine), line);
    if (RGBQUAD* palette = FreeImage_GetPalette(dib.get())) {
        const unsigned colors = std::min(answer.colorCount, FreeImage_GetColorsUsed(dib.get()));
        std::memcpy(palette, pixels->Data() + kColorTableOffset, colors * sizeof(RGBQUAD));
    }
    if (answer.transparencyCount > 0) {
        BYTE table[kMaxColors];
        std::memcpy(table, pixels->Data() + kTransparencyOffset, answer.transparencyCount);
        FreeImage_SetTransparencyTable(dib.get(), table, int(answer.transparencyCount));
    }
    if (bpp == 8 || bpp == 32)
        FreeImage_SetTransparent(dib.get(), answer.transparent ? TRUE : FALSE);
    if (answer.dotsPerMeterX > 0 && answer.dotsPerMeterY > 0) {
        FreeImage_SetDotsPerMeterX(dib.get(), unsigned(answer.dotsPerMeterX));
        FreeImage_SetDotsPerMeterY(dib.get(), unsigned(answer.dotsPerMeterY));
    }
    return dib;
}

bool FillPath(TRequest& request, const QString& path)
{
    // The helper keeps the current directory it was started in; a relative name means the
    // program's current directory at this moment, so it travels resolved.
    const QString resolved =
        !path.isEmpty() && QDir::isRelativePath(path) ? QDir::current().absoluteFilePath(path) : path;
    const QByteArray bytes = QFile::encodeName(resolved);
    if (bytes.isEmpty() || std::size_t(bytes.size()) >= kMaxPath || bytes.contains('\0'))
        return false;
    std::memcpy(request.path, bytes.constData(), std::size_t(bytes.size()));
    request.pathLength = std::uint32_t(bytes.size());
    return true;
}

// Something that exists but is no regular file (a FIFO, a socket, a device, a directory),
// followed through links. Opening a FIFO blocks until a writer comes, so such a path is
// never handed to a reader: it would cost the whole time limit and then a restart.
bool IsSpecialFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isFile();
}

} // namespace

TDecoderClient::TDecoderClient(QString helperPath, std::chrono::milliseconds timeout)
    : FChannel(std::make_unique<TDecoderChannel>(helperPath)),
      FHelperPath(std::move(helperPath)),
      FTimeout(timeout)
{
}

TDecoderClient::~TDecoderClient() = default;

bool TDecoderClient::Start(QString* error)
{
    return EnsureRunning(error);
}

bool TDecoderClient::EnsureRunning(QString* error)
{
    if (FChannel->IsRunning())
        return true;
    ++FStartCount;
    return FChannel->Start(kStartTimeout, error);
}

long long TDecoderClient::HelperPid() const
{
    return FChannel->Pid();
}

TPlatformDecode TDecoderClient::DecodePlatform(const QString& path, QSize fitWithin)
{
    if (observer)
        observer(path, TDecodeKind::Platform);
    TPlatformDecode result;
    TRequest request;
    request.kind = TKind::Platform;
    if (fitWithin.isValid() && !fitWithin.isEmpty()) {
        request.fitWidth = fitWithin.width();
        request.fitHeight = fitWithin.height();
    }
    if (IsSpecialFile(path)) {
        result.error = QStringLiteral("Not a regular file");
        return result;
    }
    if (!FillPath(request, path)) {
        result.error = QStringLiteral("The file name cannot be passed to the decoder");
        return result;
    }
    QString startError;
    if (!EnsureRunning(&startError)) {
        result.error = startError;
        return result;
    }
    TAnswer answer;
    std::shared_ptr<TSharedPixels> pixels;
    if (FChannel->Exchange(request, FTimeout, &answer, &pixels) != TDecoderChannel::TResult::Answered ||
        answer.kind != TKind::Platform) {
        FChannel->Stop();
        result.error = kHelperFailed;
        return result;
    }
    if (answer.fullWidth > 0 && answer.fullHeight > 0)
        result.size = QSize(answer.fullWidth, answer.fullHeight);
    switch (answer.status) {
    case TStatus::Error:
        result.error = ErrorText(answer);
        if (result.error.isEmpty())
            result.error = QStringLiteral("Unable to read image data");
        return result;
    case TStatus::Image:
        result.image = ImageFromAnswer(answer, std::move(pixels));
        if (result.image.isNull()) {
            FChannel->Stop();
            result.error = kHelperFailed;
            result.size = QSize();
            return result;
        }
        if (!result.size.isValid())
            result.size = result.image.size();
        result.ok = true;
        return result;
    default:
        FChannel->Stop();
        result.error = kHelperFailed;
        result.size = QSize();
        return result;
    }
}

TFreeImageDecode TDecoderClient::DecodeFreeImage(const QString& path, int flags)
{
    if (observer)
        observer(path, TDecodeKind::FreeImage);
    TFreeImageDecode result;
    TRequest request;
    request.kind = TKind::FreeImage;
    request.flags = flags;
    // No name gives no format to read; a special file can be named like a picture but not
    // read as one.
    if (path.isEmpty()) {
        result.status = TFreeImageLoad::NoReadableFormat;
        return result;
    }
    if (IsSpecialFile(path) || !FillPath(request, path) || !EnsureRunning(nullptr))
        return result;
    TAnswer answer;
    std::shared_ptr<TSharedPixels> pixels;
    if (FChannel->Exchange(request, FTimeout, &answer, &pixels) != TDecoderChannel::TResult::Answered ||
        answer.kind != TKind::FreeImage) {
        FChannel->Stop();
        return result;
    }
    switch (answer.status) {
    case TStatus::NoReadableFormat:
        result.status = TFreeImageLoad::NoReadableFormat;
        return result;
    case TStatus::ReadFailed:
        return result;
    case TStatus::Image:
        result.dib = BitmapFromAnswer(answer, pixels.get());
        if (result.dib)
            result.status = TFreeImageLoad::Loaded;
        else
            FChannel->Stop();
        return result;
    default:
        FChannel->Stop();
        return result;
    }
}

TDecoderClient& TDecoderClient::Shared()
{
    static TDecoderClient client(DefaultHelperPath());
    return client;
}

QString TDecoderClient::DefaultHelperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrava-decoder");
}

void TDecoderClient::SetObserver(Observer o)
{
    observer = std::move(o);
}
