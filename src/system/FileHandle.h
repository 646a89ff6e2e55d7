#pragma once

#include "system/FileIdentity.h"

#include <cstddef>

class QString;

// An open descriptor, closed when its owner goes.
class TFileHandle
{
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle() { Reset(); }
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            FFd = other.Release();
        }
        return *this;
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    int Get() const { return FFd; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset();

private:
    int FFd = -1;
};

// Opens a user's file for the helper: read-only, never blocking and never becoming the
// terminal, and refused unless it is a regular file, so a FIFO or a device can neither block
// the program nor reach the helper. An invalid handle, with the reason, when it cannot be.
TFileHandle OpenPictureFile(const QString& path, TFileIdentity* identity, QString* error);

// Reads up to size bytes from the start of an open file, wherever its offset stands (the
// helper shares it); how many it read, fewer at the file's end or where a read failed.
std::size_t ReadFileHead(int fd, unsigned char* into, std::size_t size);
