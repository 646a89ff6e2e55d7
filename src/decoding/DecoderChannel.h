#pragma once

#include "protocol/DecoderProtocol.h"
#include "system/FileHandle.h"
#include "system/FileIdentity.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// A read-only view of the memory file that came with an answer, or of a copy of a small one;
// unmapped (or freed) when the last owner lets go.
class TSharedPixels
{
public:
    TSharedPixels(const unsigned char* data, std::size_t size) : FData(data), FSize(size) {}
    TSharedPixels(std::unique_ptr<unsigned char[]> copy, std::size_t size)
        : FData(copy.get()), FSize(size), FCopy(std::move(copy))
    {
    }
    ~TSharedPixels();
    TSharedPixels(const TSharedPixels&) = delete;
    TSharedPixels& operator=(const TSharedPixels&) = delete;

    const unsigned char* Data() const { return FData; }
    std::size_t Size() const { return FSize; }

private:
    const unsigned char* FData;
    std::size_t FSize;
    std::unique_ptr<unsigned char[]> FCopy;
};

// Maps the first `needed` bytes of an answer's memory file, after checking that the file is
// exactly as large as those bytes (up to the next page) and sealed against writing,
// shrinking and growing, so that neither its size nor its pixels can change under the
// mapping. A small answer (a thumbnail) is copied out instead: unmapping costs every other
// core of the machine a TLB flush, far more than copying a few kilobytes. Takes the
// descriptor and closes it; null when the file is not as it must be.
std::shared_ptr<TSharedPixels> MapAnswerPixels(int memoryFile, std::size_t needed);

// Whether an answer's memory file is one of those sent for its request (identified by device
// and inode) and can no longer be written: sealed against writing here unless the helper
// did, which fails while the helper still maps it for writing.
bool IsSentAnswerFile(int memoryFile, const std::vector<TFileIdentity>& sent);

// The layers of the helper's sandbox that are not among those named (empty when all are).
QStringList MissingSandboxLayers(const QString& layers);
// What a helper taken over by a file could still learn without the missing layers, for the
// user to read beside them; empty when nothing is known to leak.
QString SandboxLeaks(const QStringList& missing);

// The operating system's side of one helper: starting it with its limits, sending a request
// with its file, receiving one answer, and killing it. Nothing here waits for the helper
// except Start; the client watches Socket() and calls Receive when it is readable. Everything
// here is POSIX and lives in one file; a Windows version (CreateProcess, a pipe, a file
// mapping) takes its place there.
class TDecoderChannel
{
public:
    explicit TDecoderChannel(QString helperPath);
    ~TDecoderChannel();
    TDecoderChannel(const TDecoderChannel&) = delete;
    TDecoderChannel& operator=(const TDecoderChannel&) = delete;

    // Starts the helper; its greeting comes later on Socket(). False, with the reason, when
    // it cannot be started at all.
    bool Launch(QString* error);
    // Launch, then wait up to timeout for the greeting.
    bool Start(std::chrono::milliseconds timeout, QString* error);
    // Takes a connected socket as the channel to a helper that this channel did not start
    // (a harness that plays the helper's part); it is closed by Stop, and no process is killed.
    void Attach(int socket);
    // Where a harness plays every helper's part: Launch attaches the socket this answers (-1:
    // no helper can be started) instead of starting a process. Empty: helpers are processes.
    using TStandIn = std::function<int()>;
    static void SetStandIn(TStandIn standIn);
    bool IsRunning() const { return FPid > 0; }
    long long Pid() const { return FPid; }
    int Socket() const { return FSocket; }

    // Sends the request with the file's descriptor riding on it, within the deadline. False
    // when the helper does not take the request in time: a fault of the helper. The helper
    // reads its requests one after another, so one may be sent while it decodes another.
    bool Send(const DecoderProtocol::TRequest& request, int file,
              std::chrono::steady_clock::time_point deadline);

    enum class TResult
    {
        Answered,
        Pending,
        Fault
    };
    // Makes a memory file of exactly size bytes, sealed against shrinking and growing, and
    // sends it for the request id; identity names it. False when it could not be.
    bool SendMemoryFile(std::uint64_t id, std::size_t size, TFileIdentity* identity);
    // Grants the working memory the helper asked for the request id. False when it could not
    // be sent.
    bool SendGrant(std::uint64_t id, std::uint64_t bytes);

    // Takes one answer record and what carries its pixels if one is waiting: its memory file
    // (memoryFile: -1 when none came) or the bytes behind the record (inlined, when the caller
    // takes them); Pending when nothing is waiting. A message that is not exactly one answer
    // record and the bytes it announces, a closed socket, more than one descriptor, or
    // both a descriptor and bytes is a Fault.
    TResult Receive(DecoderProtocol::TAnswer* answer, TFileHandle* memoryFile,
                    std::shared_ptr<TSharedPixels>* inlined = nullptr);
    // Takes the helper's greeting if one is waiting: Answered when the helper is ready (its
    // layers taken, see Greeted), Pending while nothing came, Fault with the reason when it
    // greeted otherwise or garbled.
    TResult TakeGreeting(QString* why);
    // True when anything is waiting to be read or the helper has hung up.
    bool HasInput() const;

    // Kills the helper and reaps it, waiting a bounded time for the kernel to end it: two
    // seconds, or until reapBy when given (helpers stopped together share one bound).
    void Stop();
    void Stop(std::chrono::steady_clock::time_point reapBy);
    // Only sends the kill: helpers killed together end side by side, and each Stop after
    // that waits for one already ending rather than for its turn.
    void Kill();

    // How many threads the helper runs now; 0 when it cannot be read.
    int Threads() const;
    // The descriptors the helper holds now, but for the events its threads are woken with
    // (one a thread, bounded with the threads), and how many of them are memory files; a
    // count of -1 when they cannot be read.
    struct TDescriptors
    {
        int count = -1;
        int memoryFiles = 0;
    };
    TDescriptors Descriptors() const;
    // What the helper held as it greeted, before it was given anything.
    TDescriptors IdleDescriptors() const { return FIdleDescriptors; }
    // Whether the kernel holds the helper to its task limit (it greeted so).
    bool TasksBounded() const { return FTasksBounded; }

    // The processor time the helper has used so far; 0 when it cannot be read.
    std::chrono::milliseconds CpuTime() const;

    // The sandbox's layers the running helper greeted with.
    QString Layers() const { return FLayers; }
    // Takes a Ready greeting's layers, and reports any layer missing from them on standard
    // error, once for as long as the program runs (unless told not to, by a caller that
    // reports them itself).
    void Greeted(const DecoderProtocol::TAnswer& hello);
    void SetReportsMissingLayers(bool reports) { FReportsMissingLayers = reports; }

private:
    QString FHelperPath;
    long long FPid = 0;
    int FSocket = -1;
    QString FLayers;
    bool FReportsMissingLayers = true;
    bool FTasksBounded = false;
    TDescriptors FIdleDescriptors;
    // Room for the largest message a helper may send, and one byte to see a longer one.
    std::unique_ptr<unsigned char[]> FInbox;
};
