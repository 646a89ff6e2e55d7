#include "helper/Colours.h"

#include <QByteArray>
#include <QColorSpace>
#include <QColorTransform>
#include <QImage>
#include <QRgba64>

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The linear light at which each 8-bit sRGB code gives way to the next: the midpoints between
// codes, decoded. Counting the thresholds a value reaches encodes it, rounded exactly.
const std::array<float, 255>& SrgbThresholds()
{
    static const std::array<float, 255> thresholds = [] {
        std::array<float, 255> t{};
        for (int k = 0; k < 255; ++k) {
            const double encoded = (k + 0.5) / 255.0;
            t[std::size_t(k)] = float(
                encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return thresholds;
}

// Light beyond the screen's white is shown white; negatives and NaN are black.
BYTE EncodeSrgb(double linear)
{
    if (!(linear > 0))
        return 0;
    const auto& t = SrgbThresholds();
    return BYTE(std::upper_bound(t.begin(), t.end(), float(linear)) - t.begin());
}

// How float values become 8-bit sRGB codes, for values encoded with this gamma exponent.
class TFloatCodes
{
public:
    explicit TFloatCodes(double encodingGamma)
        : FEncoded(std::abs(encodingGamma - 1 / 2.2) < 0.01),
          FDecode(encodingGamma > 0 && std::isfinite(encodingGamma) ? 1 / encodingGamma : 1)
    {
    }

    BYTE operator()(double value) const
    {
        if (FEncoded)
            return value > 0 ? BYTE(std::lround(std::min(value, 1.0) * 255)) : 0;
        if (FDecode != 1 && value > 0)
            value = std::pow(value, FDecode);
        return EncodeSrgb(value);
    }

private:
    bool FEncoded;
    double FDecode;
};

BYTE Coverage(double alpha)
{
    if (!(alpha > 0))
        return 0;
    return alpha >= 1 ? 255 : BYTE(std::lround(alpha * 255));
}

FIBITMAP* AllocateLike(FIBITMAP* source, int bitsPerPixel)
{
    FIBITMAP* dib =
        FreeImage_Allocate(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)),
                           bitsPerPixel, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
    if (!dib)
        return nullptr;
    FreeImage_SetDotsPerMeterX(dib, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(dib, FreeImage_GetDotsPerMeterY(source));
    if (bitsPerPixel == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib);
        for (int i = 0; i < 256; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
    }
    return dib;
}

// Calls set(in, out, x) for every pixel, `in` the source row, `out` the target row.
template <typename TIn, typename TSet>
FIBITMAP* MapPixels(FIBITMAP* source, int bitsPerPixel, TSet set)
{
    FIBITMAP* target = AllocateLike(source, bitsPerPixel);
    if (!target)
        return nullptr;
    const unsigned width = FreeImage_GetWidth(source);
    const unsigned height = FreeImage_GetHeight(source);
    for (unsigned y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const TIn*>(FreeImage_GetScanLine(source, int(y)));
        BYTE* out = FreeImage_GetScanLine(target, int(y));
        for (unsigned x = 0; x < width; ++x)
            set(in, out, x);
    }
    return target;
}

void SetRgb(BYTE* pixel, const TFloatCodes& code, double red, double green, double blue)
{
    pixel[FI_RGBA_RED] = code(red);
    pixel[FI_RGBA_GREEN] = code(green);
    pixel[FI_RGBA_BLUE] = code(blue);
}

} // namespace

FIBITMAP* StandardBitmapOf(FIBITMAP* dib, double encodingGamma)
{
    const TFloatCodes code(encodingGamma);
    switch (FreeImage_GetImageType(dib)) {
    // FreeImage's own conversions of these take the high byte of each channel (tested on 3.18);
    // the 32-bit one keeps alpha.
    case FIT_UINT16:
        return FreeImage_ConvertTo8Bits(dib);
    case FIT_RGB16:
        return FreeImage_ConvertTo24Bits(dib);
    case FIT_RGBA16:
        return FreeImage_ConvertTo32Bits(dib);
    // Floating point pictures (HDR, EXR, PFM, float TIFF) hold linear light, 1 being white,
    // unless the file says otherwise.
    case FIT_FLOAT:
        return MapPixels<float>(
            dib, 8, [&](const float* in, BYTE* out, unsigned x) { out[x] = code(in[x]); });
    case FIT_DOUBLE:
        return MapPixels<double>(
            dib, 8, [&](const double* in, BYTE* out, unsigned x) { out[x] = code(in[x]); });
    case FIT_RGBF:
        return MapPixels<FIRGBF>(dib, 24, [&](const FIRGBF* in, BYTE* out, unsigned x) {
            SetRgb(out + 3 * x, code, in[x].red, in[x].green, in[x].blue);
        });
    case FIT_RGBAF:
        return MapPixels<FIRGBAF>(dib, 32, [&](const FIRGBAF* in, BYTE* out, unsigned x) {
            SetRgb(out + 4 * x, code, in[x].red, in[x].green, in[x].blue);
            out[4 * x + FI_RGBA_ALPHA] = Coverage(in[x].alpha);
        });
    // Integer grey of other widths, from the least to the greatest value of its type.
    case FIT_INT16:
        return MapPixels<std::int16_t>(dib, 8, [](const std::int16_t* in, BYTE* out, unsigned x) {
            out[x] = BYTE((int(in[x]) + 32768) >> 8);
        });
    case FIT_UINT32:
        return MapPixels<std::uint32_t>(dib, 8, [](const std::uint32_t* in, BYTE* out, unsigned x) {
            out[x] = BYTE(in[x] >> 24);
        });
    case FIT_INT32:
        return MapPixels<std::int32_t>(dib, 8, [](const std::int32_t* in, BYTE* out, unsigned x) {
            out[x] = BYTE((std::uint32_t(in[x]) ^ 0x80000000u) >> 24);
        });
    // Complex values have no range of their own: FreeImage shows their magnitude, stretched.
    default:
        return FreeImage_ConvertToStandardType(dib, TRUE);
    }
}

bool ShowsAsSrgb(const QColorSpace& space)
{
    if (!space.isValid() || space == QColorSpace::SRgb)
        return true;
    // Gamma 2.2 is how PNG files (gAMA 0.45455, as ImageMagick writes it into every sRGB PNG)
    // and many ICC profiles say sRGB; taken literally, it would shift dark tones by up to 5
    // levels in pictures that mean sRGB.
    QColorSpace probe = space;
    if (space.transferFunction() == QColorSpace::TransferFunction::Gamma &&
        std::abs(space.gamma() - 2.2f) < 0.01f)
        probe = space.withTransferFunction(QColorSpace::TransferFunction::SRgb);
    // Primaries, white point and curves stored as rounded numbers (cHRM, s15Fixed16, curve
    // tables) are compared by what they do: no colour of a grid over the cube may move by
    // half a level or more.
    const QColorTransform toSrgb = probe.transformationToColorSpace(QColorSpace::SRgb);
    constexpr int kLevels[] = {0, 8, 32, 64, 96, 128, 160, 192, 224, 255};
    constexpr int kHalfLevel = 0xffff / 255 / 2;
    for (const int r : kLevels) {
        for (const int g : kLevels) {
            for (const int b : kLevels) {
                const QRgba64 in = QRgba64::fromRgba(quint8(r), quint8(g), quint8(b), 255);
                const QRgba64 out = toSrgb.map(in);
                if (std::abs(int(out.red()) - int(in.red())) >= kHalfLevel ||
                    std::abs(int(out.green()) - int(in.green())) >= kHalfLevel ||
                    std::abs(int(out.blue()) - int(in.blue())) >= kHalfLevel)
                    return false;
            }
        }
    }
    return true;
}

void ConvertToSrgb(QImage& image)
{
    if (image.isNull() || ShowsAsSrgb(image.colorSpace()))
        return;
    image.convertToColorSpace(QColorSpace::SRgb);
}

namespace {

// The colour space of the bitmap's embedded ICC profile; invalid when it has none, or one that
// Qt cannot use (CMYK, damaged).
QColorSpace ColourSpaceOf(FIBITMAP* dib)
{
    const FIICCPROFILE* profile = FreeImage_GetICCProfile(dib);
    if (!profile || !profile->data || profile->size == 0 || (profile->flags & FIICC_COLOR_IS_CMYK))
        return {};
    // A deep copy: the colour space keeps the bytes, and the bitmap's go with it.
    return QColorSpace::fromIccProfile(
        QByteArray(static_cast<const char*>(profile->data), qsizetype(profile->size)));
}

void CopyRows(const QImage& from, BYTE* bits, int pitch, std::size_t bytesPerRow)
{
    for (int y = 0; y < from.height(); ++y)
        std::memcpy(bits + qsizetype(y) * pitch, from.constScanLine(y), bytesPerRow);
}

} // namespace

void ConvertToSrgb(FIBITMAP* dib)
{
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib);
    if (type != FIT_BITMAP && type != FIT_RGB16 && type != FIT_RGBA16)
        return;
    const QColorSpace space = ColourSpaceOf(dib);
    if (ShowsAsSrgb(space))
        return;
    const QColorTransform toSrgb = space.transformationToColorSpace(QColorSpace::SRgb);
    const int width = int(FreeImage_GetWidth(dib));
    const int height = int(FreeImage_GetHeight(dib));
    const int pitch = int(FreeImage_GetPitch(dib));
    BYTE* bits = FreeImage_GetBits(dib);
    // The row order does not matter to a colour transform. In memory FreeImage's 32-bit pixels
    // are Qt's ARGB32 (B, G, R, A), its 24-bit ones BGR888 and its RGBA16 ones RGBA64.
    if (RGBQUAD* palette = FreeImage_GetPalette(dib)) {
        for (unsigned i = 0; i < FreeImage_GetColorsUsed(dib); ++i) {
            const QRgb c =
                toSrgb.map(qRgb(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue));
            palette[i].rgbRed = BYTE(qRed(c));
            palette[i].rgbGreen = BYTE(qGreen(c));
            palette[i].rgbBlue = BYTE(qBlue(c));
        }
    } else if (type == FIT_BITMAP && FreeImage_GetBPP(dib) == 32) {
        QImage view(bits, width, height, pitch, QImage::Format_ARGB32);
        view.applyColorTransform(toSrgb); // in the bitmap's own rows
    } else if (type == FIT_BITMAP && FreeImage_GetBPP(dib) == 24) {
        // Qt transforms 24-bit pixels by way of 32-bit ones anyway, and those fastest.
        QImage rgb = QImage(bits, width, height, pitch, QImage::Format_BGR888)
                         .convertToFormat(QImage::Format_RGB32);
        rgb.applyColorTransform(toSrgb);
        CopyRows(rgb.convertToFormat(QImage::Format_BGR888), bits, pitch, std::size_t(width) * 3);
    } else if (type == FIT_RGBA16) {
        // Deep colour is converted before it loses its depth: 8-bit values of a wide gamut such
        // as ProPhoto lie too far apart for the transform to land within a level or two.
        QImage view(bits, width, height, pitch, QImage::Format_RGBA64);
        view.applyColorTransform(toSrgb);
    } else if (type == FIT_RGB16) {
        QImage rgb(width, height, QImage::Format_RGBX64);
        for (int y = 0; y < height; ++y) {
            const auto* in = reinterpret_cast<const FIRGB16*>(bits + qsizetype(y) * pitch);
            auto* out = reinterpret_cast<QRgba64*>(rgb.scanLine(y));
            for (int x = 0; x < width; ++x)
                out[x] = QRgba64::fromRgba64(in[x].red, in[x].green, in[x].blue, 0xffff);
        }
        rgb.applyColorTransform(toSrgb);
        for (int y = 0; y < height; ++y) {
            const auto* in = reinterpret_cast<const QRgba64*>(rgb.constScanLine(y));
            auto* out = reinterpret_cast<FIRGB16*>(bits + qsizetype(y) * pitch);
            for (int x = 0; x < width; ++x)
                out[x] = {in[x].red(), in[x].green(), in[x].blue()};
        }
    } else {
        // 16-bit 5-5-5 and 5-6-5 bitmaps are left as they are.
        return;
    }
    // Converted once: nothing after this may take the values for the profile's.
    FreeImage_DestroyICCProfile(dib);
}
