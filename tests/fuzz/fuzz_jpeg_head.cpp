// A JPEG's head as the thumbnail's preview finder walks it: its segments read from the file,
// the EXIF block handed to libexif, the preview located, joined with the picture's metadata
// and decoded. The leading byte picks the thumbnail's edge, so that small previews pass too.

#include "FuzzSupport.h"
#include "helper/ThumbnailSources.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace DecoderProtocol;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput input(data, size);
    TRequest request;
    request.kind = TKind::Platform;
    request.thumbnail.edge = 8 + input.Byte() % 120;
    request.thumbnail.clientWidth = request.thumbnail.edge + 6;
    request.thumbnail.clientHeight = request.thumbnail.edge + 6;
    request.thumbnail.ratio = 1.0;
    std::memcpy(request.path, "fuzz.jpg", 8);
    request.pathLength = 8;
    const int file = MemoryFileWith(input.Rest(), input.RestSize());
    TDecoded decoded;
    QByteArray head;
    const bool used = DecodeFromPreview(request, file, decoded, &head);
    ::close(file);
    Require(qsizetype(head.size()) <= qsizetype(input.RestSize()),
            "the head holds no more than the file");
    Require(std::memcmp(head.constData(), input.Rest(), std::size_t(head.size())) == 0,
            "the head is the file's first bytes");
    if (used) {
        Require(decoded.answer.status == TStatus::Image, "a preview used is an image");
        Require(decoded.answer.source == TThumbSource::Preview, "a preview used says so");
        Require(decoded.answer.width > 0 && decoded.answer.height > 0, "a preview has pixels");
    }
    return 0;
}
