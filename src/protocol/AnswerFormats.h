#pragma once

// The pixel formats a picture comes back from the helper in, for both sides: the helper turns
// whatever its readers make into one of these, and the program refuses an answer (and a
// memory file asked for) in any other, so that a memory file is never larger than what the
// readers' pictures take. A reader that makes pictures in a format not listed adds it here.

#include <QImage>

namespace DecoderProtocol {

// The bits per pixel of a Platform answer in this format (a QImage::Format), 0 for a format
// the helper never answers in.
constexpr int AnswerBitsPerPixel(int format)
{
    switch (QImage::Format(format)) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return 1;
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
        return 8;
    case QImage::Format_Grayscale16:
        return 16;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return 24;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return 32;
    // Sixteen bits a channel, as 16-bit PNG and TIFF pictures come; pictures in floating
    // point are brought down to these.
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        return 64;
    default:
        return 0;
    }
}

// The format a picture in any other format is answered in: as deep as it may need, with its
// alpha channel if it has one.
inline QImage::Format AnswerFormatFor(const QImage& image)
{
    if (AnswerBitsPerPixel(image.format()) > 0)
        return image.format();
    const bool deep = image.depth() > 32;
    if (image.hasAlphaChannel())
        return deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32;
    return deep ? QImage::Format_RGBX64 : QImage::Format_RGB32;
}

// FreeImage answers come as standard bitmaps only.
constexpr bool IsFreeImageAnswerDepth(int bitsPerPixel)
{
    return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 16 ||
           bitsPerPixel == 24 || bitsPerPixel == 32;
}

} // namespace DecoderProtocol
