// An entry of the desktop's thumbnail cache as the helper reads it: a PNG, its size, its
// pixels and the texts the program checks it by.

#include "FuzzSupport.h"
#include "helper/ThumbnailSources.h"

#include <QtEndian>

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace DecoderProtocol;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnsureApplication();
    return 0;
}

namespace {

// libpng refuses a critical chunk whose CRC is wrong, which a mutation nearly always makes
// it: each chunk's CRC is made right again, so that the fuzzer reaches what lies behind.
QByteArray WithChunkCrcs(QByteArray png)
{
    if (!png.startsWith("\x89PNG\r\n\x1a\n"))
        return png;
    qsizetype at = 8;
    while (png.size() - at >= 12) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.constData()) + at;
        const quint32 length = qFromBigEndian<quint32>(p);
        if (length > quint32(png.size() - at - 12))
            break;
        const quint32 crc =
            quint32(::crc32(0, reinterpret_cast<const Bytef*>(p + 4), uInt(length + 4)));
        qToBigEndian(crc, png.data() + at + 8 + length);
        at += 12 + qsizetype(length);
    }
    return png;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray png =
        WithChunkCrcs(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    TRequest request;
    request.kind = TKind::Platform;
    request.source = TThumbSource::Cache;
    request.thumbnail.edge = 128;
    request.thumbnail.clientWidth = 134;
    request.thumbnail.clientHeight = 134;
    const int file = MemoryFileWith(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                    std::size_t(png.size()));
    const TDecoded decoded = DecodeCacheEntry(request, file);
    ::close(file);
    const TAnswer& answer = decoded.answer;
    Require(strnlen(answer.thumbUri, kMaxThumbUri) < kMaxThumbUri, "the URI text is terminated");
    Require(strnlen(answer.thumbMTime, kMaxThumbMTime) < kMaxThumbMTime,
            "the time text is terminated");
    Require(strnlen(answer.error, kMaxError) < kMaxError, "the reason is terminated");
    Require(answer.source == TThumbSource::Cache, "the answer says it is the cache's");
    if (answer.status == TStatus::Image) {
        Require(answer.width > 0 && answer.width <= kMaxThumbnailCacheEdge && answer.height > 0 &&
                    answer.height <= kMaxThumbnailCacheEdge,
                "an entry's picture is within the cache's largest size");
        Require(answer.fullWidth >= 0 && answer.fullHeight >= 0,
                "the picture's size is no less than none");
    }
    return 0;
}
