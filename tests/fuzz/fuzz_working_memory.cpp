// The estimate of a progressive JPEG's working memory from its frame header, read from the
// file as the helper reads it before a decode. The leading bytes are the box a scaled decode
// fits into.

#include "FuzzSupport.h"
#include "helper/WorkingMemory.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput input(data, size);
    const int fitWidth = input.Word() % 10000;
    const int fitHeight = input.Word() % 10000;
    const int file = MemoryFileWith(input.Rest(), input.RestSize());
    const std::uint64_t bytes = JpegWorkingBytes(file, fitWidth, fitHeight);
    ::close(file);
    // 65535 by 65535 pixels of four 4x4-sampled components is the most a header can claim.
    Require(bytes < (std::uint64_t(1) << 48), "the estimate stays within what a header can say");
    return 0;
}
