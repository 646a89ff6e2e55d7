#pragma once

// The records that kestrava and kestrava-decoder exchange. Both sides include protocol/ (these
// records, the messages that carry descriptors, the FreeImage handle) and nothing else of
// each other. Every record travels as one message on a socket pair. The file
// to decode travels as an open descriptor riding on its request (the helper never opens a
// name), and the pixels of an answer travel back as a sealed memory file whose descriptor
// rides on the answer, or, for a small answer such as a thumbnail, in the answer's own
// message right behind its record. Plain C++ with fixed-width fields, so that the fake helpers of
// the tests can speak it without Qt.

#include "protocol/PictureContent.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace DecoderProtocol {

constexpr std::uint32_t kRequestMagic = 0x4b445251; // "KDRQ"
constexpr std::uint32_t kAnswerMagic = 0x4b44414e;  // "KDAN"
constexpr std::uint32_t kMemoryMagic = 0x4b444d46;  // "KDMF"
constexpr std::uint32_t kGrantMagic = 0x4b444752;   // "KDGR"

// The helper's end of the socket pair is always this descriptor.
constexpr int kHelperSocket = 3;

// The largest picture either side accepts, in pixels; the helper refuses larger ones from the
// header before decoding and the program refuses any answer beyond it.
constexpr std::int64_t kMaxPixels = 250'000'000;

// The helper's address-space limit: room for one picture of kMaxPixels at 32 bits per pixel
// plus the libraries.
constexpr std::uint64_t kAddressSpaceLimit = 2ull << 30;

// Qt's reader refuses images above this many megabytes; its own default of 128 would send a
// large photo to FreeImage for nothing.
constexpr int kQtAllocationLimitMb = 1024;

// The largest answer whose pixels come in its own message rather than in a memory file: a
// thumbnail's few kilobytes cost two processes half a dozen system calls each as a file.
constexpr std::size_t kMaxInlineBytes = 64 * 1024;

// How many tasks a helper may run: the decoding threads of every core twice over, and a few.
// The kernel holds a helper to it inside its namespaces; without them the program watches.
constexpr int HelperTaskLimit(long cores)
{
    return 2 * int(cores < 1 ? 1 : cores > 1024 ? 1024 : cores) + 4;
}

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxError = 256;

enum class TKind : std::uint32_t
{
    Hello = 0,     // the helper's first answer, sent once it is ready
    Platform = 1,  // QImageReader
    FreeImage = 2, // FreeImage_GetFileType ... FreeImage_Load
};

enum class TStatus : std::uint32_t
{
    Ready = 0,            // Hello
    Image = 1,            // pixels attached
    Error = 2,            // Platform: the reader's reason is in error
    NoReadableFormat = 3, // FreeImage: neither content nor name gave a readable format
    ReadFailed = 4,       // FreeImage: the load answered nothing, or the picture is too large
    Unsafe = 5,           // Hello: the helper could not enter its sandbox (why: in error) and
                          // serves no request
    Memory = 6,           // not an answer: the helper asks for the memory file of the picture
                          // the record describes (TMemoryFile), then answers
    WorkingMemory = 7,    // not an answer: the helper asks for workingBytes of memory to
                          // decode the request with, and waits for a TMemoryGrant
    Deferred = 8,         // the program answered the ask with a grant of nothing: the
                          // request is handed back undecoded, to be sent again later
};

// The helpers together may hold only so much memory for large decodes at one time: eight
// progressive camera JPEGs decoded at once take their whole coefficient buffers, half a
// gigabyte. A helper about to begin such a decode asks for what it will take (a
// WorkingMemory record, once per request, never more than kMaxWorkingBytes) and decodes once
// the program grants it; the grant lasts until the request is answered. A grant of nothing
// hands the request back (a Deferred answer): memory held by others would keep the helper
// waiting while other pictures are ready for it.
struct TMemoryGrant
{
    std::uint32_t magic = kGrantMagic;
    std::uint32_t reserved = 0;
    std::uint64_t id = 0;    // the request's
    std::uint64_t bytes = 0; // as asked, or 0: hand the request back
};
// Decodes whose working memory is estimated below this ask for nothing: a walk of small
// pictures pays no round trip for them.
constexpr std::uint64_t kAskWorkingFrom = std::uint64_t(16) << 20;
// No decode within the address-space limit can take more.
constexpr std::uint64_t kMaxWorkingBytes = kAddressSpaceLimit;

// The most working memory an honest decode of a request can take, from what the program knows
// of it without decoding the file: its kind, its box, its size and what its first bytes say it
// is. A progressive JPEG keeps 128 bytes of coefficients for every block, and its first scan
// codes each block in at least one bit, so a file of fileBytes holds at most eight blocks a
// byte; the pixels it makes are at most four bytes each, as many as the pixel limit allows, or
// for a Platform decode scaled to a box, at most twice the box along each side. HEIF's and
// JPEG XL's decoders hold the whole picture at its full size, and a flat picture of the pixel
// limit codes in a few hundred bytes in either: theirs is bounded by the pixel limit alone, at
// what each takes a pixel at its greatest depth (libheif's planes, the interleaved picture it
// makes of them and the copy made of that; libjxl's floating-point picture and two copies of
// its pixels). A larger ask is a lie; the helper does not decode a file too short for the
// picture its header claims.
constexpr std::uint64_t kCoefficientBytesPerFileByte = 8 * 128;
constexpr std::uint64_t kHeifWorkingBytesPerSample = 3 + 4 + 4;
constexpr std::uint64_t kJxlWorkingBytesPerPixel = 16 + 2 * 8;
constexpr std::uint64_t MaxWorkingBytes(TKind kind, std::int32_t fitWidth, std::int32_t fitHeight,
                                        std::uint64_t fileBytes, TContent content)
{
    std::uint64_t pixels = std::uint64_t(kMaxPixels);
    if (kind == TKind::Platform && content != TContent::Other)
        return std::min(kMaxWorkingBytes,
                        pixels * (content == TContent::Heif ? 2 * kHeifWorkingBytesPerSample
                                                            : kJxlWorkingBytesPerPixel));
    if (kind == TKind::Platform && fitWidth > 0 && fitHeight > 0)
        pixels = std::min(pixels, std::uint64_t(fitWidth) * std::uint64_t(fitHeight) * 4);
    const std::uint64_t coefficients =
        fileBytes > kMaxWorkingBytes ? kMaxWorkingBytes : fileBytes * kCoefficientBytesPerFileByte;
    return std::min(kMaxWorkingBytes, coefficients + pixels * 4);
}

// The helper cannot make memory files: for a picture too large to come behind its record, it
// describes the picture in a Memory record (sizes, rows, format, and the full size), and the
// program sends back a memory file of exactly the bytes that picture takes, sealed against
// shrinking and growing, for the helper to write and send with its answer. The program
// refuses an answer with any other file, or one it could still write to.
struct TMemoryFile
{
    std::uint32_t magic = kMemoryMagic;
    std::uint32_t reserved = 0;
    std::uint64_t id = 0;   // the request's
    std::uint64_t size = 0; // bytes of the file riding on this message
};

// What a thumbnail's pixels come from. A request names what its descriptor is: the picture
// (Decoded: the helper may answer from the JPEG's embedded preview instead, and says so), an
// entry of the desktop's thumbnail cache (its texts come back for the program to check), or
// the picture when only its header size is wanted (Header: no pixels, the size in fullWidth
// and fullHeight of an Error answer).
enum class TThumbSource : std::uint32_t
{
    Decoded = 0,
    Preview = 1,
    Cache = 2,
    Header = 3,
};

// Room for a cache entry's Thumb::URI and Thumb::MTime texts in its answer.
constexpr std::size_t kMaxThumbUri = kMaxPath;
constexpr std::size_t kMaxThumbMTime = 32;
// The desktop's largest thumbnails (xx-large) are 1024 pixels square; an entry answered for a
// cache request is no larger.
constexpr int kMaxThumbnailCacheEdge = 1024;

// How a thumbnail draws the picture of a Platform request: its square's edge and its holder's
// client size in logical pixels, and the device pixel ratio. With an edge above 0 the picture
// comes back at exactly the device size of the rectangle the thumbnail draws it in
// (ThumbnailRect), scaled as the window would scale it, so the window only copies it.
struct TThumbnailDrawing
{
    std::int32_t edge = 0;
    std::int32_t clientWidth = 0;
    std::int32_t clientHeight = 0;
    double ratio = 1.0;
    friend bool operator==(const TThumbnailDrawing&, const TThumbnailDrawing&) = default;
};

struct TRequest
{
    std::uint32_t magic = kRequestMagic;
    TKind kind = TKind::Platform;
    // Repeated by the answer: an answer to any other request is a fault of the helper.
    std::uint64_t id = 0;
    std::int32_t flags = 0; // FreeImage load flags
    // Platform: decode scaled to fit this box when both are > 0. FreeImage: the picture
    // resampled to exactly this size, as a thumbnail's square.
    std::int32_t fitWidth = 0;
    std::int32_t fitHeight = 0;
    TThumbnailDrawing thumbnail;
    TThumbSource source = TThumbSource::Decoded; // what the descriptor is (Platform only)
    // The file's name without its folder, in the platform's own bytes. It names the reader
    // (by its extension) and gives FreeImage its guess from the name; the file itself is the
    // descriptor that rides on the request.
    std::uint32_t pathLength = 0; // bytes of path used, without a terminator
    char path[kMaxPath] = {};
};

// Layout of the memory file attached to an Image answer (or of the bytes behind its record):
// the colour table (QRgb values or
// FreeImage RGBQUADs, 4 bytes each), the transparency table, then the rows, each
// bytesPerLine long, in the order the decoder keeps them (QImage top-down, FreeImage
// bottom-up).
constexpr std::size_t kColorTableOffset = 0;
constexpr std::size_t kMaxColors = 256;
constexpr std::size_t kTransparencyOffset = kColorTableOffset + 4 * kMaxColors;
constexpr std::size_t kPixelOffset = kTransparencyOffset + kMaxColors;

struct TAnswer
{
    std::uint32_t magic = kAnswerMagic;
    TKind kind = TKind::Hello;
    TStatus status = TStatus::Ready;
    std::uint64_t id = 0; // the request's; 0 for Hello

    // Platform: the picture's full upright size from the header (0 when unknown).
    std::int32_t fullWidth = 0;
    std::int32_t fullHeight = 0;

    // The image in the memory file.
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bytesPerLine = 0;
    std::int32_t format = 0;       // Platform: QImage::Format
    std::int32_t bitsPerPixel = 0; // FreeImage
    std::uint32_t redMask = 0;     // FreeImage
    std::uint32_t greenMask = 0;
    std::uint32_t blueMask = 0;
    std::uint32_t colorCount = 0;        // entries of the colour table
    std::uint32_t transparencyCount = 0; // FreeImage: entries of the transparency table
    std::int32_t transparent = 0;        // FreeImage_IsTransparent
    std::int32_t dotsPerMeterX = 0;
    std::int32_t dotsPerMeterY = 0;
    // How many bytes follow the record in its message, laid out as the memory file would be;
    // 0 when a memory file rides on the answer instead (or there is no picture).
    std::uint32_t inlineBytes = 0;

    // Zero-terminated. A Ready greeting names the layers of the sandbox in force here
    // ("namespaces, Landlock 7, seccomp, 20 tasks").
    char error[kMaxError] = {};

    // Platform: what the pixels came from. For a cache entry, its Thumb::URI and Thumb::MTime
    // texts as the entry holds them (zero-terminated, empty when missing); its
    // Thumb::Image::Width and Height stand in fullWidth and fullHeight when present.
    TThumbSource source = TThumbSource::Decoded;
    char thumbUri[kMaxThumbUri] = {};
    char thumbMTime[kMaxThumbMTime] = {};

    // WorkingMemory: the bytes the decode is to take.
    std::uint64_t workingBytes = 0;
};

// Puts text in the answer's error, cut to fit and always terminated.
inline void SetError(TAnswer& answer, const char* text)
{
    std::strncpy(answer.error, text, kMaxError - 1);
    answer.error[kMaxError - 1] = '\0';
}

} // namespace DecoderProtocol
