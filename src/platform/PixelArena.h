#pragma once

#include <QImage>

#include <cstddef>

// Pixel memory for pictures kept by the thousand, such as a strip's thumbnails. Blocks of
// one size are carved out of 2 MiB chunks that are faulted in at once, as one huge page
// where the kernel offers it: kept one by one on the heap, every thumbnail cost a few page
// faults as the heap grew, the dearest part of keeping it in a virtual machine. A chunk is
// given back to the system when its last block is let go.
namespace TPixelArena {

// An image of that size and format whose pixels (not yet set) live in the arena until the
// last copy of the image goes; a null image when there is no memory for it.
QImage NewImage(int width, int height, QImage::Format format);

// How many chunks the arena holds at the moment, for the tests.
std::size_t ChunkCount();

} // namespace TPixelArena
