#include "decoder/Colours.h"

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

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

void SetRgb(BYTE* pixel, double red, double green, double blue)
{
    pixel[FI_RGBA_RED] = EncodeSrgb(red);
    pixel[FI_RGBA_GREEN] = EncodeSrgb(green);
    pixel[FI_RGBA_BLUE] = EncodeSrgb(blue);
}

} // namespace

FIBITMAP* StandardBitmapOf(FIBITMAP* dib)
{
    switch (FreeImage_GetImageType(dib)) {
    // FreeImage's own conversions of these take the high byte of each channel (tested on 3.18);
    // the 32-bit one keeps alpha.
    case FIT_UINT16:
        return FreeImage_ConvertTo8Bits(dib);
    case FIT_RGB16:
        return FreeImage_ConvertTo24Bits(dib);
    case FIT_RGBA16:
        return FreeImage_ConvertTo32Bits(dib);
    // Floating point pictures (HDR, EXR, PFM, float TIFF) hold linear light, 1 being white.
    case FIT_FLOAT:
        return MapPixels<float>(
            dib, 8, [](const float* in, BYTE* out, unsigned x) { out[x] = EncodeSrgb(in[x]); });
    case FIT_DOUBLE:
        return MapPixels<double>(
            dib, 8, [](const double* in, BYTE* out, unsigned x) { out[x] = EncodeSrgb(in[x]); });
    case FIT_RGBF:
        return MapPixels<FIRGBF>(dib, 24, [](const FIRGBF* in, BYTE* out, unsigned x) {
            SetRgb(out + 3 * x, in[x].red, in[x].green, in[x].blue);
        });
    case FIT_RGBAF:
        return MapPixels<FIRGBAF>(dib, 32, [](const FIRGBAF* in, BYTE* out, unsigned x) {
            SetRgb(out + 4 * x, in[x].red, in[x].green, in[x].blue);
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
