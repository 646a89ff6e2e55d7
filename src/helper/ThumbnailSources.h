#pragma once

#include "helper/Decoders.h"

// The thumbnail's cheaper sources, each from the request's descriptor alone.

// For a thumbnail of a JPEG: the preview its EXIF block carries, when it is at least the
// thumbnail's device edge on its long side, would be drawn into the same rectangle as the
// picture itself and decodes cleanly. Reads only the file's head, less what head holds of it
// already (its first bytes, read ahead); result is set, with the picture's own size from its
// header, and true answered, when the preview is used. Otherwise head holds the bytes read
// from the file's start, for the decode not to read them again.
bool DecodeFromPreview(const DecoderProtocol::TRequest& request, int file, TDecoded& result,
                       QByteArray* head);

// An entry of the desktop's thumbnail cache: its picture as stored, with its Thumb::URI and
// Thumb::MTime texts and (as the full size) its Thumb::Image::Width and Height, for the
// program to judge.
TDecoded DecodeCacheEntry(const DecoderProtocol::TRequest& request, int file);

// The picture's upright size from its header alone, in an Error answer without pixels.
TDecoded ReadHeaderSize(const DecoderProtocol::TRequest& request, int file);
