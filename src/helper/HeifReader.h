#pragma once

#include "helper/Decoders.h"

#include <QByteArray>

// HEIF pictures (HEIC from phones and cameras, AVIF from the web) through libheif.

// Registers libheif's decoders before the sandbox is entered.
void PrepareHeif();

// The primary picture of the file in bytes, upright and in sRGB; for a thumbnail, the
// file's own thumbnail image where it qualifies.
TDecoded DecodeHeif(const DecoderProtocol::TRequest& request, const QByteArray& bytes);
