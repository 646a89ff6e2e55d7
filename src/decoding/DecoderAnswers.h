#pragma once

#include "decoding/DecoderChannel.h"
#include "decoding/DecoderClient.h"
#include "protocol/DecoderProtocol.h"

#include <QString>

struct TDecodeJob;

// Turning a helper's answer into pictures of this process. The helper has decoded a
// stranger's file and may have been subverted by it, so nothing it says is taken on trust:
// each of these answers nothing (a null image, an empty handle) when the answer's record and
// its memory file do not describe one well-formed picture.

// The pixels come in the memory file or, for a small answer, inlined: the bytes that came
// behind the record, which must be exactly as many as the record describes.

// A QImage over the mapped or inlined pixels (no copy), owning them.
QImage ImageFromAnswer(const DecoderProtocol::TAnswer& answer, TFileHandle memoryFile,
                       std::shared_ptr<TSharedPixels> inlined = {});

// A FreeImage bitmap of this process, allocated by FreeImage and filled by copying, so that
// every later FreeImage call works on a well-formed bitmap.
TFreeImageHandle BitmapFromAnswer(const DecoderProtocol::TAnswer& answer, TFileHandle memoryFile,
                                  std::shared_ptr<TSharedPixels> inlined = {});

// The bytes of memory file the picture an answer's record describes takes; 0 when the record
// describes no picture the honest helper could have made.
std::size_t AnswerBytes(const DecoderProtocol::TAnswer& answer);

// Whether an answer is no larger than its request asked for: a picture's full size within the
// pixel limit on each side, and a picture decoded for a box no larger than the box (a pixel of
// rounding aside) or, drawn as a thumbnail, exactly the device size the thumbnail draws it at.
// An entry of the desktop's thumbnail cache comes at its own size, no larger than the cache's
// largest.
bool AnswerWithinRequest(const DecoderProtocol::TAnswer& answer, QSize fit,
                         const DecoderProtocol::TThumbnailDrawing& thumbnail,
                         DecoderProtocol::TThumbSource stage);

// The reason an answer gives, as far as the record holds one.
QString AnswerErrorText(const DecoderProtocol::TAnswer& answer);

// Takes a decode's answer, already known to be for the job and within its request, into the
// job: its status, the full size, the picture or the reason there is none, each as the job's
// kind of request has them. False when the answer is no well-formed one of that kind; the
// job then holds no picture.
bool TakeAnswer(TDecodeJob& job, const DecoderProtocol::TAnswer& answer, TFileHandle memoryFile,
                std::shared_ptr<TSharedPixels> inlined);
