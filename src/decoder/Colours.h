#pragma once

struct FIBITMAP;

// The colours a decoded picture is handed over in: 8 bits per channel, meant for an sRGB
// screen. Everything here works on the picture alone and opens nothing.

// A standard bitmap that shows a picture FreeImage decoded into one of its other types, each
// read by what its values mean rather than by the range they happen to span: 16-bit grey and
// RGB(A) by their high byte (alpha kept), float and double as linear light encoded for sRGB,
// the other integer types by their type's full range. A new bitmap the caller owns, or nil.
FIBITMAP* StandardBitmapOf(FIBITMAP* dib);
