#pragma once

// What a file's first bytes say it is, for the formats whose decoders hold the whole picture
// however few bytes code it. The helper picks its reader by it, and the program, which reads
// the same bytes when it opens the file, holds that reader's asks for working memory to what
// a picture of that kind can need. One function on both sides, so that the two never differ.

#include <cstddef>
#include <cstdint>

namespace DecoderProtocol {

enum class TContent : std::uint32_t
{
    Other = 0, // whatever Qt's readers and FreeImage make of it
    Heif = 1,  // HEIF (HEIC) and AVIF, read by libheif
    Jxl = 2,   // JPEG XL, a bare codestream or in its container, read by libjxl
};

// Enough of the file's start for its signature or its file type box with its brands.
constexpr std::size_t kContentHeadBytes = 256;

namespace Detail {

constexpr bool SameBytes(const unsigned char* at, const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (at[i] != static_cast<unsigned char>(text[i]))
            return false;
    return true;
}

// An image sequence (an animated AVIF, a burst of HEICs) carries its first picture as an
// image item too, which libheif reads; libheif itself only vouches for still pictures.
constexpr bool IsHeifHead(const unsigned char* head, std::size_t size)
{
    if (size < 16 || !SameBytes(head + 4, "ftyp", 4))
        return false;
    const std::size_t box = std::size_t(head[0]) << 24 | std::size_t(head[1]) << 16 |
                            std::size_t(head[2]) << 8 | std::size_t(head[3]);
    const std::size_t end = box < size ? box : size;
    constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "msf1", "mif2", "avif", "avis"};
    // The major brand, then past the minor version the compatible ones.
    for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4)
        for (const char* brand : kBrands)
            if (SameBytes(head + at, brand, 4))
                return true;
    return false;
}

constexpr bool IsJxlHead(const unsigned char* head, std::size_t size)
{
    if (size >= 2 && head[0] == 0xff && head[1] == 0x0a)
        return true;
    return size >= 12 && SameBytes(head, "\0\0\0\x0cJXL \x0d\x0a\x87\x0a", 12);
}

} // namespace Detail

constexpr TContent ContentOf(const unsigned char* head, std::size_t size)
{
    if (Detail::IsHeifHead(head, size))
        return TContent::Heif;
    if (Detail::IsJxlHead(head, size))
        return TContent::Jxl;
    return TContent::Other;
}

} // namespace DecoderProtocol
