// The GAMMA= line of a Radiance file's header, read from the file's head.

#include "FuzzSupport.h"
#include "helper/Decoders.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int file = MemoryFileWith(data, size);
    const double gamma = RadianceGamma(file);
    ::close(file);
    Require(gamma > 0 && std::isfinite(gamma), "the exponent is a positive number");
    return 0;
}
