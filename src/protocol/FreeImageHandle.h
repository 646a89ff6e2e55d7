#pragma once

#include <FreeImage.h>

#include <memory>

// Owns a FreeImage bitmap handle from the moment it exists, on either side of the helper.
// FreeImage's C API lets C++ exceptions escape; none may leave a destructor.
struct TFreeImageDeleter
{
    void operator()(FIBITMAP* dib) const noexcept
    {
        try {
            if (dib)
                FreeImage_Unload(dib);
        } catch (...) {
        }
    }
};
using TFreeImageHandle = std::unique_ptr<FIBITMAP, TFreeImageDeleter>;
