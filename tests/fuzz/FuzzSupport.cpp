/*
 * Shared helpers for every fuzz target: input bytes as a memory file, a single Qt application
 * object, an abort on broken promises, and a cursor over the input.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int MemoryFileWith(const std::uint8_t* data, std::size_t size)
{
    const int file = ::memfd_create("kestrava-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    Require(file >= 0, "a memory file can be made");
    std::size_t done = 0;
    // Loops because write may take only part of the bytes.
    while (done < size) {
        const ssize_t n = ::write(file, data + done, size - done);
        Require(n > 0, "the input can be written to its memory file");
        done += std::size_t(n);
    }
    // Rewound so that a reader of the descriptor starts at the first byte.
    Require(::lseek(file, 0, SEEK_SET) == 0, "the memory file can be rewound");
    return file;
}

void EnsureApplication()
{
    if (QCoreApplication::instance())
        return;
    // Static because QCoreApplication keeps argc by reference and argv for its whole life.
    static int argc = 1;
    static char name[] = "kestrava-fuzz";
    static char* argv[] = {name, nullptr};
    // Only readers and images are made: no window system is needed.
    new QCoreApplication(argc, argv);
}

void Require(bool holds, const char* promise)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

std::uint8_t TFuzzInput::Byte()
{
    // Past the end the cursor stays put and yields zeros.
    if (FSize == 0)
        return 0;
    --FSize;
    return *FData++;
}

std::uint16_t TFuzzInput::Word()
{
    // Read into its own variable so the high byte is surely taken first: bytes 0x12 0x34 give
    // 0x1234, and a lone 0x12 gives 0x1200.
    const std::uint16_t high = Byte();
    return std::uint16_t((high << 8) | Byte());
}
