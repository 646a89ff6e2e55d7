#include "decoding/DecoderAnswers.h"

#include "PictureRules.h"
#include "decoding/DecoderPool.h"

#include <FreeImage.h>

#include <algorithm>
#include <cstring>

using namespace DecoderProtocol;

namespace {

// The bytes of memory file that the answer's record describes, 0 when the record describes
// no picture the honest helper could have made: the size of the file is checked against this
// before anything is mapped, so a lying helper cannot make the program hold more.
std::size_t NeededBytes(const TAnswer& answer, std::int64_t minBytesPerLine)
{
    if (answer.width <= 0 || answer.height <= 0 || answer.bytesPerLine <= 0)
        return 0;
    if (std::int64_t(answer.width) * answer.height > kMaxPixels)
        return 0;
    // Rows are padded to 32 bits; a reader may pad a little more, never by whole rows.
    const std::int64_t padded = (minBytesPerLine + 3) / 4 * 4;
    if (answer.bytesPerLine < minBytesPerLine || answer.bytesPerLine % 4 != 0 ||
        answer.bytesPerLine > padded + 64)
        return 0;
    if (answer.colorCount > kMaxColors || answer.transparencyCount > kMaxColors)
        return 0;
    return std::size_t(kPixelOffset) +
           std::size_t(answer.bytesPerLine) * std::size_t(answer.height);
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
    if (answer.format <= QImage::Format_Invalid || answer.format >= QImage::NImageFormats)
        return {};
    const auto format = static_cast<QImage::Format>(answer.format);
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (depth <= 0)
        return {};
    const std::size_t needed = NeededBytes(answer, (std::int64_t(answer.width) * depth + 7) / 8);
    if (needed == 0)
        return {};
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
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return {};
    const std::size_t needed = NeededBytes(answer, (std::int64_t(answer.width) * bpp + 7) / 8);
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
    int depth = answer.bitsPerPixel;
    if (answer.kind == TKind::Platform) {
        if (answer.format <= QImage::Format_Invalid || answer.format >= QImage::NImageFormats)
            return 0;
        depth = QImage::toPixelFormat(static_cast<QImage::Format>(answer.format)).bitsPerPixel();
    } else if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 &&
               depth != 32) {
        return 0;
    }
    if (depth <= 0)
        return 0;
    return NeededBytes(answer, (std::int64_t(answer.width) * depth + 7) / 8);
}

bool AnswerWithinRequest(const TAnswer& answer, QSize fit, const TThumbnailDrawing& thumbnail,
                         TThumbSource stage)
{
    if (answer.fullWidth < 0 || answer.fullHeight < 0 || answer.fullWidth > kMaxPixels ||
        answer.fullHeight > kMaxPixels)
        return false;
    if (answer.status != TStatus::Image || answer.kind != TKind::Platform)
        return true;
    const QSize size(answer.width, answer.height);
    if (stage == TThumbSource::Cache)
        return size.width() <= kMaxThumbnailCacheEdge && size.height() <= kMaxThumbnailCacheEdge;
    if (thumbnail.edge > 0 && answer.fullWidth > 0 && answer.fullHeight > 0) {
        const QSize drawn =
            ThumbnailDeviceSize(answer.fullWidth, answer.fullHeight, thumbnail.edge,
                                thumbnail.clientWidth, thumbnail.clientHeight, thumbnail.ratio);
        if (drawn.isValid())
            return size == drawn;
    }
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
