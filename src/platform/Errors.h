#pragma once

#include <stdexcept>

// The exceptions the platform layer raises. Handlers that have a fallback catch them; what
// escapes a handler ends in the application's exception dialog, which shows what().
class TError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A picture file that could not be opened, has no reader for its extension, or whose data
// the reader could not decode.
class EInvalidGraphic : public TError
{
public:
    using TError::TError;
};
