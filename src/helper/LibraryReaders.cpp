#include "helper/LibraryReaders.h"

#include "PictureRules.h"
#include "helper/HeifReader.h"
#include "helper/JxlReader.h"
#include "helper/Sandbox.h"
#include "helper/WorkingMemory.h"

#include <qmath.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace DecoderProtocol;

namespace {

// The libraries decode from memory: a file beyond this is no picture the helper can hold
// beside its pixels under its address limit.
constexpr qsizetype kMaxFileBytes = qsizetype(256) << 20;

bool ReadAll(int file, QByteArray& bytes, qsizetype length)
{
    bytes.resize(length);
    qsizetype done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(file, bytes.data() + done, std::size_t(length - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += n;
    }
    bytes.resize(done);
    return true;
}

// Read as the program reads it, so that an ask of the reader it picks is held to that reader's
// bound.
TContent ContentOfFile(int file, QByteArray head)
{
    // The file's first bytes read ahead serve when they are enough: on a share a read is a
    // round trip.
    if (head.size() < qsizetype(kContentHeadBytes) &&
        !ReadAll(file, head, qsizetype(kContentHeadBytes)))
        return TContent::Other;
    head.truncate(qsizetype(kContentHeadBytes));
    return ContentOf(reinterpret_cast<const unsigned char*>(head.constData()),
                     std::size_t(head.size()));
}

} // namespace

namespace {

// Counted before the sandbox: glibc reads the cores online from /sys.
int decodingThreads = 1;

// The first time glibc gives back memory at the top of a thread's heap, it reads
// /proc/sys/vm/overcommit_memory to learn how, which the sandbox refuses by killing the helper:
// a large picture decoded on the libraries' threads did. Asked here once, in a thread's heap of
// its own, its answer is kept for the helper's life. A megabyte in blocks below the size that
// glibc maps apart, freed, leaves the heap's top above the size at which it is trimmed.
void AskWhetherHeapsMayShrink()
{
    std::thread([] {
        std::vector<void*> blocks(16);
        for (void*& block : blocks) {
            block = std::malloc(64 * 1024);
            // Written, so that the allocation is not optimised away.
            if (block)
                std::memset(block, 1, 64);
        }
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            std::free(*it);
    }).join();
}

} // namespace

void PrepareLibraryReaders()
{
    // The helper's main thread and Qt's pool (one thread per core) come first.
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const int room = HelperTaskLimit() - 2 - int(cores);
    decodingThreads = std::clamp(room / 2, 1, 8);
    // The libraries' threads each allocate: past eight arenas glibc would count the cores for
    // its limit of arenas, by reading /sys, which the sandbox refuses. Eight, the number it
    // makes before it counts, also keeps the helper's heaps few.
    ::mallopt(M_ARENA_MAX, 8);
    AskWhetherHeapsMayShrink();
    PrepareHeif();
}

std::optional<TDecoded> DecodeWithLibraries(const TRequest& request, int file,
                                            const QByteArray& head)
{
    const TContent content = ContentOfFile(file, head);
    if (content == TContent::Other)
        return std::nullopt;
    try {
        struct stat info;
        if (::fstat(file, &info) != 0 || info.st_size < 0)
            return LibraryFailure("The file cannot be read");
        if (info.st_size > kMaxFileBytes)
            return LibraryFailure("The file is too large");
        QByteArray bytes;
        if (!ReadAll(file, bytes, qsizetype(info.st_size)))
            return LibraryFailure("The file cannot be read");
        return content == TContent::Heif ? DecodeHeif(request, bytes) : DecodeJxl(request, bytes);
    } catch (...) {
        return LibraryFailure("Out of memory");
    }
}

int LibraryDecodingThreads()
{
    return decodingThreads;
}

TDecoded LibraryFailure(const char* why, QSize full)
{
    TDecoded result;
    result.answer.kind = TKind::Platform;
    result.answer.status = TStatus::Error;
    if (full.isValid()) {
        result.answer.fullWidth = full.width();
        result.answer.fullHeight = full.height();
    }
    SetError(result.answer, why);
    return result;
}

TDecoded LibrarySizeAnswer(QSize full)
{
    TDecoded result = LibraryFailure("Only the size was asked for", full);
    result.answer.source = TThumbSource::Header;
    return result;
}

bool ReserveLibraryWorkingBytes(std::uint64_t bytes, TDecoded& result)
{
    switch (ReserveWorkingBytes(bytes)) {
    case TWorkingMemory::Granted:
        return true;
    case TWorkingMemory::Deferred:
        result.answer.status = TStatus::Deferred;
        return false;
    case TWorkingMemory::Refused:
        SetError(result.answer, "No memory was granted for the decode");
        return false;
    }
    return false;
}

bool OwnThumbnailQualifies(const TRequest& request, QSize full, QSize thumbnail)
{
    const TThumbnailDrawing& d = request.thumbnail;
    if (d.edge <= 0 || !(d.ratio > 0) || !full.isValid() || !thumbnail.isValid())
        return false;
    if (std::max(thumbnail.width(), thumbnail.height()) < qCeil(d.edge * d.ratio))
        return false;
    // A thumbnail of another aspect (made before the picture was cropped, or letterboxed)
    // would be drawn into another rectangle.
    return ThumbnailRect(full.width(), full.height(), d.edge, d.clientWidth, d.clientHeight) ==
           ThumbnailRect(thumbnail.width(), thumbnail.height(), d.edge, d.clientWidth,
                         d.clientHeight);
}

bool LibraryPictureTooLarge(QSize size)
{
    return qint64(size.width()) * size.height() > kMaxPixels;
}
