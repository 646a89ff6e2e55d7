#pragma once

#include "helper/Decoders.h"

#include <QByteArray>
#include <QSize>

#include <cstdint>
#include <optional>

// The readers of today's formats, which Qt's readers here do not read: libheif for HEIF
// (HEIC) and AVIF, libjxl for JPEG XL. Each is chosen by the file's content, never by its
// name, decodes from the file's bytes in memory and answers as a Qt reader would.

// Sets the libraries up while the helper may still load what they need.
void PrepareLibraryReaders();

// The answer for a file that one of the libraries reads; nothing for any other file. head:
// the file's first bytes when they were read ahead.
std::optional<TDecoded> DecodeWithLibraries(const DecoderProtocol::TRequest& request, int file,
                                            const QByteArray& head = {});

// What the readers share.

// Threads a library may decode one picture with, so that they, the helper's own and Qt's
// stay within the helper's task limit.
int LibraryDecodingThreads();

// An Error answer of the Platform kind with the reason, and the picture's size when known.
TDecoded LibraryFailure(const char* why, QSize full = QSize());

// Asks for a decode's working memory; when it is not granted, makes result the answer (handed
// back for later, or refused) and returns false.
bool ReserveLibraryWorkingBytes(std::uint64_t bytes, TDecoded& result);

// The answer to a request for the picture's size alone.
TDecoded LibrarySizeAnswer(QSize full);

// Whether a picture's own thumbnail, of the given upright size, may stand in for the picture
// of size full: at least the thumbnail's device edge on its long side, and drawn into the
// same rectangle as the picture.
bool OwnThumbnailQualifies(const DecoderProtocol::TRequest& request, QSize full, QSize thumbnail);

// True for a picture beyond what the helper decodes.
bool LibraryPictureTooLarge(QSize size);
