// The thumbnail made from a progressive JPEG's DC scans: besides not crashing, where libjpeg
// decodes the same stream at 1/8 without a warning, the thumbnail has its size and colour
// model, and, wherever libjpeg too makes every block one pixel of its DC, its very pixels.

#include "FuzzSupport.h"
#include "helper/JpegDcThumbnail.h"

#include <QImage>

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// libjpeg holds every coefficient of a progressive picture, and goes over them in every scan:
// larger pictures, or streams of many scans, cost it far more than the DC reader.
constexpr std::uint64_t kMaxComparedPixels = 1 << 20;
constexpr int kMaxComparedScans = 64;

struct TJpegError
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool warned;
};

void OnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<TJpegError*>(info->err)->jump, 1);
}

void OnMessage(j_common_ptr info, int level)
{
    if (level < 0)
        reinterpret_cast<TJpegError*>(info->err)->warned = true;
}

void OnProgress(j_common_ptr info)
{
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxComparedScans)
        std::longjmp(reinterpret_cast<TJpegError*>(info->err)->jump, 1);
}

// libjpeg's own picture at 1/8, with the settings Qt's reader gives it.
struct TReference
{
    int width = 0;
    int height = 0;
    int channels = 0;
    J_COLOR_SPACE stored = JCS_UNKNOWN;
    // Whether every component's block became one pixel from its DC alone: libjpeg guesses
    // the DC of a component that got no AC at all from the DC around it, as it smooths.
    bool dcAlone = true;
    std::vector<std::uint8_t> pixels;
};

// Kept apart from anything with a destructor: libjpeg's errors leave by longjmp.
bool DecodeInto(const std::uint8_t* data, std::size_t size, jpeg_decompress_struct& info,
                TJpegError& error, TReference& out)
{
    if (setjmp(error.jump))
        return false;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    if (std::uint64_t(info.image_width) * info.image_height > kMaxComparedPixels)
        return false;
    out.stored = info.jpeg_color_space;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_ISLOW;
    if (!jpeg_start_decompress(&info))
        return false;
    // The whole stream has been read by now: a progressive picture is decoded once all of
    // its scans are in.
    for (int i = 0; i < info.num_components; ++i) {
        if (info.comp_info[i].DCT_scaled_size > 1)
            out.dcAlone = false;
        bool anyAc = false;
        for (int k = 1; k <= 9 && info.coef_bits; ++k)
            anyAc = anyAc || info.coef_bits[i][k] >= 0;
        if (info.progressive_mode && !anyAc)
            out.dcAlone = false;
    }
    out.width = int(info.output_width);
    out.height = int(info.output_height);
    out.channels = info.output_components;
    const std::size_t stride = std::size_t(out.width) * std::size_t(out.channels);
    out.pixels.resize(stride * std::size_t(out.height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
        if (jpeg_read_scanlines(&info, &row, 1) != 1)
            return false;
    }
    return jpeg_finish_decompress(&info) && !error.warned;
}

std::optional<TReference> LibjpegEighth(const std::uint8_t* data, std::size_t size)
{
    TReference reference;
    jpeg_decompress_struct info;
    TJpegError error;
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnError;
    error.manager.emit_message = OnMessage;
    error.warned = false;
    jpeg_progress_mgr progress;
    std::memset(&progress, 0, sizeof progress);
    progress.progress_monitor = OnProgress;
    jpeg_create_decompress(&info);
    info.progress = &progress;
    const bool clean = DecodeInto(data, size, info, error, reference);
    jpeg_destroy_decompress(&info);
    if (!clean)
        return std::nullopt;
    return reference;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<QImage> thumbnail =
        DcThumbnail(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!thumbnail)
        return 0;
    Require(!thumbnail->isNull(), "a thumbnail that is given is a picture");
    Require(thumbnail->format() == QImage::Format_Grayscale8 ||
                thumbnail->format() == QImage::Format_RGB32,
            "a thumbnail is grey or RGB");
    const std::optional<TReference> want = LibjpegEighth(data, size);
    if (!want)
        return 0;
    Require(thumbnail->width() == want->width && thumbnail->height() == want->height,
            "a thumbnail has the size of libjpeg's 1/8 decode");
    const bool grey = thumbnail->format() == QImage::Format_Grayscale8;
    Require(grey ? want->stored == JCS_GRAYSCALE && want->channels == 1
                 : want->stored == JCS_YCbCr && want->channels == 3,
            "a thumbnail has the colour model libjpeg reads in the stream");
    if (!want->dcAlone)
        return 0;
    for (int y = 0; y < want->height; ++y) {
        const std::uint8_t* from =
            want->pixels.data() + std::size_t(y) * std::size_t(want->width * want->channels);
        const std::uint8_t* line = thumbnail->constScanLine(y);
        for (int x = 0; x < want->width; ++x) {
            bool same = false;
            if (grey) {
                same = line[x] == from[x];
            } else {
                const QRgb pixel = reinterpret_cast<const QRgb*>(line)[x];
                const std::uint8_t* rgb = from + 3 * x;
                same = qRed(pixel) == rgb[0] && qGreen(pixel) == rgb[1] && qBlue(pixel) == rgb[2];
            }
            if (!same) {
                std::fprintf(stderr, "pixel %d,%d differs\n", x, y);
                Require(false, "a thumbnail has the pixels of libjpeg's 1/8 decode");
            }
        }
    }
    return 0;
}
