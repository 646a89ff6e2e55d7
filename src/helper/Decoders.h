#pragma once

#include "helper/AnswerPixels.h"
#include "protocol/DecoderProtocol.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstddef>
#include <utility>
#include <vector>

bool DecodesInPlace(QImage::Format format);

struct TDecoded
{
    DecoderProtocol::TAnswer answer;
    TAnswerPixels pixels; // set when answer.status is Image
};

// Both decode the open file the request came with, from its start; the request's name
// only chooses the reader (Qt) or gives FreeImage its guess when the content gives none.
// Neither opens a name nor closes the file.
// head: the file's first bytes when they were read ahead, which are not read again.
TDecoded DecodeWithQt(const DecoderProtocol::TRequest& request, int file, QByteArray head = {});
TDecoded DecodeWithFreeImage(const DecoderProtocol::TRequest& request, int file);

// The exponent a Radiance file's GAMMA= header line says its values were encoded with, which
// FreeImage reads past; 1, linear light, without one. Tools that write sRGB pictures as .hdr
// store their values unchanged and say so there. Reads the file's head from its start.
double RadianceGamma(int file);

// The reader that the request's name gives by its extension.
QByteArray NamedFormat(const DecoderProtocol::TRequest& request);
// The size, in device pixels, that a thumbnail request draws a picture of this upright size
// at; invalid when the request is no thumbnail's.
QSize ThumbnailDrawnSize(const DecoderProtocol::TRequest& request, QSize upright);
// Makes result an Image answer carrying the image, full as the picture's size (when valid);
// false, with the reason in the answer, when its memory cannot be had.
bool AnswerImage(TDecoded& result, const QImage& image, QSize full);
// Answers a picture that a library decoded whole (or from its own thumbnail) for the
// request, as a Qt reader's would be: fitted into the request's box at the depth it came in,
// converted to sRGB from its colour space, at 8 bits, and for a thumbnail at the size it is
// drawn at. full is the picture's upright size.
void AnswerDecodedPicture(const DecoderProtocol::TRequest& request, QImage image, QSize full,
                          TDecoded& result);
