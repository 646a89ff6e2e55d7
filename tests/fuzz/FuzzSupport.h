#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares: its input as the descriptor a file arrives as, the one
// application object Qt's readers want, and the check that stops the run on a broken promise.

// A memory file holding exactly the bytes, its position at the start; the caller closes it.
int MemoryFileWith(const std::uint8_t* data, std::size_t size);

// Made once per process, before the first input.
void EnsureApplication();

// Aborts with the reason when a promise of the code under test does not hold, so that the
// fuzzer keeps the input that broke it.
void Require(bool holds, const char* promise);

// Takes the input's leading bytes as a harness's own choices, the rest as the bytes under test.
class TFuzzInput
{
public:
    TFuzzInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    // The next byte, 0 once the input is used up.
    std::uint8_t Byte();
    std::uint16_t Word();
    const std::uint8_t* Rest() const { return FData; }
    std::size_t RestSize() const { return FSize; }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
};
