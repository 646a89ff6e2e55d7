#pragma once

#include "protocol/DecoderProtocol.h"

#include <QImage>
#include <QSize>

#include <cstddef>
#include <utility>
#include <vector>

// What carries one answer's pixels to the program: a sealed memory file, or for an answer of
// at most kMaxInlineBytes, bytes sent behind the answer's record in its message.
class TAnswerPixels
{
public:
    TAnswerPixels() = default;
    ~TAnswerPixels();
    TAnswerPixels(TAnswerPixels&& other) noexcept { *this = std::move(other); }
    TAnswerPixels& operator=(TAnswerPixels&& other) noexcept;
    TAnswerPixels(const TAnswerPixels&) = delete;
    TAnswerPixels& operator=(const TAnswerPixels&) = delete;

    // size bytes, zero until written, for the picture shape describes (its sizes, rows and
    // format) when they come as a memory file.
    bool Create(std::size_t size, const DecoderProtocol::TAnswer& shape);
    bool Write(std::size_t offset, const void* data, std::size_t length);
    // After this neither side can change the file's size or content.
    bool Seal();
    // The memory file's descriptor; -1 when the bytes go inline (or there are none).
    int Get() const { return FFd; }
    const std::vector<unsigned char>& Inline() const { return FInline; }

    // Creates a memory file for a picture of this size and format and maps its pixel rows, so
    // a reader can decode straight into them; false when it cannot (the file is then unused).
    bool MapForPixels(QSize size, QImage::Format format);
    bool Mapped() const { return FMap != nullptr; }
    // An image over the mapped rows; it must be gone before Unmap.
    QImage PixelImage() const;
    // True when the image's pixels are the mapped rows, as MapForPixels laid them out.
    bool HoldsPixelsOf(const QImage& image) const;
    // Writes and sealing need the mapping gone.
    void Unmap();

private:
    bool CreateFile(std::size_t size, const DecoderProtocol::TAnswer& shape);

    int FFd = -1;
    std::vector<unsigned char> FInline;
    unsigned char* FMap = nullptr;
    std::size_t FMapSize = 0;
    QSize FSize;
    QImage::Format FFormat = QImage::Format_Invalid;
    qint64 FBytesPerLine = 0;
};

// How the helper comes by a memory file: asks the program for one of exactly size bytes for
// the picture shape describes; its descriptor, or -1 when none came.
using TMemoryFileSource = int (*)(const DecoderProtocol::TAnswer& shape, std::size_t size);
void SetMemoryFileSource(TMemoryFileSource source);

// Decoding in place stays below this many bytes of pixels, so that a reader that decodes
// into a buffer of its own after all still fits beside the mapping under the address limit.
constexpr qint64 kMaxInPlaceBytes = qint64(400) << 20;
