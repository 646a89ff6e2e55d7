#pragma once

#include "platform/DecoderProtocol.h"

// A sealed memory file that carries one answer's pixels to the program.
class TMemoryFile
{
public:
    TMemoryFile() = default;
    ~TMemoryFile();
    TMemoryFile(TMemoryFile&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    TMemoryFile& operator=(TMemoryFile&& other) noexcept;
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;

    bool Create(std::size_t size);
    bool Write(std::size_t offset, const void* data, std::size_t length);
    // After this neither side can change the file's size or content.
    bool Seal();
    int Get() const { return FFd; }

private:
    int FFd = -1;
};

struct TDecoded
{
    DecoderProtocol::TAnswer answer;
    TMemoryFile memoryFile; // set when answer.status is Image
};

TDecoded DecodeWithQt(const DecoderProtocol::TRequest& request);
TDecoded DecodeWithFreeImage(const DecoderProtocol::TRequest& request);
