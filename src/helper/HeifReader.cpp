#include "helper/HeifReader.h"

#include "helper/CodedColours.h"
#include "helper/LibraryReaders.h"
#include "helper/WorkingMemory.h"

#include <QColorSpace>
#include <QImage>
#include <QRgba64>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace DecoderProtocol;

namespace {

struct TContextFree
{
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleRelease
{
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageRelease
{
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TOptionsFree
{
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct TNclxFree
{
    void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
using TContext = std::unique_ptr<heif_context, TContextFree>;
using THandle = std::unique_ptr<heif_image_handle, THandleRelease>;
using TImage = std::unique_ptr<heif_image, TImageRelease>;

// A thumbnail's size as shown: libheif reports an image's size with its rotation applied.
QSize ShownSize(const heif_image_handle* handle)
{
    return QSize(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
}

// What the picture's colours are described by: its ICC profile, or its nclx code points.
struct TDescription
{
    QColorSpace profile;
    bool coded = false;
    TCodedColours colours;
};

bool HasDescription(const heif_image_handle* handle)
{
    return heif_image_handle_get_color_profile_type(handle) != heif_color_profile_type_not_present;
}

TDescription DescriptionOf(const heif_image_handle* handle)
{
    TDescription d;
    heif_color_profile_nclx* raw = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &raw).code == heif_error_Ok && raw) {
        const std::unique_ptr<heif_color_profile_nclx, TNclxFree> nclx(raw);
        d.coded = true;
        d.colours = CodedColoursOf(int(nclx->color_primaries), int(nclx->transfer_characteristics));
    }
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    // A phone that writes both boxes means the same colours by each; an HDR curve only
    // the code points can say.
    if (size > 0 && size < (std::size_t(16) << 20) && !(d.coded && d.colours.IsHdr())) {
        QByteArray icc(qsizetype(size), Qt::Uninitialized);
        if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
            d.profile = QColorSpace::fromIccProfile(icc);
    }
    return d;
}

void ReleaseImage(void* image)
{
    heif_image_release(static_cast<heif_image*>(image));
}

// The decoded interleaved plane as a Qt image: 8-bit pictures in RGBA of 8 bits over the
// plane itself, which the image releases (a phone photo's 48 MB are not copied), deeper ones
// copied at 16 bits per channel.
QImage ToQImage(TImage decoded, bool alpha, bool premultiplied, bool deep)
{
    heif_image* image = decoded.get();
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0 || stride < width * (deep ? 2 : 1) * (alpha ? 4 : 3))
        return {};
    if (!deep) {
        // libheif fills the alpha of an opaque picture's RGBA with full coverage.
        const QImage::Format format = !alpha          ? QImage::Format_RGBX8888
                                      : premultiplied ? QImage::Format_RGBA8888_Premultiplied
                                                      : QImage::Format_RGBA8888;
        QImage out(plane, width, height, stride, format, ReleaseImage, decoded.get());
        if (!out.isNull())
            decoded.release();
        return out;
    }
    const int bits = heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    const std::uint32_t top = bits > 0 && bits <= 16 ? (1u << bits) - 1 : 0xffff;
    QImage out(width, height,
               alpha ? (premultiplied ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBA64)
                     : QImage::Format_RGBX64);
    if (out.isNull())
        return {};
    const int channels = alpha ? 4 : 3;
    const auto wide = [top](std::uint16_t v) {
        return std::uint16_t((std::uint32_t(std::min<std::uint32_t>(v, top)) * 65535u + top / 2) /
                             top);
    };
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(plane + std::ptrdiff_t(y) * stride);
        auto* px = reinterpret_cast<QRgba64*>(out.scanLine(y));
        for (int x = 0; x < width; ++x, in += channels)
            px[x] = QRgba64::fromRgba64(wide(in[0]), wide(in[1]), wide(in[2]),
                                        alpha ? wide(in[3]) : 0xffff);
    }
    return out;
}

// Decodes the image of the handle, with its transformations, in the colours that colours'
// description gives; a null image, with the reason in why, when it does not decode (cleanly,
// when strict).
QImage DecodeHandle(const heif_image_handle* handle, const heif_image_handle* colours, bool strict,
                    std::string& why)
{
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : heif_chroma_interleaved_RGBA;
    const std::unique_ptr<heif_decoding_options, TOptionsFree> options(
        heif_decoding_options_alloc());
    if (!options) {
        why = "Out of memory";
        return {};
    }
    options->strict_decoding = strict ? 1 : 0;
    heif_image* raw = nullptr;
    const heif_error error =
        heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, options.get());
    TImage image(raw);
    if (error.code != heif_error_Ok || !image) {
        why = error.message ? error.message : "The picture cannot be decoded";
        return {};
    }
    if (strict && heif_image_get_decoding_warnings(image.get(), 0, nullptr, 0) > 0) {
        why = "The picture decodes with faults";
        return {};
    }
    heif_content_light_level level{};
    if (heif_image_has_content_light_level(image.get()))
        heif_image_get_content_light_level(image.get(), &level);
    const bool premultiplied = heif_image_is_premultiplied_alpha(image.get());
    QImage out = ToQImage(std::move(image), alpha, premultiplied, deep);
    if (out.isNull()) {
        why = "Out of memory";
        return {};
    }
    const TDescription description = DescriptionOf(colours);
    if (description.coded && description.colours.IsHdr()) {
        if (out.depth() != 64)
            out.convertTo(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        ToneMapToSdr(out, description.colours, level.max_content_light_level);
        out.setColorSpace(ColourSpaceOf(description.colours));
    } else if (description.profile.isValid()) {
        out.setColorSpace(description.profile);
    } else if (description.coded) {
        out.setColorSpace(ColourSpaceOf(description.colours));
    }
    return out;
}

// The working memory of a full decode: the decoder's planes, the interleaved picture libheif
// makes of them and the copy made of that.
std::uint64_t WorkingBytes(const heif_image_handle* handle, QSize size)
{
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    const std::uint64_t sample = deep ? 2 : 1;
    return std::uint64_t(size.width()) * std::uint64_t(size.height()) * sample *
           kHeifWorkingBytesPerSample;
}

// The first of the picture's own thumbnails that qualifies and decodes cleanly.
QImage OwnThumbnail(const TRequest& request, const heif_image_handle* primary, QSize full)
{
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0 || count > 16)
        return {};
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_thumbnail(primary, ids[std::size_t(i)], &raw).code !=
            heif_error_Ok)
            continue;
        const THandle thumbnail(raw);
        const QSize shown = ShownSize(thumbnail.get());
        if (!OwnThumbnailQualifies(request, full, shown) || LibraryPictureTooLarge(shown))
            continue;
        // A thumbnail that says nothing of its colours has its picture's: phones and
        // heif-enc tag the primary picture alone.
        const heif_image_handle* colours =
            HasDescription(thumbnail.get()) ? thumbnail.get() : primary;
        std::string why;
        QImage image = DecodeHandle(thumbnail.get(), colours, true, why);
        if (!image.isNull() && image.size() == shown)
            return image;
    }
    return {};
}

} // namespace

void PrepareHeif()
{
    heif_init(nullptr);
}

TDecoded DecodeHeif(const TRequest& request, const QByteArray& bytes)
{
    const TContext context(heif_context_alloc());
    if (!context)
        return LibraryFailure("Out of memory");
    // dav1d starts a thread per core for every AV1 picture it decodes: the tiles of an AVIF
    // grid are decoded one after the other, or the helper would run out of tasks.
    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const int headSize = int(std::min<qsizetype>(bytes.size(), 256));
    const heif_brand brand = heif_main_brand(head, headSize);
    const bool av1 = brand == heif_avif || brand == heif_avis ||
                     heif_has_compatible_brand(head, headSize, "avif") == 1;
    heif_context_set_max_decoding_threads(context.get(), av1 ? 1 : LibraryDecodingThreads());
    heif_error error = heif_context_read_from_memory_without_copy(
        context.get(), bytes.constData(), std::size_t(bytes.size()), nullptr);
    if (error.code != heif_error_Ok)
        return LibraryFailure(error.message ? error.message : "The file cannot be read");
    heif_image_handle* raw = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &raw);
    const THandle primary(raw);
    if (error.code != heif_error_Ok || !primary)
        return LibraryFailure(error.message ? error.message : "The file has no picture");
    const QSize full = ShownSize(primary.get());
    if (!full.isValid())
        return LibraryFailure("The picture has no size");
    if (LibraryPictureTooLarge(full))
        return LibraryFailure("The picture is too large", full);
    if (request.source == TThumbSource::Header)
        return LibrarySizeAnswer(full);

    TDecoded result = LibraryFailure("The picture cannot be decoded", full);
    QImage thumbnail = OwnThumbnail(request, primary.get(), full);
    if (!thumbnail.isNull()) {
        AnswerDecodedPicture(request, std::move(thumbnail), full, result);
        if (result.answer.status == TStatus::Image)
            result.answer.source = TThumbSource::Preview;
        return result;
    }
    if (!ReserveLibraryWorkingBytes(WorkingBytes(primary.get(), full), result))
        return result;
    std::string why;
    QImage image = DecodeHandle(primary.get(), primary.get(), false, why);
    if (image.isNull()) {
        SetError(result.answer, why.c_str());
        return result;
    }
    if (image.size() != full) {
        SetError(result.answer, "The picture decodes at another size than it declares");
        return result;
    }
    AnswerDecodedPicture(request, std::move(image), full, result);
    return result;
}
