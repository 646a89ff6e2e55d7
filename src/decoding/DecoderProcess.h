#pragma once

#include "decoding/DecoderProtocol.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <memory>

// A read-only view of the memory file that came with an answer; unmapped when the last owner
// lets go.
class TSharedPixels
{
public:
    TSharedPixels(const unsigned char* data, std::size_t size) : FData(data), FSize(size) {}
    ~TSharedPixels();
    TSharedPixels(const TSharedPixels&) = delete;
    TSharedPixels& operator=(const TSharedPixels&) = delete;

    const unsigned char* Data() const { return FData; }
    std::size_t Size() const { return FSize; }

private:
    const unsigned char* FData;
    std::size_t FSize;
};

// The operating system's side of the helper: starting it with its limits, one request and
// answer with a time limit, and killing it. Everything here is POSIX and lives in one file;
// a Windows version (CreateProcess, a pipe, a file mapping) takes its place there.
class TDecoderChannel
{
public:
    explicit TDecoderChannel(QString helperPath);
    ~TDecoderChannel();
    TDecoderChannel(const TDecoderChannel&) = delete;
    TDecoderChannel& operator=(const TDecoderChannel&) = delete;

    // Starts the helper and waits for its greeting; false, with the reason, when it cannot.
    bool Start(std::chrono::milliseconds timeout, QString* error);
    bool IsRunning() const { return FPid > 0; }
    long long Pid() const { return FPid; }

    enum class TResult { Answered, Fault };

    // Sends the request and waits for one answer record (and its memory file, if any). On a
    // fault (no answer within the time, the helper gone, a record of the wrong size, a
    // memory file that is not sealed) the helper is killed and reaped before this returns.
    TResult Exchange(const DecoderProtocol::TRequest& request,
                     std::chrono::milliseconds timeout, DecoderProtocol::TAnswer* answer,
                     std::shared_ptr<TSharedPixels>* pixels);

    // Kills the helper by its PID and reaps it.
    void Stop();

private:
    TResult Receive(std::chrono::milliseconds timeout, DecoderProtocol::TAnswer* answer,
                    std::shared_ptr<TSharedPixels>* pixels);

    QString FHelperPath;
    long long FPid = 0;
    int FSocket = -1;
};
