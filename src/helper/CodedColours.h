#pragma once

#include <QColorSpace>
#include <QPointF>

class QImage;

// Colour descriptions given as code points rather than as an ICC profile: HEIF's nclx box
// and JPEG XL's own header name their primaries, white point and transfer curve this way
// (ITU-T H.273). Works on the picture alone and opens nothing.
struct TCodedColours
{
    enum class TCurve
    {
        Srgb,
        Linear,
        Gamma, // gamma is the display exponent (2.2, 2.6)
        Pq,    // SMPTE ST 2084: absolute light up to 10,000 cd/m²
        Hlg    // ARIB STD-B67: relative scene light
    };
    QPointF white{0.3127, 0.3290};
    QPointF red{0.64, 0.33};
    QPointF green{0.30, 0.60};
    QPointF blue{0.15, 0.06};
    TCurve curve = TCurve::Srgb;
    double gamma = 2.2;

    bool IsHdr() const { return curve == TCurve::Pq || curve == TCurve::Hlg; }
};

// By H.273's colour primaries and transfer characteristics; unspecified or unknown code
// points are taken as sRGB's. BT.709's and BT.2020's camera curves are shown with sRGB's,
// which is how screens show such pictures.
TCodedColours CodedColoursOf(int primaries, int transfer);

// The colour space that pixels in these colours are in; after ToneMapToSdr for an HDR curve.
QColorSpace ColourSpaceOf(const TCodedColours& colours);

// The reference white that HDR pictures are shown at as the screen's white (BT.2408), and
// the screen HLG's light is meant for.
constexpr double kHdrReferenceWhiteNits = 203.0;
constexpr double kHdrAssumedPeakNits = 1000.0;

// Turns the pixels of a 64-bit RGBA image (straight or opaque) that carry a PQ or HLG curve
// into standard-range light with sRGB's curve, in the same primaries: the light is taken
// relative to the reference white, and everything up to the brightest light of the picture
// (or peakNits, its metadata's, when that is brighter) is brought below white by the extended
// Reinhard curve on the largest channel, which keeps each pixel's hue and leaves the darker
// tones nearly as they are.
void ToneMapToSdr(QImage& image, const TCodedColours& colours, double peakNits = 0);
