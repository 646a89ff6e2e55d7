#include "helper/WorkingMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace DecoderProtocol;

namespace {

TWorkingMemorySource workingMemorySource = nullptr;

// Read first when no head is given: a file's markers up to its frame header, as cameras and
// scanners write them, in one call where each marker read apart would cost a call of its own.
constexpr std::size_t kOwnHead = 16 * 1024;

// Reads exactly size bytes at offset, from the head when it holds them; false at the file's
// end or on an error.
bool ReadExactly(int file, std::span<const unsigned char> head, unsigned char* into,
                 std::size_t size, off_t offset)
{
    if (offset >= 0 && std::size_t(offset) + size <= head.size()) {
        std::memcpy(into, head.data() + offset, size);
        return true;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file, into + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// A frame header's markers (SOF0 to SOF15 but DHT, JPG and DAC): those that code
// progressively are SOF2, SOF6, SOF10 and SOF14.
bool IsFrameHeader(int marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A camera's head holds a handful of segments before its frame header; a file whose markers
// run on far longer is left to the decoder.
constexpr int kMaxSegments = 64;

} // namespace

std::uint64_t JpegWorkingBytes(int file, int fitWidth, int fitHeight,
                               std::span<const unsigned char> head)
{
    std::vector<unsigned char> own;
    if (head.empty()) {
        own.resize(kOwnHead);
        ssize_t n;
        do {
            n = ::pread(file, own.data(), own.size(), 0);
        } while (n < 0 && errno == EINTR);
        own.resize(std::size_t(std::max<ssize_t>(0, n)));
        head = own;
    }
    unsigned char start[2];
    if (!ReadExactly(file, head, start, 2, 0) || start[0] != 0xFF || start[1] != 0xD8)
        return 0;
    off_t at = 2;
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        unsigned char marker[4];
        if (!ReadExactly(file, head, marker, 4, at))
            return 0;
        // Fill bytes may stand before a marker.
        if (marker[0] == 0xFF && marker[1] == 0xFF) {
            ++at;
            continue;
        }
        if (marker[0] != 0xFF || marker[1] == 0xD9 || marker[1] == 0xDA)
            return 0;
        const int length = (marker[2] << 8) | marker[3];
        if (length < 2)
            return 0;
        if (!IsFrameHeader(marker[1])) {
            at += 2 + length;
            continue;
        }
        const bool progressive = (marker[1] & 0x03) == 0x02;
        unsigned char frame[6 + 3 * 255];
        if (!progressive || length < 8 || std::size_t(length - 2) > sizeof frame ||
            !ReadExactly(file, head, frame, std::size_t(length - 2), at + 4))
            return 0;
        const std::uint64_t height = (frame[1] << 8) | frame[2];
        const std::uint64_t width = (frame[3] << 8) | frame[4];
        const int components = frame[5];
        if (width == 0 || height == 0 || components == 0 || length != 8 + 3 * components)
            return 0;
        int maxH = 1, maxV = 1;
        for (int c = 0; c < components; ++c) {
            maxH = std::max(maxH, frame[6 + 3 * c + 1] >> 4);
            maxV = std::max(maxV, frame[6 + 3 * c + 1] & 0x0F);
        }
        std::uint64_t coefficients = 0;
        for (int c = 0; c < components; ++c) {
            const std::uint64_t h = std::max(1, frame[6 + 3 * c + 1] >> 4);
            const std::uint64_t v = std::max(1, frame[6 + 3 * c + 1] & 0x0F);
            // The component's blocks, rounded up to whole units of its sampling as the
            // decoder allocates them.
            std::uint64_t across = (width * h + std::uint64_t(maxH) - 1) / std::uint64_t(maxH);
            std::uint64_t down = (height * v + std::uint64_t(maxV) - 1) / std::uint64_t(maxV);
            across = ((across + 7) / 8 + h - 1) / h * h;
            down = ((down + 7) / 8 + v - 1) / v * v;
            coefficients += across * down * 64 * 2;
        }
        // A scaled decode makes at most twice the box along each side, by eighths.
        std::uint64_t pixels = width * height;
        if (fitWidth > 0 && fitHeight > 0)
            pixels = std::min(pixels, std::uint64_t(fitWidth) * std::uint64_t(fitHeight) * 4);
        return coefficients + pixels * 4;
    }
    return 0;
}

void SetWorkingMemorySource(TWorkingMemorySource source)
{
    workingMemorySource = source;
}

TWorkingMemory ReserveWorkingMemory(const TRequest& request, int file,
                                    std::span<const unsigned char> head)
{
    const std::uint64_t bytes =
        JpegWorkingBytes(file, request.kind == TKind::Platform ? request.fitWidth : 0,
                         request.kind == TKind::Platform ? request.fitHeight : 0, head);
    if (bytes < kAskWorkingFrom || !workingMemorySource)
        return TWorkingMemory::Granted;
    // A file too short to code every block of the frame its header claims (a crafted one,
    // or a photo cut off early) would take more than the program grants any file of its size.
    struct stat info;
    if (::fstat(file, &info) != 0 ||
        bytes > MaxWorkingBytes(request.kind, request.fitWidth, request.fitHeight,
                                std::uint64_t(std::max<off_t>(0, info.st_size)), TContent::Other))
        return TWorkingMemory::Refused;
    return workingMemorySource(bytes);
}

TWorkingMemory ReserveWorkingBytes(std::uint64_t bytes)
{
    bytes = std::min(bytes, kMaxWorkingBytes);
    if (bytes < kAskWorkingFrom || !workingMemorySource)
        return TWorkingMemory::Granted;
    return workingMemorySource(bytes);
}
