#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QSocketNotifier;
class TDecoderChannel;
struct TDecodeJob;
using TDecodeJobPtr = std::shared_ptr<TDecodeJob>;

// One helper's life: its channel, its start (waited for, or greeted later), its end, and
// what tells that an idle helper is to go. Which request it takes, and what becomes of a
// request when the helper goes, is the pool's to decide.
class TDecoderSlot
{
public:
    enum class TState
    {
        Stopped,
        Starting,
        Idle,
        Busy
    };
    // What the idle watch makes of the helper.
    enum class TIdle
    {
        Unwatched, // not idle, or idle without having decoded anything: left alone
        Watched,
        Kill, // it uses the processor, or more tasks than allowed, with nothing to do
        End   // idle for long enough
    };

    explicit TDecoderSlot(const QString& helperPath);
    ~TDecoderSlot();
    TDecoderSlot(const TDecoderSlot&) = delete;
    TDecoderSlot& operator=(const TDecoderSlot&) = delete;

    // Starts the helper and waits for its greeting, within the start's own limit.
    bool Start(QString* why);
    // Starts the helper; its greeting comes later on the socket, within the start's own limit.
    bool Launch(QString* why);
    // Calls onReadable, in context, whenever the helper's socket is readable.
    void Watch(QObject* context, std::function<void()> onReadable);
    // Kills the helper. Gives back the request sent behind its job, which never started.
    [[nodiscard]] TDecodeJobPtr Stop();
    void MarkIdle();
    // Where the kernel does not hold a helper to its task limit (no namespaces), the program
    // does, with every answer and while the helper is idle.
    bool OverTaskLimit() const;
    TIdle IdleVerdict(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idleEnd);
    // Whether the helper holds no more descriptors than it held idle but those it may hold
    // now: memoryFiles memory files (none, or the one riding on its answer) and files other
    // descriptors (the files of the requests it has in hand). A helper that keeps the memory
    // files of its answers would pin memory that nobody sees; one whose descriptors can no
    // longer be read, where they could at its start, is taken for one that does.
    bool HoldsAtMost(int memoryFiles, int files) const;

    std::unique_ptr<TDecoderChannel> channel;
    std::unique_ptr<QSocketNotifier> notifier;
    TState state = TState::Stopped;
    TDecodeJobPtr job;
    // A thumbnail asked for ahead, sent behind the thumbnail the helper decodes, so that
    // the helper starts it the moment it answers rather than when the window's thread
    // next turns to its answers. Its limit starts when it becomes the slot's job.
    TDecodeJobPtr next;
    std::chrono::steady_clock::time_point deadline;
    // When the helper began its job.
    std::chrono::steady_clock::time_point started;
    // Answers given so far, and since when and at what CPU time the helper is idle.
    int served = 0;
    std::chrono::steady_clock::time_point idleSince;
    // Taken at the first look at the idle helper, not as it goes idle: a walk makes its
    // helpers idle between every two pictures, and each reading asks the kernel.
    std::optional<std::chrono::milliseconds> idleCpu;
    // The working memory the helper asked for its job's decode (0: none asked), since when,
    // and whether it was granted. The job's limit does not run while it waits.
    std::uint64_t workingAsked = 0;
    std::chrono::steady_clock::time_point workingAskedAt;
    bool workingGranted = false;
    // Kept for a job handed back once before, from when it is sent until its helper asks.
    std::uint64_t workingReserved = 0;
    // The job was asked back: its helper answers Deferred.
    bool workingDeferred = false;
    std::uint64_t WorkingHeld() const { return workingGranted ? workingAsked : workingReserved; }
    bool WaitsForMemory() const { return workingAsked > 0 && !workingGranted && !workingDeferred; }
    void ReleaseWorkingMemory()
    {
        workingAsked = 0;
        workingGranted = false;
        workingReserved = 0;
        workingDeferred = false;
    }
};
