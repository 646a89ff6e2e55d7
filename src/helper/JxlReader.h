#pragma once

#include "helper/Decoders.h"

#include <QByteArray>

// JPEG XL pictures, bare codestreams and in their container, through libjxl.

// True when the file's first bytes carry a JPEG XL signature.
bool IsJxl(const QByteArray& head);

// The picture of the file in bytes (the first frame of an animation), upright and in sRGB.
TDecoded DecodeJxl(const DecoderProtocol::TRequest& request, const QByteArray& bytes);
