#include "helper/CodedColours.h"

#include <QImage>
#include <QRgba64>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct TPrimaries
{
    QPointF white, red, green, blue;
};

constexpr QPointF kD65{0.3127, 0.3290};
constexpr QPointF kIlluminantC{0.310, 0.316};

bool PrimariesOf(int code, TPrimaries& p)
{
    switch (code) {
    case 1: // BT.709, sRGB
        p = {kD65, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
        return true;
    case 4: // BT.470 System M
        p = {kIlluminantC, {0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}};
        return true;
    case 5: // BT.470 System B, G; BT.601 625 lines
        p = {kD65, {0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}};
        return true;
    case 6: // BT.601 525 lines
    case 7: // SMPTE 240M
        p = {kD65, {0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}};
        return true;
    case 8: // generic film
        p = {kIlluminantC, {0.681, 0.319}, {0.243, 0.692}, {0.145, 0.049}};
        return true;
    case 9: // BT.2020, BT.2100
        p = {kD65, {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
        return true;
    case 11: // SMPTE RP 431-2: DCI-P3 with the projector's white
        p = {{0.314, 0.351}, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
        return true;
    case 12: // SMPTE EG 432-1: Display P3, what phones write
        p = {kD65, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
        return true;
    case 22: // EBU Tech. 3213-E
        p = {kD65, {0.630, 0.340}, {0.295, 0.605}, {0.155, 0.077}};
        return true;
    default:
        return false;
    }
}

using TCurve = TCodedColours::TCurve;

// Light relative to the reference white (PQ), or scene light from 0 to 1 (HLG), for each
// 16-bit code.
std::vector<float> DecodingTable(TCurve curve)
{
    std::vector<float> table(65536);
    for (std::size_t code = 0; code < table.size(); ++code) {
        const double e = double(code) / 65535.0;
        double value = 0;
        if (curve == TCurve::Pq) {
            constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
            constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0,
                             c3 = 2392.0 / 4096.0 * 32.0;
            const double p = std::pow(e, 1.0 / m2);
            value = std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1) * 10000.0 /
                    kHdrReferenceWhiteNits;
        } else {
            constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
            value = e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
        }
        table[code] = float(value);
    }
    return table;
}

// sRGB's 16-bit code for linear light from 0 to 1, by steps of 1/65535.
std::vector<std::uint16_t> SrgbEncodingTable()
{
    std::vector<std::uint16_t> table(65536);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const double v = double(i) / 65535.0;
        const double e = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        table[i] = std::uint16_t(std::lround(std::clamp(e, 0.0, 1.0) * 65535.0));
    }
    return table;
}

} // namespace

TCodedColours CodedColoursOf(int primaries, int transfer)
{
    TCodedColours colours;
    TPrimaries p;
    if (PrimariesOf(primaries, p)) {
        colours.white = p.white;
        colours.red = p.red;
        colours.green = p.green;
        colours.blue = p.blue;
    }
    switch (transfer) {
    case 4:
        colours.curve = TCurve::Gamma;
        colours.gamma = 2.2;
        break;
    case 5:
        colours.curve = TCurve::Gamma;
        colours.gamma = 2.8;
        break;
    case 8:
        colours.curve = TCurve::Linear;
        break;
    case 16:
        colours.curve = TCurve::Pq;
        break;
    case 17: // SMPTE ST 428-1
        colours.curve = TCurve::Gamma;
        colours.gamma = 2.6;
        break;
    case 18:
        colours.curve = TCurve::Hlg;
        break;
    default: // sRGB, the BT.709 and BT.2020 camera curves, unspecified
        colours.curve = TCurve::Srgb;
        break;
    }
    return colours;
}

QColorSpace ColourSpaceOf(const TCodedColours& colours)
{
    switch (colours.curve) {
    case TCurve::Linear:
        return QColorSpace(colours.white, colours.red, colours.green, colours.blue,
                           QColorSpace::TransferFunction::Linear);
    case TCurve::Gamma:
        return QColorSpace(colours.white, colours.red, colours.green, colours.blue,
                           QColorSpace::TransferFunction::Gamma, float(colours.gamma));
    default: // HDR pictures carry sRGB's curve once tone mapped
        return QColorSpace(colours.white, colours.red, colours.green, colours.blue,
                           QColorSpace::TransferFunction::SRgb);
    }
}

void ToneMapToSdr(QImage& image, const TCodedColours& colours, double peakNits)
{
    if (!colours.IsHdr() ||
        (image.format() != QImage::Format_RGBA64 && image.format() != QImage::Format_RGBX64))
        return;
    const std::vector<float> decode = DecodingTable(colours.curve);
    const std::vector<std::uint16_t> encode = SrgbEncodingTable();
    // HLG's display light: its system gamma of 1.2 at a 1000 cd/m² screen, on the
    // luminance of BT.2020, the primaries it is used with.
    const bool hlg = colours.curve == TCurve::Hlg;
    const float hlgScale = float(kHdrAssumedPeakNits / kHdrReferenceWhiteNits);
    const auto light = [&](const QRgba64& pixel, float& r, float& g, float& b) {
        r = decode[pixel.red()];
        g = decode[pixel.green()];
        b = decode[pixel.blue()];
        if (hlg) {
            const float ys = 0.2627f * r + 0.6780f * g + 0.0593f * b;
            const float gain = ys > 0 ? hlgScale * std::pow(ys, 0.2f) : 0.0f;
            r *= gain;
            g *= gain;
            b *= gain;
        }
    };
    // The white point is the brightest light the picture holds, as bright as its metadata
    // says or brighter, and never below the reference white: nothing is clipped.
    float brightest = 1.0f;
    for (int y = 0; y < image.height(); ++y) {
        const auto* pixel = reinterpret_cast<const QRgba64*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x, ++pixel) {
            float r, g, b;
            light(*pixel, r, g, b);
            brightest = std::max({brightest, r, g, b});
        }
    }
    const float peak = std::max(brightest, float(peakNits / kHdrReferenceWhiteNits));
    const float whiteSquared = peak * peak;
    for (int y = 0; y < image.height(); ++y) {
        auto* pixel = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x, ++pixel) {
            float r, g, b;
            light(*pixel, r, g, b);
            const float m = std::max({r, g, b});
            if (m > 0) {
                const float k = (1 + m / whiteSquared) / (1 + m);
                r *= k;
                g *= k;
                b *= k;
            }
            const auto code = [&](float v) {
                return encode[std::size_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f))];
            };
            pixel->setRed(code(r));
            pixel->setGreen(code(g));
            pixel->setBlue(code(b));
        }
    }
}
