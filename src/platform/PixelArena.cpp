/*
 * Hands out pixel memory for QImages from 2 MiB chunks, each carved into equal blocks of one size
 * rounded up to 64 bytes; chunks are grouped by block size in one map under one mutex. NewImage
 * takes a block and wraps it in an image whose cleanup function, GiveBack, returns the block to
 * its chunk, and a chunk whose last live block comes back is unmapped at once.
 */
#include "platform/PixelArena.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

namespace {

// Two MiB; an image that needs more than this gets no block.
constexpr std::size_t kChunkBytes = std::size_t(2) << 20;
// Rows of 32-bit pixels start on a cache line, as QImage's own do.
constexpr std::size_t kAlignment = 64;

struct TChunk
{
    unsigned char* base = nullptr;
    std::size_t blockBytes = 0;
    int blocks = 0;
    int carved = 0; // blocks handed out at least once; the rest lie beyond
    int live = 0;
    std::vector<int> freed;
};

unsigned char* MapChunk()
{
#ifdef Q_OS_UNIX
    void* p =
        ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, kChunkBytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // One call instead of a fault for every page; older kernels refuse it and fault on use.
    ::madvise(p, kChunkBytes, MADV_POPULATE_WRITE);
#endif
    return static_cast<unsigned char*>(p);
#else
    return static_cast<unsigned char*>(::operator new(kChunkBytes, std::nothrow));
#endif
}

void UnmapChunk(unsigned char* base)
{
#ifdef Q_OS_UNIX
    ::munmap(base, kChunkBytes);
#else
    ::operator delete(base);
#endif
}

class TArena
{
public:
    // A block of at least bytes, with the chunk that holds it; null when none can be had.
    unsigned char* Take(std::size_t bytes, TChunk** owner)
    {
        // Rounded up to the alignment, so that every block in a chunk starts on 64 bytes: 100
        // bytes asks for a 128-byte block.
        const std::size_t blockBytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
        if (blockBytes == 0 || blockBytes > kChunkBytes)
            return nullptr;
        const std::lock_guard lock(FMutex);
        std::vector<std::unique_ptr<TChunk>>& chunks = FBySize[blockBytes];
        // The first chunk of this block size that has a freed block or blocks never yet carved.
        auto roomy = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) {
            return !c->freed.empty() || c->carved < c->blocks;
        });
        if (roomy == chunks.end()) {
            auto chunk = std::make_unique<TChunk>();
            chunk->base = MapChunk();
            if (!chunk->base)
                return nullptr;
            chunk->blockBytes = blockBytes;
            // Whatever is left over stays unused: 128-byte blocks make 16384 per chunk, and a 1.5
            // MiB block makes one.
            chunk->blocks = int(kChunkBytes / blockBytes);
            chunks.push_back(std::move(chunk));
            roomy = chunks.end() - 1;
        }
        TChunk& chunk = **roomy;
        int index;
        // Freed blocks are reused, the last freed first, before the untouched tail is carved.
        if (!chunk.freed.empty()) {
            index = chunk.freed.back();
            chunk.freed.pop_back();
        } else {
            index = chunk.carved++;
        }
        ++chunk.live;
        *owner = &chunk;
        return chunk.base + std::size_t(index) * blockBytes;
    }

    void Give(TChunk* chunk, unsigned char* block)
    {
        const std::lock_guard lock(FMutex);
        chunk->freed.push_back(int((block - chunk->base) / std::ptrdiff_t(chunk->blockBytes)));
        // A chunk is unmapped as soon as none of its blocks is live, even when it is the only
        // chunk of its size.
        if (--chunk->live > 0)
            return;
        std::vector<std::unique_ptr<TChunk>>& chunks = FBySize[chunk->blockBytes];
        UnmapChunk(chunk->base);
        std::erase_if(chunks, [chunk](const auto& c) { return c.get() == chunk; });
    }

    std::size_t Chunks()
    {
        const std::lock_guard lock(FMutex);
        std::size_t count = 0;
        for (const auto& [size, chunks] : FBySize)
            count += chunks.size();
        return count;
    }

private:
    std::mutex FMutex;
    std::map<std::size_t, std::vector<std::unique_ptr<TChunk>>> FBySize;
};

// Never destroyed: images may outlive every other static object.
TArena& Arena()
{
    static TArena* arena = new TArena;
    return *arena;
}

struct TBlock
{
    TChunk* chunk;
    unsigned char* data;
};

// Qt calls this once the last image sharing the pixels lets them go, on whichever thread drops it,
// so the arena takes its lock.
void GiveBack(void* info)
{
    auto* block = static_cast<TBlock*>(info);
    Arena().Give(block->chunk, block->data);
    delete block;
}

} // namespace

namespace TPixelArena {

QImage NewImage(int width, int height, QImage::Format format)
{
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (width <= 0 || height <= 0 || depth <= 0)
        return QImage();
    // Each row is padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, rounded up to 12
    // bytes.
    const qsizetype bytesPerLine = qsizetype((std::int64_t(width) * depth + 31) / 32 * 4);
    TChunk* chunk = nullptr;
    unsigned char* data = Arena().Take(std::size_t(bytesPerLine) * std::size_t(height), &chunk);
    // Too large or not mappable: the caller gets a null image.
    if (!data)
        return QImage();
    return QImage(data, width, height, bytesPerLine, format, GiveBack, new TBlock{chunk, data});
}

std::size_t ChunkCount()
{
    return Arena().Chunks();
}

} // namespace TPixelArena
