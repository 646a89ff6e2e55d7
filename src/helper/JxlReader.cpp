/*
 * Decodes a JPEG XL file with libjxl into a QImage. A decoder and a thread runner are set up on
 * the whole input, and the event loop then takes the size from the basic info, chooses the output
 * colours from the colour encoding, hands libjxl a QImage's bits as its buffer and stops at the
 * first full frame. A header request ends as soon as the size is known. Colours given as enums
 * become TCodedColours, so that a PQ or HLG picture can be tone mapped before its colour space is
 * attached and the picture is answered.
 */
#include "helper/JxlReader.h"

#include "helper/CodedColours.h"
#include "helper/LibraryReaders.h"
#include "helper/WorkingMemory.h"

#include <QColorSpace>
#include <QImage>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <cstdint>

using namespace DecoderProtocol;

namespace {

TCodedColours CodedColoursOf(const JxlColorEncoding& e)
{
    // Primaries other than BT.2100 and P3 take code 1; custom RGB primaries are overwritten below
    // by their chromaticities.
    int primaries = 1;
    if (e.primaries == JXL_PRIMARIES_2100)
        primaries = 9;
    else if (e.primaries == JXL_PRIMARIES_P3)
        primaries = 12;
    TCodedColours colours;
    // libjxl's gamma is the encoding exponent below one, so the curve takes its reciprocal: 0.4545
    // gives about 2.2. A gamma outside (0, 1) keeps the curve of transfer code 1.
    if (e.transfer_function == JXL_TRANSFER_FUNCTION_GAMMA) {
        colours = ::CodedColoursOf(primaries, 1);
        if (e.gamma > 0 && e.gamma < 1) {
            colours.curve = TCodedColours::TCurve::Gamma;
            colours.gamma = 1 / e.gamma;
        }
    } else {
        // Any other transfer function is passed on as its enum's number.
        colours = ::CodedColoursOf(primaries, int(e.transfer_function));
    }
    if (e.color_space == JXL_COLOR_SPACE_RGB && e.primaries == JXL_PRIMARIES_CUSTOM) {
        colours.red = {e.primaries_red_xy[0], e.primaries_red_xy[1]};
        colours.green = {e.primaries_green_xy[0], e.primaries_green_xy[1]};
        colours.blue = {e.primaries_blue_xy[0], e.primaries_blue_xy[1]};
    }
    // Only DCI, E and custom white points replace the white that ::CodedColoursOf gave.
    if (e.white_point == JXL_WHITE_POINT_DCI)
        colours.white = {0.314, 0.351};
    else if (e.white_point == JXL_WHITE_POINT_E)
        colours.white = {1.0 / 3, 1.0 / 3};
    else if (e.white_point == JXL_WHITE_POINT_CUSTOM)
        colours.white = {e.white_point_xy[0], e.white_point_xy[1]};
    return colours;
}

// The working memory of a decode: libjxl keeps the picture in floating point, three or four
// channels of four bytes, besides the pixels it hands out and the copy made of them.
std::uint64_t WorkingBytes(QSize size, bool deep)
{
    // For example, 4000x3000 at 8 bits is 12,000,000 pixels at 16 + 8 bytes, or 288,000,000 bytes;
    // at 16 bits, 32 bytes each give 384,000,000.
    const std::uint64_t pixels = std::uint64_t(size.width()) * std::uint64_t(size.height());
    static_assert(16 + 2 * 8 <= kJxlWorkingBytesPerPixel, "the program would refuse the ask");
    return pixels * (16 + 2 * (deep ? 8 : 4));
}

} // namespace

TDecoded DecodeJxl(const TRequest& request, const QByteArray& bytes)
{
    const JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    const JxlThreadParallelRunnerPtr runner =
        JxlThreadParallelRunnerMake(nullptr, std::size_t(LibraryDecodingThreads()));
    if (!decoder || !runner)
        return LibraryFailure("Out of memory");
    JxlDecoder* d = decoder.get();
    if (JxlDecoderSetParallelRunner(d, JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                         JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           std::size_t(bytes.size())) != JXL_DEC_SUCCESS)
        return LibraryFailure("The decoder cannot be set up");
    // All bytes are given at once, so a later need for more input can only mean the file is cut
    // short.
    JxlDecoderCloseInput(d);

    JxlBasicInfo info{};
    QSize full;
    bool alpha = false;
    bool deep = false;
    JxlPixelFormat format{};
    TCodedColours colours;
    bool hdr = false;
    QColorSpace space;
    QImage image;
    // The failure carries no size until the basic info gives one, and is then replaced by one that
    // does.
    TDecoded result = LibraryFailure("The picture cannot be decoded");
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(d);
        if (status == JXL_DEC_ERROR)
            return LibraryFailure("The picture cannot be decoded", full);
        if (status == JXL_DEC_NEED_MORE_INPUT)
            return LibraryFailure("The file is cut short", full);
        // Success before any full frame means the stream ended without a picture.
        if (status == JXL_DEC_SUCCESS)
            return LibraryFailure("The file has no picture", full);
        if (status == JXL_DEC_BASIC_INFO) {
            if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS)
                return LibraryFailure("The picture cannot be decoded");
            // Orientations 5 to 8 turn the picture by a quarter; the decoder applies them.
            full = QSize(int(std::min<std::uint32_t>(info.xsize, INT32_MAX)),
                         int(std::min<std::uint32_t>(info.ysize, INT32_MAX)));
            // JXL_ORIENT_TRANSPOSE and the orientations after it swap width and height, so the
            // size is the one shown.
            if (info.orientation >= JXL_ORIENT_TRANSPOSE)
                full.transpose();
            if (!full.isValid())
                return LibraryFailure("The picture has no size");
            if (LibraryPictureTooLarge(full))
                return LibraryFailure("The picture is too large", full);
            // A header request is answered before any working memory is reserved.
            if (request.source == TThumbSource::Header)
                return LibrarySizeAnswer(full);
            result = LibraryFailure("The picture cannot be decoded", full);
            alpha = info.alpha_bits > 0;
            deep = info.bits_per_sample > 8;
            // Four channels are always asked for; an opaque picture puts them in an X format.
            format = {4, deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
            // On refusal, ReserveLibraryWorkingBytes leaves its answer in result, which is
            // returned.
            if (!ReserveLibraryWorkingBytes(WorkingBytes(full, deep), result))
                return result;
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            JxlColorEncoding original{};
            // HDR is judged on the file's original encoding, not on what the decoder would output.
            const bool coded =
                JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                   &original) == JXL_DEC_SUCCESS;
            hdr = coded && (original.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
                            original.transfer_function == JXL_TRANSFER_FUNCTION_HLG);
            // A lossy picture is held in the decoder's own colours, which it renders in
            // whatever colours it is asked for: sRGB, unless the light needs tone mapping.
            if (!info.uses_original_profile && !hdr) {
                JxlColorEncoding srgb{};
                JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1);
                // When libjxl accepts sRGB, the loop goes on without reading a data profile, so
                // space stays invalid and no colour space is set on the image.
                if (JxlDecoderSetPreferredColorProfile(d, &srgb) == JXL_DEC_SUCCESS)
                    continue;
            }
            JxlColorEncoding data{};
            // An enum encoding is preferred; failing that, an ICC profile of under 16 MiB is read,
            // and without a profile the picture keeps no colour space.
            if (JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   &data) == JXL_DEC_SUCCESS) {
                colours = CodedColoursOf(data);
                hdr = colours.IsHdr();
                space = ColourSpaceOf(colours);
            } else {
                std::size_t size = 0;
                if (JxlDecoderGetICCProfileSize(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                        JXL_DEC_SUCCESS &&
                    size > 0 && size < (std::size_t(16) << 20)) {
                    QByteArray icc(qsizetype(size), Qt::Uninitialized);
                    if (JxlDecoderGetColorAsICCProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                       reinterpret_cast<std::uint8_t*>(icc.data()),
                                                       size) == JXL_DEC_SUCCESS)
                        space = QColorSpace::fromIccProfile(icc);
                }
                // An ICC profile gives no TCodedColours to tone map with, so the picture is shown
                // untouched.
                hdr = false;
            }
            // Tone mapping wants the light at full depth.
            if (hdr) {
                // This event comes before the buffer is asked for, so the 16-bit type still
                // reaches the QImage made below.
                deep = true;
                format.data_type = JXL_TYPE_UINT16;
            }
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // Each format matches four native-endian channels of uint8 or uint16 in the order
            // libjxl writes them.
            image =
                QImage(full, deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                  : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888));
            std::size_t needed = 0;
            if (image.isNull())
                return LibraryFailure("Out of memory", full);
            // The size libjxl wants must equal the QImage's bytes, so rows are packed with no
            // padding between them.
            if (JxlDecoderImageOutBufferSize(d, &format, &needed) != JXL_DEC_SUCCESS ||
                needed != std::size_t(image.sizeInBytes()) ||
                JxlDecoderSetImageOutBuffer(d, &format, image.bits(), needed) != JXL_DEC_SUCCESS)
                return LibraryFailure("The picture cannot be decoded", full);
        } else if (status == JXL_DEC_FULL_IMAGE) {
            // The first frame, as an animation shows it first.
            break;
        }
    }
    // Without an output buffer there are no pixels, and the failure carrying the size is returned.
    if (image.isNull())
        return result;
    if (!alpha) {
        // Whatever the fourth channel of an opaque picture holds, it is shown opaque.
        image.reinterpretAsFormat(deep ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
        image.convertTo(deep ? QImage::Format_RGBX64 : QImage::Format_RGBX8888);
    }
    if (hdr) {
        // The stream's intensity target gives the peak light the tone map works from.
        ToneMapToSdr(image, colours, info.intensity_target);
        space = ColourSpaceOf(colours);
    }
    if (space.isValid())
        image.setColorSpace(space);
    AnswerDecodedPicture(request, std::move(image), full, result);
    return result;
}
