#pragma once

#include "decoding/DecoderChannel.h"
#include "decoding/DecoderClient.h"
#include "decoding/DecoderSlot.h"
#include "platform/IoThreads.h"
#include "protocol/DecoderProtocol.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QTimer;

// One request from submission to answer.
struct TDecodeJob
{
    DecoderProtocol::TKind kind = DecoderProtocol::TKind::Platform;
    QString path;
    QSize fit;
    DecoderProtocol::TThumbnailDrawing thumbnail;
    int flags = 0;

    TFileHandle file;
    TFileIdentity identity;
    // What the picture's first bytes say it is, read as it was opened.
    DecoderProtocol::TContent content = DecoderProtocol::TContent::Other;
    // A thumbnail first asks for the desktop's cache entry (file, while the picture's own
    // descriptor waits here), and for an entry without the picture's size, for the picture's
    // header; what the request in hand asks for is stage.
    DecoderProtocol::TThumbSource stage = DecoderProtocol::TThumbSource::Decoded;
    TFileHandle picture;
    QImage cached;
    std::uint64_t id = 0;

    // The file is opened on an I/O thread; meanwhile the job holds its place in the queue.
    TIoCallPtr opening;
    std::chrono::steady_clock::time_point openingSince;
    // Since when somebody waits for it; an open that has not come back a limit after that
    // is a failed read.
    std::chrono::steady_clock::time_point awaitedSince;
    // When the file was opened: what its descriptor tells of it is its identity as of then.
    std::chrono::steady_clock::time_point identityAt;
    // The file's identity looked at again before the job is taken from ahead, and when.
    std::shared_ptr<TIoFunction<std::optional<TFileIdentity>>> restat;
    std::chrono::steady_clock::time_point restatAt;
    // When the restat's answer came: written by the answer, which may come after the job went.
    std::shared_ptr<std::chrono::steady_clock::time_point> restatAnsweredAt =
        std::make_shared<std::chrono::steady_clock::time_point>();

    enum class TState
    {
        Queued,
        Running,
        Done
    } state = TState::Queued;
    bool ahead = false;
    TAheadGroup group = TAheadGroup::Thumbnails;
    bool sent = false;
    int retries = 0;
    // Its wait was broken off (a stopped walk): whatever becomes of it is no file's fault.
    bool abandoned = false;
    // Handed back by its helper before decoding, for memory that others held: what its decode
    // asked for, and since when it asks. It goes to a helper again once that fits.
    std::uint64_t workingBytes = 0;
    std::chrono::steady_clock::time_point workingSince;

    // Set when Done: either the helper's answer, already turned into this process's picture,
    // or why there is none.
    bool answered = false;
    DecoderProtocol::TStatus status = DecoderProtocol::TStatus::Error;
    QString error;
    QSize fullSize;
    QImage image;
    TFreeImageHandle dib;
    DecoderProtocol::TThumbSource source = DecoderProtocol::TThumbSource::Decoded;
    // The memory files sent to the helper for this request's answer.
    std::vector<TFileIdentity> memoryFiles;
};
using TDecodeJobPtr = std::shared_ptr<TDecodeJob>;

// The helpers and the requests waiting for them. Everything runs on the GUI thread: the
// helpers are processes, so the pool itself needs no thread to decode in parallel. Answers
// are taken whenever the thread handles events (socket notifiers), and requests go to a
// helper as soon as one is idle, so helpers keep decoding while the window does its own work.
class TDecoderPool : public QObject
{
public:
    TDecoderPool(QString helperPath, std::chrono::milliseconds timeout, int helpers);
    ~TDecoderPool() override;

    bool StartOne(QString* error);

    // Opens the file and queues its request; the job may be Done at once (a file that cannot
    // be opened, a file that failed a helper before, no helper to be had).
    TDecodeJobPtr Submit(DecoderProtocol::TKind kind, const QString& path, QSize fit, int flags,
                         bool ahead, const DecoderProtocol::TThumbnailDrawing& thumbnail = {});
    // The ahead job for exactly this request, taken over by the caller; null when none (or
    // the file changed since it was asked for).
    TDecodeJobPtr TakeAhead(DecoderProtocol::TKind kind, const QString& path, QSize fit, int flags,
                            const DecoderProtocol::TThumbnailDrawing& thumbnail = {});
    // Returns when the job is Done, keeping the window alive meanwhile.
    void Await(const TDecodeJobPtr& job);
    // Where the ahead job for exactly this request stands for a caller that must not wait:
    // Waiting until its answer and a fresh check that its file is unchanged have both come
    // (the check is asked for here when it is missing or old; a file changed since is asked
    // for afresh), then Image or Failed, which TakeAhead hands over without waiting.
    TDecoderClient::TReadiness Readiness(DecoderProtocol::TKind kind, const QString& path,
                                         QSize fit, int flags,
                                         const DecoderProtocol::TThumbnailDrawing& thumbnail);
    // Forgets the ahead job for exactly this request.
    void Forget(DecoderProtocol::TKind kind, const QString& path, QSize fit, int flags,
                const DecoderProtocol::TThumbnailDrawing& thumbnail);
    // Every group when none is named; that also forgets the kept display (KeepShown).
    void DropAhead(std::optional<TAheadGroup> group);
    // Keeps the answer of a display that somebody waited for (not a thumbnail), so that
    // showing the same file again at the same size takes it once its file is found unchanged,
    // as it takes a picture asked for ahead: a walk's closing selection shows the picture its
    // first display decoded a moment ago. One display is kept, sharing its pixels.
    void KeepShown(const TDecodeJob& job);
    // Whether an open of the path ran out of time and has not come back yet: until it does,
    // every request for the path fails at once, as it did.
    bool Unanswered(const QString& path);
    int AheadCount(std::optional<TAheadGroup> group = std::nullopt) const
    {
        return int(std::count_if(FAhead.begin(), FAhead.end(), [&](const TDecodeJobPtr& j) {
            return !group || j->group == *group;
        }));
    }
    int AheadLimit() const { return 4 * int(FSlots.size()); }
    // The ahead job for exactly this request, left where it is; null when none.
    const TDecodeJob* FindAhead(DecoderProtocol::TKind kind, const QString& path, QSize fit,
                                int flags,
                                const DecoderProtocol::TThumbnailDrawing& thumbnail = {}) const
    {
        const auto it = std::find_if(FAhead.begin(), FAhead.end(), [&](const TDecodeJobPtr& j) {
            return j->kind == kind && j->path == path && j->fit == fit && j->flags == flags &&
                   j->thumbnail == thumbnail;
        });
        return it == FAhead.end() ? nullptr : it->get();
    }

    void SetTimeout(std::chrono::milliseconds timeout) { FTimeout = timeout; }
    // A helper is replaced after this many answers, and ends after this long idle.
    void SetHelperLifetime(int answers, std::chrono::milliseconds idle)
    {
        FRecycleAfter = answers;
        FIdleEnd = idle;
    }
    std::chrono::milliseconds Timeout() const { return FTimeout; }
    long long HelperPid() const;
    int StartCount() const { return FStartCount; }
    int RequestsSent() const { return FRequestsSent; }
    int Size() const { return int(FSlots.size()); }
    // What large decodes may hold together (see MemoryBudget.h); how many asked for it, and
    // the most granted at one time.
    void SetMemoryBudget(std::uint64_t bytes) { FMemoryBudget = bytes; }
    int WorkingMemoryAsks() const { return FWorkingMemoryAsks; }
    std::uint64_t PeakWorkingMemory() const { return FPeakWorkingMemory; }

    // Ends every helper and lets go of the event machinery; called before the application
    // object goes, since the shared client outlives it.
    void Shutdown();

private:
    void Pump();
    void Dispatch();
    // A helper begins the job: the window no longer waits for a helper to take it.
    void HelperTook(const TDecodeJob& job);
    // Ahead jobs' opens are handed to the I/O threads together, once those asked at one go
    // have all been asked: one wake-up of a thread for all of them.
    void OpenAheadNow();
    void DropOpening(TDecodeJob& job);
    bool SendTo(TDecoderSlot& slot, const TDecodeJobPtr& job);
    void Requeue(const TDecodeJobPtr& job);
    void OnOpened(const TDecodeJobPtr& job);
    void Abandon(const TDecodeJobPtr& job);
    void Restat(TDecodeJob& job);
    bool SameFileAsAsked(TDecodeJob& job);
    // Whether the job's file is known unchanged without waiting: nothing when that is not
    // known yet.
    std::optional<bool> KnownSame(TDecodeJob& job);
    TDecodeJobPtr TakeKept(DecoderProtocol::TKind kind, const QString& path, QSize fit, int flags,
                           const DecoderProtocol::TThumbnailDrawing& thumbnail);
    std::vector<TDecodeJobPtr>::iterator
    FindAheadJob(DecoderProtocol::TKind kind, const QString& path, QSize fit, int flags,
                 const DecoderProtocol::TThumbnailDrawing& thumbnail);
    std::deque<TDecodeJobPtr>::iterator NextReady();
    void QueueBeforeAhead(const TDecodeJobPtr& job);
    void MakeRoomForAwaited();
    bool AwaitedQueued() const;
    bool Wanted(const TDecodeJobPtr& job) const;
    void Watch(TDecoderSlot& slot);
    void OnReadable(TDecoderSlot& slot);
    void OnGreeting(TDecoderSlot& slot);
    void OnAnswer(TDecoderSlot& slot);
    // After a thumbnail's cache entry or header was answered: true when the job is to be
    // asked again for its next stage (its file then the picture's own).
    bool NextThumbnailStage(TDecodeJob& job, const DecoderProtocol::TAnswer& answer);
    void ToPicture(TDecodeJob& job, DecoderProtocol::TThumbSource stage);
    void OnMemoryAsked(TDecoderSlot& slot, const DecoderProtocol::TAnswer& asked);
    void OnWorkingMemoryAsked(TDecoderSlot& slot, const DecoderProtocol::TAnswer& asked);
    void GrantWorkingMemory();
    std::uint64_t WorkingMemoryHeld() const;
    // Whether a job handed back for memory may go to a helper now.
    bool MemoryAllows(const TDecodeJob& job, std::uint64_t held,
                      std::chrono::steady_clock::time_point now) const;
    void AfterAnswer(TDecoderSlot& slot);
    // Whose fault a broken exchange is: the helper's alone (the request is failed), or
    // possibly the file's (a crash or garbled answer is tried once more on a fresh helper, in
    // case the helper was killed from outside; a request that ran out of time is not).
    enum class TBlame
    {
        Helper,
        FileRetry,
        File
    };
    void Fault(TDecoderSlot& slot, TBlame blame);
    void StartFailed(TDecoderSlot& slot, const QString& why);
    void StopSlot(TDecoderSlot& slot);
    void FailAtOnce(TDecodeJob& job, const QString& error);
    // Every request in the queue, for the same reason.
    void FailWaiting(const QString& why);
    void CheckDeadlines();
    void OpenTimedOut(const TDecodeJobPtr& job);
    void MarkIdle(TDecoderSlot& slot);
    void Recycle(TDecoderSlot& slot);
    void WatchIdle();
    // Where the kernel does not hold helpers to their task limit, the busy ones are counted
    // on a short timer as well: a thread bomb inside a request would otherwise hold its
    // threads until it answers.
    void WatchBusyTasks();
    void ArmTimer();
    bool MayStart() const;
    int Running() const;

    QString FHelperPath;
    std::chrono::milliseconds FTimeout;
    std::vector<std::unique_ptr<TDecoderSlot>> FSlots;
    std::deque<TDecodeJobPtr> FQueue;
    std::vector<TDecodeJobPtr> FAhead;
    TDecodeJobPtr FKept;
    std::vector<TIoCallPtr> FOpensAhead;
    std::unique_ptr<QTimer> FOpenTimer;
    std::set<TFileIdentity> FBadFiles;
    // Opens that ran out of time, by path, until they come back.
    std::map<QString, TIoCallPtr> FUnansweredOpens;
    std::unique_ptr<QTimer> FTimer;
    std::unique_ptr<QTimer> FIdleTimer;
    std::unique_ptr<QTimer> FTaskTimer;
    int FRecycleAfter = kHelperAnswers;
    std::chrono::milliseconds FIdleEnd = kHelperIdleEnd;
    std::chrono::steady_clock::time_point FTimerDue;
    std::uint64_t FNextId = 1;
    int FStartCount = 0;
    int FRequestsSent = 0;
    TDecoderSlot* FLastSlot = nullptr;
    QString FStartError;
    std::chrono::steady_clock::time_point FStartFailedAt;
    bool FStartHasFailed = false;
    bool FShutDown = false;
    std::uint64_t FMemoryBudget;
    std::optional<std::chrono::steady_clock::time_point> FMemoryDue;
    int FWorkingMemoryAsks = 0;
    // A helper's time per thumbnail answer and per picture, averaged over the recent ones;
    // until the first come, that of a small picture's thumbnail and of a pane-sized photo.
    double FThumbnailMs = 1.0;
    double FPictureMs = 25.0;
    // How long the window has waited for a helper to take its request since one was last
    // started, the request it waits for, and since when it waits for a helper to take it;
    // asked again on a timer while it waits.
    std::chrono::steady_clock::duration FWaited{};
    std::optional<std::chrono::steady_clock::time_point> FAwaitingSince;
    const TDecodeJob* FAwaited = nullptr;
    std::unique_ptr<QTimer> FGrowTimer;
    std::uint64_t FPeakWorkingMemory = 0;
};
