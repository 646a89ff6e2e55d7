/*
 * Holds one answer's pixels, either as a zero-filled vector for small answers or as a memory file.
 * The file comes from the callback given to SetMemoryFileSource and is filled by pwrite or by
 * decoding straight into an mmap of it. The object owns the descriptor and the mapping, and a move
 * hands both over. PixelImage must be gone before Unmap, and Unmap must come before Seal.
 */
#include "helper/AnswerPixels.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

using namespace DecoderProtocol;

TAnswerPixels::~TAnswerPixels()
{
    Unmap();
    if (FFd >= 0)
        ::close(FFd);
}

TAnswerPixels& TAnswerPixels::operator=(TAnswerPixels&& other) noexcept
{
    if (this != &other) {
        // The old mapping and descriptor are released before the other's are taken, and the self
        // check keeps a self-move from closing its own descriptor.
        Unmap();
        if (FFd >= 0)
            ::close(FFd);
        FFd = other.FFd;
        other.FFd = -1;
        FInline = std::move(other.FInline);
        FMap = std::exchange(other.FMap, nullptr);
        FMapSize = std::exchange(other.FMapSize, 0);
        FSize = other.FSize;
        FFormat = other.FFormat;
        FBytesPerLine = other.FBytesPerLine;
    }
    return *this;
}

namespace {
// Null until SetMemoryFileSource is called, and CreateFile fails until then.
TMemoryFileSource memoryFileSource = nullptr;
}

void SetMemoryFileSource(TMemoryFileSource source)
{
    memoryFileSource = source;
}

bool TAnswerPixels::Create(std::size_t size, const TAnswer& shape)
{
    if (size <= kMaxInlineBytes) {
        FInline.assign(size, 0);
        return true;
    }
    return CreateFile(size, shape);
}

bool TAnswerPixels::CreateFile(std::size_t size, const TAnswer& shape)
{
    FFd = memoryFileSource ? memoryFileSource(shape, size) : -1;
    return FFd >= 0;
}

// Written with pwrite rather than through a mapping: the copy then costs no address space
// under the helper's limit, and the file can be sealed against writes.
bool TAnswerPixels::Write(std::size_t offset, const void* data, std::size_t length)
{
    // offset is tested first, so FInline.size() - offset cannot wrap.
    if (FFd < 0) {
        if (offset > FInline.size() || length > FInline.size() - offset)
            return false;
        if (length > 0)
            std::memcpy(FInline.data() + offset, data, length);
        return true;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // pwrite may write fewer bytes than asked, so the loop advances and goes on. EINTR is
        // retried, and 0 counts as failure so the loop cannot spin.
        const ssize_t n = ::pwrite(FFd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        offset += std::size_t(n);
        length -= std::size_t(n);
    }
    return true;
}

bool TAnswerPixels::MapForPixels(QSize size, QImage::Format format)
{
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    // Rows are padded to whole 32-bit words. For example, width 3 at 24 bits gives (72 + 31) / 32
    // = 3 words, which is 12 bytes.
    FBytesPerLine = ((qint64(size.width()) * depth + 31) / 32) * 4;
    const qint64 bytes = FBytesPerLine * size.height();
    TAnswer shape;
    shape.kind = TKind::Platform;
    shape.width = shape.fullWidth = size.width();
    shape.height = shape.fullHeight = size.height();
    shape.bytesPerLine = int(FBytesPerLine);
    shape.format = int(format);
    // A picture small enough to come behind its record is not worth asking a file for.
    if (depth <= 0 || bytes <= 0 || bytes > kMaxInPlaceBytes ||
        kPixelOffset + std::size_t(bytes) <= kMaxInlineBytes ||
        !CreateFile(kPixelOffset + bytes, shape))
        return false;
    // The mapping also covers the record area at the start of the file, and pixels begin
    // kPixelOffset bytes in.
    void* map = ::mmap(nullptr, kPixelOffset + bytes, PROT_READ | PROT_WRITE, MAP_SHARED, FFd, 0);
    if (map == MAP_FAILED)
        return false;
    FMap = static_cast<unsigned char*>(map);
    FMapSize = kPixelOffset + std::size_t(bytes);
    FSize = size;
    FFormat = format;
    return true;
}

QImage TAnswerPixels::PixelImage() const
{
    // The image borrows the mapped rows without copying them or owning them.
    return QImage(FMap + kPixelOffset, FSize.width(), FSize.height(), FBytesPerLine, FFormat);
}

bool TAnswerPixels::HoldsPixelsOf(const QImage& image) const
{
    // A reader may hand back a buffer of its own. Only when pointer, size, row length and format
    // all match are the mapped rows the answer.
    return image.constBits() == FMap + kPixelOffset && image.size() == FSize &&
           image.bytesPerLine() == FBytesPerLine && image.format() == FFormat;
}

void TAnswerPixels::Unmap()
{
    if (FMap)
        ::munmap(FMap, FMapSize);
    // Clearing the pointer makes a second call do nothing.
    FMap = nullptr;
    FMapSize = 0;
}

bool TAnswerPixels::Seal()
{
    // Inline answers have no file to seal, which counts as success.
    if (FFd < 0)
        return true;
    return ::fcntl(FFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}
