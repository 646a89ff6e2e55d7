/*
 * Touches every pixel of the picture a job took, through Qt and through FreeImage, so that the
 * sanitizers see any read past the pixels' end. The sum is kept live only so that the reads cannot
 * be dropped.
 */
#include "JobPixels.h"

#include "FuzzSupport.h"
#include "decoding/DecoderPool.h"

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

namespace {

// What the program does with pixels it took: reads every byte of every row.
unsigned Checksum(const unsigned char* row, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += row[i];
    return sum;
}

} // namespace

void ReadPixels(const TDecodeJob& job)
{
    unsigned sum = 0;
    if (!job.image.isNull()) {
        for (int y = 0; y < job.image.height(); ++y)
            sum += Checksum(job.image.constScanLine(y), std::size_t(job.image.bytesPerLine()));
        // The product is 64-bit so that large sizes cannot overflow. Conversion is tried only up
        // to 262144 pixels: 512 by 512 is converted, 513 by 512 is not.
        if (qint64(job.image.width()) * job.image.height() <= (1 << 18))
            sum += job.image.convertToFormat(QImage::Format_ARGB32_Premultiplied).pixel(0, 0);
    }
    if (job.dib) {
        FIBITMAP* dib = job.dib.get();
        for (unsigned y = 0; y < FreeImage_GetHeight(dib); ++y)
            sum += Checksum(FreeImage_GetScanLine(dib, int(y)), FreeImage_GetLine(dib));
        // The same limit for the bitmap, here calling for a successful 32-bit conversion.
        if (std::uint64_t(FreeImage_GetWidth(dib)) * FreeImage_GetHeight(dib) <= (1 << 18)) {
            TFreeImageHandle converted(FreeImage_ConvertTo32Bits(dib));
            Require(bool(converted), "a well-formed bitmap converts");
        }
    }
    // Kept where the compiler must believe it is read.
    asm volatile("" : : "r"(sum) : "memory");
}
