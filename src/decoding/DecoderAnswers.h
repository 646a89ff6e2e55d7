#pragma once

#include "decoding/DecoderClient.h"
#include "decoding/DecoderProcess.h"
#include "decoding/DecoderProtocol.h"

// Turning a helper's answer into pictures of this process. The helper has decoded a
// stranger's file and may have been subverted by it, so nothing it says is taken on trust:
// each of these answers nothing (a null image, an empty handle) when the answer's record and
// its memory file do not describe one well-formed picture.

// A QImage over the mapped pixels (no copy), owning the mapping.
QImage ImageFromAnswer(const DecoderProtocol::TAnswer& answer, TFileHandle memoryFile);

// A FreeImage bitmap of this process, allocated by FreeImage and filled by copying, so that
// every later FreeImage call works on a well-formed bitmap.
TFreeImageHandle BitmapFromAnswer(const DecoderProtocol::TAnswer& answer, TFileHandle memoryFile);
