#pragma once

class QColorSpace;
class QImage;
struct FIBITMAP;

// The colours a decoded picture is handed over in: 8 bits per channel, meant for an sRGB
// screen. Everything here works on the picture alone and opens nothing.

// A standard bitmap that shows a picture FreeImage decoded into one of its other types, each
// read by what its values mean rather than by the range they happen to span: 16-bit grey and
// RGB(A) by their high byte (alpha kept), float and double as linear light encoded for sRGB,
// the other integer types by their type's full range. A new bitmap the caller owns, or nil.
// encodingGamma is the exponent that made float and double values from linear light, as a
// Radiance file's GAMMA= line says it: 1 for linear light; gamma 2.2's 0.45455, which is how
// sRGB is commonly spelled, for values already encoded, which are then shown as they are; any
// other exponent is undone to linear light first.
FIBITMAP* StandardBitmapOf(FIBITMAP* dib, double encodingGamma = 1.0);

// True when pixels in this colour space are shown as they are: untagged, sRGB, or sRGB
// spelled otherwise within rounding (gamma 2.2 with sRGB's primaries, as PNG's gAMA and
// cHRM chunks and many ICC profiles say it).
bool ShowsAsSrgb(const QColorSpace& space);

// Converts the image to sRGB unless ShowsAsSrgb leaves it as it is; the format stays. Qt
// converts 32-bit and palette pictures in their own buffer, others into a new one.
void ConvertToSrgb(QImage& image);

// Converts a bitmap as FreeImage decoded it to sRGB, in place, when its embedded ICC profile
// says that ShowsAsSrgb does not hold: standard bitmaps (palette, 24 and 32 bits), and 16-bit
// RGB(A) at its own depth. Grey and floating point pictures keep their values.
void ConvertToSrgb(FIBITMAP* dib);
