#include "decoding/DecoderAnswers.h"

#include "PictureRules.h"
#include "decoding/DecoderPool.h"
#include "protocol/AnswerFormats.h"

#include <qmath.h>

#include <FreeImage.h>

#include <algorithm>
#include <cstring>

using namespace DecoderProtocol;

namespace {

// The bytes of memory file that the answer's record describes, 0 when the record describes
// no picture the honest helper could have made: the size of the file is checked against this
// before anything is mapped, so a lying helper cannot make the program hold more. Rows are
// padded to 32 bits; a reader may pad a little more (slack), never by whole rows.
std::size_t NeededBytes(const TAnswer& answer, int depth, std::int64_t slack)
{
    if (depth <= 0 || answer.width <= 0 || answer.height <= 0 || answer.bytesPerLine <= 0)
        return 0;
    if (std::int64_t(answer.width) * answer.height > kMaxPixels)
        return 0;
    const std::int64_t padded = (std::int64_t(answer.width) * depth + 31) / 32 * 4;
    if (answer.bytesPerLine < padded || answer.bytesPerLine % 4 != 0 ||
        answer.bytesPerLine > padded + slack)
        return 0;
    if (answer.colorCount > kMaxColors || answer.transparencyCount > kMaxColors)
        return 0;
    return std::size_t(kPixelOffset) +
           std::size_t(answer.bytesPerLine) * std::size_t(answer.height);
}

// FreeImage pads its rows to exactly 32 bits.
std::size_t FreeImageBytes(const TAnswer& answer)
{
    if (!IsFreeImageAnswerDepth(answer.bitsPerPixel))
        return 0;
    return NeededBytes(answer, answer.bitsPerPixel, 0);
}

std::size_t PlatformBytes(const TAnswer& answer)
{
    return NeededBytes(answer, AnswerBitsPerPixel(answer.format), 64);
}

std::shared_ptr<TSharedPixels>
AnswerPixels(TFileHandle memoryFile, std::shared_ptr<TSharedPixels> inlined, std::size_t needed)
{
    if (!inlined)
        return MapAnswerPixels(memoryFile.Release(), needed);
    if (memoryFile.Get() >= 0 || inlined->Size() != needed)
        return {};
    return inlined;
}

} // namespace

QImage ImageFromAnswer(const TAnswer& answer, TFileHandle memoryFile,
                       std::shared_ptr<TSharedPixels> inlined)
{
    const std::size_t needed = PlatformBytes(answer);
    if (needed == 0)
        return {};
    const auto format = static_cast<QImage::Format>(answer.format);
    std::shared_ptr<TSharedPixels> pixels =
        AnswerPixels(std::move(memoryFile), std::move(inlined), needed);
    if (!pixels)
        return {};

    const unsigned char* bits = pixels->Data() + kPixelOffset;
    auto* owner = new std::shared_ptr<TSharedPixels>(std::move(pixels));
    QImage image(
        bits, answer.width, answer.height, answer.bytesPerLine, format,
        [](void* info) { delete static_cast<std::shared_ptr<TSharedPixels>*>(info); }, owner);
    if (image.isNull()) {
        delete owner; // a null QImage never calls its cleanup function
        return {};
    }
    const int tableSize = format == QImage::Format_Indexed8                                   ? 256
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

TFreeImageHandle BitmapFromAnswer(const TAnswer& answer, TFileHandle memoryFile,
                                  std::shared_ptr<TSharedPixels> inlined)
{
    const int bpp = answer.bitsPerPixel;
    const std::size_t needed = FreeImageBytes(answer);
    if (needed == 0)
        return {};
    const std::shared_ptr<TSharedPixels> pixels =
        AnswerPixels(std::move(memoryFile), std::move(inlined), needed);
    if (!pixels)
        return {};
    TFreeImageHandle dib(FreeImage_AllocateT(FIT_BITMAP, answer.width, answer.height, bpp,
                                             answer.redMask, answer.greenMask, answer.blueMask));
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

std::size_t AnswerBytes(const TAnswer& answer)
{
    return answer.kind == TKind::Platform ? PlatformBytes(answer) : FreeImageBytes(answer);
}

bool AnswerWithinRequest(const TAnswer& answer, QSize fit, const TThumbnailDrawing& thumbnail,
                         TThumbSource stage)
{
    // The full size counts whole: two sides each within the limit may still make a picture
    // no decode could hold.
    if (answer.fullWidth < 0 || answer.fullHeight < 0 ||
        std::int64_t(answer.fullWidth) * answer.fullHeight > kMaxPixels)
        return false;
    if (answer.status != TStatus::Image)
        return true;
    if (AnswerBytes(answer) == 0)
        return false;
    // FreeImage decodes the whole picture: bounded by the pixel limit in its formats, above.
    if (answer.kind != TKind::Platform)
        return true;
    const QSize size(answer.width, answer.height);
    if (thumbnail.edge > 0) {
        // A cache entry comes scaled to the rectangle its own aspect fills, which is no larger
        // than the thumbnail's square in device pixels; it is held to the picture's exact
        // size once the picture's size is known.
        if (stage == TThumbSource::Cache) {
            const int deviceEdge = qCeil(thumbnail.edge * thumbnail.ratio) + 1;
            return size.width() <= deviceEdge && size.height() <= deviceEdge;
        }
        // Any other thumbnail comes at exactly the size it is drawn at, which needs the full
        // size. (A sliver of a picture drawn at no size at all is held to the box.)
        if (answer.fullWidth <= 0 || answer.fullHeight <= 0)
            return false;
        const QSize drawn =
            ThumbnailDeviceSize(answer.fullWidth, answer.fullHeight, thumbnail.edge,
                                thumbnail.clientWidth, thumbnail.clientHeight, thumbnail.ratio);
        if (drawn.isValid())
            return size == drawn;
    }
    if (stage == TThumbSource::Cache)
        return size.width() <= kMaxThumbnailCacheEdge && size.height() <= kMaxThumbnailCacheEdge;
    if (fit.isValid() && !fit.isEmpty())
        return size.width() <= fit.width() + 1 && size.height() <= fit.height() + 1;
    return true;
}

QString AnswerErrorText(const TAnswer& answer)
{
    return QString::fromUtf8(answer.error, qsizetype(strnlen(answer.error, kMaxError)));
}

bool TakeAnswer(TDecodeJob& job, const TAnswer& answer, TFileHandle memoryFile,
                std::shared_ptr<TSharedPixels> inlined)
{
    const bool noPixels = memoryFile.Get() < 0 && !inlined;
    bool wellFormed = false;
    job.status = answer.status;
    if (job.kind == TKind::Platform) {
        if (answer.fullWidth > 0 && answer.fullHeight > 0)
            job.fullSize = QSize(answer.fullWidth, answer.fullHeight);
        if (answer.status == TStatus::Error) {
            job.error = AnswerErrorText(answer);
            if (job.error.isEmpty())
                job.error = QStringLiteral("Unable to read image data");
            wellFormed = noPixels;
        } else if (answer.status == TStatus::Image) {
            job.image = ImageFromAnswer(answer, std::move(memoryFile), std::move(inlined));
            wellFormed = !job.image.isNull();
        }
    } else {
        if (answer.status == TStatus::NoReadableFormat || answer.status == TStatus::ReadFailed) {
            wellFormed = noPixels;
        } else if (answer.status == TStatus::Image) {
            job.dib = BitmapFromAnswer(answer, std::move(memoryFile), std::move(inlined));
            wellFormed = bool(job.dib);
        }
    }
    if (!wellFormed) {
        job.image = QImage();
        job.dib.reset();
    }
    return wellFormed;
}
