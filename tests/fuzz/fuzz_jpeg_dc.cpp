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
    // the DC of a component that got no AC at all from the DC around it, as it smooths, and
    // takes a level far out of range, which no encoder makes, modulo 1024 where the DC
    // thumbnail clamps it.
    bool dcAlone = true;
    std::vector<std::uint8_t> pixels;
};

// The most a block's DC, dequantised, may be for libjpeg's range limit to clamp its level:
// eight times the 512 levels either side of the centre that its table covers.
constexpr long kMaxClampedDc = 8 * 512 - 8;

// Whether every block's DC keeps within that, from libjpeg's own coefficients. Kept apart
// from anything with a destructor, as DecodeInto is.
bool DcInRange(const std::uint8_t* data, std::size_t size, jpeg_decompress_struct& info,
               TJpegError& error)
{
    if (setjmp(error.jump))
        return false;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&info);
    for (int i = 0; coefficients && i < info.num_components; ++i) {
        const jpeg_component_info& c = info.comp_info[i];
        if (!c.quant_table)
            return false;
        const long quantiser = c.quant_table->quantval[0];
        for (JDIMENSION row = 0; row < c.height_in_blocks; ++row) {
            const JBLOCKARRAY blocks = (*info.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&info), coefficients[i], row, 1, FALSE);
            for (JDIMENSION col = 0; col < c.width_in_blocks; ++col) {
                const long dc = blocks[0][col][0] * quantiser;
                if (dc > kMaxClampedDc || dc < -kMaxClampedDc)
                    return false;
            }
        }
    }
    return coefficients != nullptr;
}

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

// One libjpeg decompressor of the stream, its errors and warnings caught, for one call.
template <typename TCall> bool WithLibjpeg(TCall call)
{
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
    const bool done = call(info, error);
    jpeg_destroy_decompress(&info);
    return done;
}

std::optional<TReference> LibjpegEighth(const std::uint8_t* data, std::size_t size)
{
    TReference reference;
    if (!WithLibjpeg([&](jpeg_decompress_struct& info, TJpegError& error) {
            return DecodeInto(data, size, info, error, reference);
        }))
        return std::nullopt;
    if (reference.dcAlone)
        reference.dcAlone = WithLibjpeg([&](jpeg_decompress_struct& info, TJpegError& error) {
            return DcInRange(data, size, info, error);
        });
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
