#pragma once

#include "helper/Decoders.h"

#include <QByteArray>

// JPEG XL pictures, bare codestreams and in their container, through libjxl.

// The picture of the file in bytes (the first frame of an animation), upright and in sRGB.
TDecoded DecodeJxl(const DecoderProtocol::TRequest& request, const QByteArray& bytes);
