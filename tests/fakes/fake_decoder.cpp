// A stand-in for kestrava-decoder that speaks the protocol and misbehaves on demand: the word
// in the requested file name picks the fault. Any other name gets a valid 2 x 2 picture.

#include "PictureRules.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/DescriptorMessages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace DecoderProtocol;

namespace {

constexpr int kFormatRgb32 = 4;        // QImage::Format_RGB32
constexpr int kFormatRgba32Float = 34; // QImage::Format_RGBA32FPx4

void Send(const void* data, std::size_t size, int fd = -1)
{
    SendMessage(kHelperSocket, data, size, fd);
}

int MemoryFile(std::size_t size, bool seal, int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)
{
    const int fd = ::memfd_create("fake", MFD_ALLOW_SEALING);
    if (::ftruncate(fd, off_t(size)) != 0)
        ::_exit(9);
    const unsigned char grey[64] = {0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80, 0xff,
                                    0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80, 0xff};
    if (size >= kPixelOffset + 16 && ::pwrite(fd, grey, 16, kPixelOffset) != 16)
        ::_exit(9);
    if (seal)
        ::fcntl(fd, F_ADD_SEALS, seals);
    return fd;
}

int AskForMemoryFile(const TAnswer& picture);

// "size-WxH" in the name: a grey picture of that size (full size "full-WxH", else the same),
// inline behind its record (in a memory file when larger), whatever the request asked for;
// for a request of a cache entry only with "cache" in the name. Otherwise a thumbnail's 2 x 2
// picture comes at the size the thumbnail draws it, as the helper brings it.
bool AnswerSized(const TRequest& request, const std::string& name)
{
    int width = 0, height = 0;
    const auto at = name.find("size-");
    const TThumbnailDrawing& t = request.thumbnail;
    const QSize drawn =
        t.edge > 0 ? ThumbnailDeviceSize(2, 2, t.edge, t.clientWidth, t.clientHeight, t.ratio)
                   : QSize();
    // A name with "cache" is sized for its cache entry only; the picture itself comes drawn.
    const bool forCache = name.find("cache") != std::string::npos;
    const bool sized = at != std::string::npos &&
                       forCache == (request.source == TThumbSource::Cache) &&
                       std::sscanf(name.c_str() + at, "size-%dx%d", &width, &height) == 2;
    if (!sized && (!drawn.isValid() || name.find("inline") != std::string::npos))
        return false;
    if (request.source == TThumbSource::Cache && name.find("cache") == std::string::npos)
        return false;
    if (!sized) {
        width = drawn.width();
        height = drawn.height();
    }
    TAnswer answer;
    answer.kind = request.kind;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.width = width;
    answer.height = height;
    answer.fullWidth = sized ? width : 2;
    answer.fullHeight = sized ? height : 2;
    const auto full = name.find("full-");
    if (sized && full != std::string::npos)
        std::sscanf(name.c_str() + full, "full-%dx%d", &answer.fullWidth, &answer.fullHeight);
    answer.bytesPerLine = 4 * width;
    answer.format = kFormatRgb32;
    // Floating point, 16 bytes a pixel: a format no reader's picture is answered in.
    if (name.find("deep") != std::string::npos) {
        answer.format = kFormatRgba32Float;
        answer.bytesPerLine = 16 * width;
    }
    // A cache entry's picture as the helper sends it for a cache request.
    if (request.source == TThumbSource::Cache)
        answer.source = TThumbSource::Cache;
    std::vector<unsigned char> bytes(kPixelOffset + std::size_t(answer.bytesPerLine) * height,
                                     0x80);
    if (bytes.size() > kMaxInlineBytes) {
        const int fd = AskForMemoryFile(answer);
        if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            ::_exit(9);
        Send(&answer, sizeof answer, fd);
        ::close(fd);
        return true;
    }
    answer.inlineBytes = std::uint32_t(bytes.size());
    SendMessage(kHelperSocket, &answer, sizeof answer, -1, 0, bytes.data(), bytes.size());
    return true;
}

// A request that came while a memory file was awaited, for the main loop.
bool heldRequest = false;
TRequest held;

// Waits for the program's reply of the given size into reply, keeping a request that comes
// meanwhile for the main loop; ends the fake when the program hangs up.
TReceivedMessage AwaitReply(void* reply, std::size_t size)
{
    for (;;) {
        static TRequest message;
        const TReceivedMessage got = ReceiveMessage(kHelperSocket, &message, sizeof message);
        if (got.got == ssize_t(size)) {
            std::memcpy(reply, &message, size);
            return got;
        }
        if (got.got != ssize_t(sizeof message))
            ::_exit(0);
        if (got.fd >= 0)
            ::close(got.fd);
        held = message;
        heldRequest = true;
    }
}

// Asks the program for the memory file of the 2 x 2 picture described, as the helper does;
// -1 when none came.
int AskForMemoryFile(const TAnswer& picture)
{
    TAnswer asked = picture;
    asked.status = TStatus::Memory;
    Send(&asked, sizeof asked);
    TMemoryFile memory;
    return AwaitReply(&memory, sizeof memory).fd;
}

// "askmemory-N" in the name: asks for N MiB of working memory first, as the helper does
// before a large decode, and waits for the grant; with "hold" it then decodes for a while,
// with "die" it dies holding the grant. "askmemorytwice", "askmemoryzero" and
// "askmemoryhuge" ask wrongly. False when the program asked for the request back.
bool AskForWorkingMemory(const TRequest& request, const std::string& name)
{
    const auto at = name.find("askmemory");
    if (at == std::string::npos)
        return true;
    int mb = 1;
    std::sscanf(name.c_str() + at, "askmemory-%d", &mb);
    TAnswer asked;
    asked.kind = request.kind;
    asked.id = request.id;
    asked.status = TStatus::WorkingMemory;
    asked.workingBytes = std::uint64_t(mb) << 20;
    if (name.find("askmemoryzero") != std::string::npos)
        asked.workingBytes = 0;
    if (name.find("askmemoryhuge") != std::string::npos)
        asked.workingBytes = kMaxWorkingBytes + 1;
    Send(&asked, sizeof asked);
    if (name.find("askmemorytwice") != std::string::npos)
        Send(&asked, sizeof asked);
    TMemoryGrant grant;
    const TReceivedMessage got = AwaitReply(&grant, sizeof grant);
    if (got.fd >= 0)
        ::close(got.fd);
    if (grant.magic != kGrantMagic || grant.id != request.id ||
        (grant.bytes != asked.workingBytes && grant.bytes != 0))
        ::_exit(8);
    if (grant.bytes == 0) {
        TAnswer back;
        back.kind = request.kind;
        back.id = request.id;
        back.status = TStatus::Deferred;
        Send(&back, sizeof back);
        return false;
    }
    // Killed outright: a crash's core dump could hold the socket open for a while.
    if (name.find("die") != std::string::npos)
        ::kill(::getpid(), SIGKILL);
    if (name.find("hold") != std::string::npos)
        ::usleep(300'000);
    return true;
}

// "fisize-WxH" in the name: a FreeImage answer of a 32-bit picture that size, its rows padded
// to "pitch-N" bytes where the name says so, in a memory file it asks for.
bool AnswerFreeImageSized(const TRequest& request, const std::string& name)
{
    int width = 0, height = 0, pitch = 0;
    const auto at = name.find("fisize-");
    if (at == std::string::npos ||
        std::sscanf(name.c_str() + at, "fisize-%dx%d", &width, &height) != 2)
        return false;
    const auto padded = name.find("pitch-");
    if (padded == std::string::npos || std::sscanf(name.c_str() + padded, "pitch-%d", &pitch) != 1)
        pitch = 4 * width;
    TAnswer answer;
    answer.kind = TKind::FreeImage;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.width = width;
    answer.height = height;
    answer.bytesPerLine = pitch;
    answer.bitsPerPixel = 32;
    const int fd = AskForMemoryFile(answer);
    if (fd < 0)
        ::_exit(9);
    Send(&answer, sizeof answer, fd);
    ::close(fd);
    return true;
}

void Answer(const TRequest& request, const std::string& name)
{
    if (!AskForWorkingMemory(request, name))
        return;
    if (request.source == TThumbSource::Cache && name.find("cache") == std::string::npos) {
        TAnswer none;
        none.kind = request.kind;
        none.id = request.id;
        none.status = TStatus::Error;
        none.source = TThumbSource::Cache;
        Send(&none, sizeof none);
        return;
    }
    if (AnswerFreeImageSized(request, name) || AnswerSized(request, name))
        return;
    TAnswer answer;
    answer.kind = request.kind;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.width = answer.height = answer.fullWidth = answer.fullHeight = 2;
    answer.bytesPerLine = 8;
    answer.format = kFormatRgb32;
    answer.bitsPerPixel = 32;
    std::size_t size = kPixelOffset + 16;
    bool seal = true;
    if (name.find("oversize") != std::string::npos)
        answer.width = answer.height = 30000;
    if (name.find("shortmap") != std::string::npos)
        size = kPixelOffset + 10;
    if (name.find("unsealed") != std::string::npos)
        seal = false;
    if (name.find("badformat") != std::string::npos)
        answer.format = answer.bitsPerPixel = 12345;
    if (name.find("wrongkind") != std::string::npos)
        answer.kind = TKind::Hello;
    if (name.find("wrongid") != std::string::npos)
        answer.id = request.id + 1;
    // A sparse file far larger than the 2 x 2 picture it claims to carry.
    if (name.find("bigmap") != std::string::npos)
        size = std::size_t(2) << 30;
    // The pixels behind the record instead of in a memory file; "inline" alone is well formed.
    if (name.find("inline") != std::string::npos) {
        std::vector<unsigned char> bytes(kPixelOffset + 16, 0);
        if (name.find("inlinesize") != std::string::npos)
            bytes.resize(kPixelOffset + 12);
        if (name.find("inlinehuge") != std::string::npos)
            bytes.resize(kMaxInlineBytes + 100);
        const std::size_t end = std::min(bytes.size(), kPixelOffset + 16);
        for (std::size_t at = kPixelOffset; at < end; ++at)
            bytes[at] = (at - kPixelOffset) % 4 == 3 ? 0xff : 0x80;
        answer.inlineBytes = std::uint32_t(bytes.size());
        if (name.find("inlineshort") != std::string::npos)
            answer.inlineBytes += 4;
        const int fd = name.find("inlinefd") != std::string::npos ? MemoryFile(size, true) : -1;
        SendMessage(kHelperSocket, &answer, sizeof answer, fd, 0, bytes.data(), bytes.size());
        if (fd >= 0)
            ::close(fd);
        return;
    }
    int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (name.find("nogrowseal") != std::string::npos)
        seals = F_SEAL_SHRINK | F_SEAL_WRITE;
    // Its own memory file where the word says so (refused: only the program's are taken);
    // otherwise the one the program makes when asked, as the helper has it.
    const bool own =
        name.find("ownfile") != std::string::npos || name.find("shortmap") != std::string::npos ||
        name.find("unsealed") != std::string::npos || name.find("bigmap") != std::string::npos ||
        name.find("nogrowseal") != std::string::npos;
    int fd = -1;
    if (own) {
        fd = MemoryFile(size, seal, seals);
    } else {
        const int asks = name.find("askthrice") != std::string::npos ? 3 : 1;
        for (int i = 0; i < asks; ++i) {
            if (fd >= 0)
                ::close(fd);
            fd = AskForMemoryFile(answer);
        }
        const unsigned char grey[16] = {0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80, 0xff,
                                        0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80, 0xff};
        if (fd < 0 || ::pwrite(fd, grey, sizeof grey, kPixelOffset) != ssize_t(sizeof grey))
            ::_exit(9);
        // A writable mapping kept: it could change the pixels after the program looked.
        if (name.find("keepsmap") != std::string::npos)
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    Send(&answer, sizeof answer, fd);
    // An answer nobody asked for, right behind the real one.
    if (name.find("extra") != std::string::npos)
        Send(&answer, sizeof answer, fd);
    ::close(fd);
}

} // namespace

int main()
{
    TAnswer hello;
    Send(&hello, sizeof hello);
    for (;;) {
        TRequest request;
        if (heldRequest) {
            request = held;
            heldRequest = false;
        } else if (::recv(kHelperSocket, &request, sizeof request, 0) != ssize_t(sizeof request)) {
            return 0;
        }
        const std::string name(request.path, request.pathLength);
        if (name.find("crash") != std::string::npos) {
            // At once, as a decoder dies, also where a sanitizer would stop to report it.
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        } else if (name.find("hang") != std::string::npos) {
            for (;;)
                ::pause();
        } else if (name.find("garbage") != std::string::npos) {
            const char junk[] = "\x13\x37 this is not an answer record";
            Send(junk, sizeof junk);
        } else if (name.find("partial") != std::string::npos) {
            TAnswer answer;
            Send(&answer, sizeof answer / 2);
            return 0;
        } else if (name.find("exit") != std::string::npos) {
            return 0;
        } else {
            Answer(request, name);
        }
    }
}
