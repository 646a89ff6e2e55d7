#include "decoding/DecoderPool.h"

#include "decoding/DecoderAnswers.h"
#include "decoding/MemoryBudget.h"
#include "decoding/ThumbnailCache.h"
#include "platform/Application.h"
#include "system/FileNames.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>
#include <qmath.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;

namespace {

// After a helper could not be started, requests fail at once for this long rather than each
// paying for another start that is likely to fail the same way.
constexpr std::chrono::seconds kStartRetry(10);
// How long work asked for ahead, and still wanted, may keep its helper from a request that
// somebody waits for: about what starting a helper afresh costs, and far more than a
// thumbnail or a pane-sized picture takes.
constexpr std::chrono::milliseconds kAheadPatience(100);

const QString kHelperFailed = QStringLiteral("The decoder failed on this file");
const QString kNoAnswer = QStringLiteral("The file did not answer in time");
// How often the threads of a busy helper that the kernel does not bound are counted: each
// count reads one file of /proc.
constexpr std::chrono::milliseconds kBusyTaskPoll(25);
// A file's identity looked at again is taken for that long; older, it is looked at afresh.
constexpr std::chrono::milliseconds kRestatFresh(50);
constexpr std::chrono::milliseconds kRedrawRestatFresh(1000);
// About what starting a helper costs before it answers: linking, plugins and its sandbox.
constexpr std::chrono::milliseconds kHelperStartCost(25);
constexpr std::chrono::milliseconds kGrowHorizon(4 * kHelperStartCost);
constexpr std::chrono::milliseconds kQueuedTooLong(10 * kHelperStartCost);
// Requests go to the helpers in the order they were made; one whose file has taken this long
// to open lets those behind it go first.
constexpr std::chrono::milliseconds kOpenOvertaken(100);

struct TOpened
{
    TFileHandle file;
    TFileIdentity identity;
    QString error;
    TFileHandle entry; // the desktop's cache entry of a thumbnail's picture, when there is one
    Clock::time_point seenAt; // just before the open
    TContent content = TContent::Other;
};

std::optional<TFileIdentity> IdentityNow(const QString& path)
{
    TFileIdentity identity;
    if (!IdentityOf(path, &identity))
        return std::nullopt;
    return identity;
}

// The name rides on the request only for its extension and FreeImage's guess by name: the
// file's name without its folder, which tells the helper nothing of where the user keeps it.
bool FillName(TRequest& request, const QString& path)
{
    const QByteArray bytes = BytesFromName(QFileInfo(path).fileName());
    if (bytes.isEmpty() || std::size_t(bytes.size()) >= kMaxPath)
        return false;
    std::memcpy(request.path, bytes.constData(), std::size_t(bytes.size()));
    request.pathLength = std::uint32_t(bytes.size());
    return true;
}

} // namespace

TDecoderPool::TDecoderPool(QString helperPath, std::chrono::milliseconds timeout, int helpers)
    : FHelperPath(std::move(helperPath)), FTimeout(timeout),
      FMemoryBudget(DecodeMemoryBudgetFromEnvironment())
{
    for (int i = 0; i < std::max(1, helpers); ++i) {
        FSlots.push_back(std::make_unique<TDecoderSlot>(FHelperPath));
    }
}

TDecoderPool::~TDecoderPool()
{
    Shutdown();
}

void TDecoderPool::Shutdown()
{
    FShutDown = true;
    // No open still on its way may come back to this pool.
    FailWaiting(kHelperFailed);
    for (const TDecodeJobPtr& job : FAhead)
        TIoThreads::Shared().Drop(job->restat);
    FOpensAhead.clear();
    FOpenTimer.reset();
    FTimer.reset();
    FIdleTimer.reset();
    FTaskTimer.reset();
    FGrowTimer.reset();
    // All at once: reaped one by one, a busy machine makes each wait for the one before, and
    // helpers that a dead share holds in the kernel would cost their bound each.
    for (auto& slot : FSlots)
        slot->channel->Kill();
    const auto reapBy = Clock::now() + std::chrono::seconds(2);
    for (auto& slot : FSlots) {
        slot->notifier.reset();
        slot->channel->Stop(reapBy);
        slot->state = TDecoderSlot::TState::Stopped;
        slot->job.reset();
        slot->next.reset();
        slot->ReleaseWorkingMemory();
    }
    FQueue.clear();
    FAhead.clear();
    FKept.reset();
}

int TDecoderPool::Running() const
{
    return int(std::count_if(FSlots.begin(), FSlots.end(), [](const auto& s) {
        return s->state != TDecoderSlot::TState::Stopped;
    }));
}

bool TDecoderPool::MayStart() const
{
    return !FShutDown && (!FStartHasFailed || Clock::now() - FStartFailedAt >= kStartRetry);
}

long long TDecoderPool::HelperPid() const
{
    if (FLastSlot)
        return FLastSlot->channel->Pid();
    for (const auto& slot : FSlots) {
        if (slot->channel->IsRunning())
            return slot->channel->Pid();
    }
    return 0;
}

bool TDecoderPool::StartOne(QString* error)
{
    for (const auto& slot : FSlots) {
        if (slot->state != TDecoderSlot::TState::Stopped)
            return true;
    }
    TDecoderSlot& slot = *FSlots.front();
    ++FStartCount;
    QString why;
    if (!slot.Start(&why)) {
        FStartError = why;
        FStartHasFailed = true;
        FStartFailedAt = Clock::now();
        if (error)
            *error = why;
        return false;
    }
    FStartHasFailed = false;
    MarkIdle(slot);
    Watch(slot);
    return true;
}

void TDecoderPool::DropOpening(TDecodeJob& job)
{
    if (!job.opening)
        return;
    // One not yet handed over is simply never handed over.
    const auto due = std::find(FOpensAhead.begin(), FOpensAhead.end(), job.opening);
    if (due != FOpensAhead.end())
        FOpensAhead.erase(due);
    else
        TIoThreads::Shared().Drop(job.opening);
    job.opening.reset();
}

void TDecoderPool::OpenAheadNow()
{
    if (FOpensAhead.empty())
        return;
    TIoThreads::Shared().Submit(std::exchange(FOpensAhead, {}));
}

void TDecoderPool::FailAtOnce(TDecodeJob& job, const QString& error)
{
    DropOpening(job);
    job.file.Reset();
    job.picture.Reset();
    job.answered = false;
    job.error = error;
    job.state = TDecodeJob::TState::Done;
}

TDecodeJobPtr TDecoderPool::Submit(TKind kind, const QString& path, QSize fit, int flags,
                                   bool ahead, const TThumbnailDrawing& thumbnail)
{
    auto job = std::make_shared<TDecodeJob>();
    job->kind = kind;
    job->path = path;
    job->fit = fit;
    job->thumbnail = thumbnail;
    job->flags = flags;
    job->ahead = ahead;
    job->awaitedSince = Clock::now();
    // A file whose open ran out of time costs its limit once, however often it is asked for,
    // until its file system answers again.
    if (Unanswered(path)) {
        FailAtOnce(*job, kNoAnswer);
        return job;
    }
    // Opened on an I/O thread: a file system that stalls holds up this job, not the window.
    // Meanwhile the job keeps its place in the queue, and helpers may start for it.
    // The desktop's cache entry, when there is one, is cheaper than any decode; the pane's
    // pictures never come from it. It is looked for on the same thread as the file.
    const int cacheEdge = kind == TKind::Platform && thumbnail.edge > 0 && thumbnail.ratio > 0
                              ? qCeil(thumbnail.edge * thumbnail.ratio)
                              : 0;
    const auto opening = std::make_shared<TIoFunction<TOpened>>([path, cacheEdge] {
        TOpened opened;
        opened.seenAt = Clock::now();
        opened.file = OpenPictureFile(path, &opened.identity, &opened.error);
        // What the file is, from the page the helper reads first anyway: it bounds what its
        // decode may ask for, and a JPEG, decoded scaled down, takes the desktop's cache entry
        // only where that is cheaper.
        bool jpeg = false;
        if (opened.file.Get() >= 0) {
            unsigned char head[kContentHeadBytes];
            const std::size_t read = ReadFileHead(opened.file.Get(), head, sizeof head);
            opened.content = ContentOf(head, read);
            jpeg = read >= 2 && head[0] == 0xff && head[1] == 0xd8;
        }
        if (cacheEdge > 0 && opened.file.Get() >= 0)
            opened.entry = OpenThumbnailCacheEntry(path, cacheEdge, opened.identity.size, jpeg);
        return opened;
    });
    opening->SetPath(BytesFromName(path));
    job->opening = opening;
    job->openingSince = Clock::now();
    opening->OnAnswer = [this, weak = std::weak_ptr<TDecodeJob>(job)] {
        if (const TDecodeJobPtr job = weak.lock())
            OnOpened(job);
    };
    if (ahead) {
        FQueue.push_back(job);
        FAhead.push_back(job);
        // Those asked in the same run of the caller go together, when it next turns to the
        // loop or to the pool.
        FOpensAhead.push_back(opening);
        if (!FOpenTimer) {
            FOpenTimer = std::make_unique<QTimer>();
            FOpenTimer->setSingleShot(true);
            QObject::connect(FOpenTimer.get(), &QTimer::timeout, this, [this] { OpenAheadNow(); });
        }
        if (!FOpenTimer->isActive())
            FOpenTimer->start(0);
        return job;
    }
    TIoThreads::Shared().Submit(opening, true);
    OpenAheadNow();
    QueueBeforeAhead(job);
    Dispatch();
    return job;
}

void TDecoderPool::OnOpened(const TDecodeJobPtr& job)
{
    const auto opened = std::static_pointer_cast<TIoFunction<TOpened>>(job->opening);
    job->opening.reset();
    if (!opened || job->state != TDecodeJob::TState::Queued)
        return;
    TOpened& result = opened->Result();
    job->file = std::move(result.file);
    job->identity = result.identity;
    job->identityAt = result.seenAt;
    job->content = result.content;
    TFileHandle entry = std::move(result.entry);
    if (job.get() == FAwaited && !FAwaitingSince)
        FAwaitingSince = Clock::now();
    QString error;
    if (opened->Unanswered())
        error = kNoAnswer;
    else if (job->file.Get() < 0)
        error = result.error;
    else if (FBadFiles.count(job->identity))
        error = kHelperFailed;
    else if (Running() == 0 && !MayStart())
        error = FStartError;
    if (!error.isNull()) {
        // As though it had never been asked for ahead: whoever wants it asks again.
        const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
        if (queued != FQueue.end())
            FQueue.erase(queued);
        std::erase(FAhead, job);
        FailAtOnce(*job, error);
        return;
    }
    if (entry.Get() >= 0) {
        job->picture = std::move(job->file);
        job->file = std::move(entry);
        job->stage = TThumbSource::Cache;
    }
    Dispatch();
}

std::vector<TDecodeJobPtr>::iterator TDecoderPool::FindAheadJob(TKind kind, const QString& path,
                                                                QSize fit, int flags,
                                                                const TThumbnailDrawing& thumbnail)
{
    return std::find_if(FAhead.begin(), FAhead.end(), [&](const TDecodeJobPtr& j) {
        return j->kind == kind && j->path == path && j->fit == fit && j->flags == flags &&
               j->thumbnail == thumbnail;
    });
}

TDecodeJobPtr TDecoderPool::TakeAhead(TKind kind, const QString& path, QSize fit, int flags,
                                      const TThumbnailDrawing& thumbnail)
{
    const auto it = FindAheadJob(kind, path, fit, flags, thumbnail);
    if (it == FAhead.end())
        return TakeKept(kind, path, fit, flags, thumbnail);
    TDecodeJobPtr job = *it;
    // Its open may not have been handed over yet.
    OpenAheadNow();
    // A file replaced or rewritten since it was asked for is asked for again; one still being
    // opened is opened now. The check may wait for the file system, and the job stays asked
    // for ahead meanwhile: a helper that dies under it queues it again rather than failing it,
    // and a walk dropped meanwhile takes it away.
    const bool same = job->opening || SameFileAsAsked(*job);
    const auto still = std::find(FAhead.begin(), FAhead.end(), job);
    if (still == FAhead.end())
        return {};
    FAhead.erase(still);
    const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
    if (!same || (job->state == TDecodeJob::TState::Done && !job->answered)) {
        if (queued != FQueue.end())
            FQueue.erase(queued);
        return {};
    }
    if (queued != FQueue.end())
        FQueue.erase(queued);
    job->ahead = false;
    job->awaitedSince = Clock::now();
    TIoThreads::Shared().Awaited(job->opening);
    if (job->state == TDecodeJob::TState::Queued) {
        QueueBeforeAhead(job);
        Dispatch();
    }
    return job;
}

void TDecoderPool::KeepShown(const TDecodeJob& done)
{
    FKept.reset();
    if (done.kind != TKind::Platform || done.thumbnail.edge > 0 || !done.answered ||
        done.status != TStatus::Image || done.image.isNull())
        return;
    auto kept = std::make_shared<TDecodeJob>();
    kept->kind = done.kind;
    kept->path = done.path;
    kept->fit = done.fit;
    kept->flags = done.flags;
    kept->identity = done.identity;
    kept->identityAt = done.identityAt;
    kept->state = TDecodeJob::TState::Done;
    kept->answered = true;
    kept->status = done.status;
    kept->fullSize = done.fullSize;
    kept->image = done.image;
    kept->source = done.source;
    FKept = std::move(kept);
}

TDecodeJobPtr TDecoderPool::TakeKept(TKind kind, const QString& path, QSize fit, int flags,
                                     const TThumbnailDrawing& thumbnail)
{
    if (!FKept || FKept->kind != kind || FKept->path != path || FKept->fit != fit ||
        FKept->flags != flags || !(FKept->thumbnail == thumbnail))
        return {};
    // Taken once: the display that takes it keeps its own answer again.
    TDecodeJobPtr job = std::exchange(FKept, nullptr);
    // A file rewritten since is another picture; the check may wait for the file system.
    if (!SameFileAsAsked(*job))
        return {};
    job->awaitedSince = Clock::now();
    return job;
}

void TDecoderPool::Restat(TDecodeJob& job)
{
    if (job.opening || job.restat)
        return;
    const QString path = job.path;
    job.restat = std::make_shared<TIoFunction<std::optional<TFileIdentity>>>(
        [path] { return IdentityNow(path); });
    job.restat->SetPath(BytesFromName(path));
    job.restat->OnAnswer = [at = job.restatAnsweredAt] { *at = Clock::now(); };
    TIoThreads::Shared().Submit(job.restat, true);
    job.restatAt = Clock::now();
}

std::optional<bool> TDecoderPool::KnownSame(TDecodeJob& job)
{
    const auto now = Clock::now();
    // A walk's thumbnail opened a moment ago is of the file as its descriptor told, as it is
    // for one looked at again a moment ago; a picture for the pane is always looked at again.
    if (job.thumbnail.edge > 0 && now - job.identityAt <= kRestatFresh)
        return true;
    if (job.restat && job.restat->Answered() && now - *job.restatAnsweredAt <= kRestatFresh)
        return job.restat->Result() && *job.restat->Result() == job.identity;
    return std::nullopt;
}

bool TDecoderPool::SameFileAsAsked(TDecodeJob& job)
{
    if (const std::optional<bool> known = KnownSame(job)) {
        TIoThreads::Shared().Drop(job.restat);
        job.restat.reset();
        return *known;
    }
    if (job.restat && (job.restat->Answered() || Clock::now() - job.restatAt > kRestatFresh)) {
        TIoThreads::Shared().Drop(job.restat);
        job.restat.reset();
    }
    Restat(job);
    if (!job.restat)
        return true;
    const auto restat = std::exchange(job.restat, nullptr);
    // A walk told to stop does not wait for it: it takes what came.
    if (!TIoThreads::Shared().Await(restat)) {
        TIoThreads::Shared().Drop(restat);
        return true;
    }
    return restat->Result() && *restat->Result() == job.identity;
}

TDecoderClient::TReadiness TDecoderPool::Readiness(TKind kind, const QString& path, QSize fit,
                                                   int flags, const TThumbnailDrawing& thumbnail)
{
    using TReadiness = TDecoderClient::TReadiness;
    const auto it = FindAheadJob(kind, path, fit, flags, thumbnail);
    if (it == FAhead.end())
        return TReadiness::None;
    const TDecodeJobPtr job = *it;
    if (job->state != TDecodeJob::TState::Done)
        return TReadiness::Waiting;
    // Taken, a failed answer is failed whatever became of the file.
    if (!job->answered)
        return TReadiness::Failed;
    // A redraw looks again only on its own ticks, which a busy machine spaces wider than a
    // check stays fresh: a check it has seen answered a moment ago counts for the take that
    // follows at once, or the redraw would ask again on every tick and never draw.
    if (job->restat && job->restat->Answered() &&
        Clock::now() - *job->restatAnsweredAt <= kRedrawRestatFresh)
        *job->restatAnsweredAt = Clock::now();
    const std::optional<bool> same = KnownSame(*job);
    if (!same) {
        if (job->restat && job->restat->Answered()) {
            TIoThreads::Shared().Drop(job->restat);
            job->restat.reset();
        }
        Restat(*job);
        return TReadiness::Waiting;
    }
    if (!*same) {
        // Asked again, as it is now.
        const TAheadGroup group = job->group;
        FAhead.erase(it);
        Submit(kind, path, fit, flags, true, thumbnail)->group = group;
        return TReadiness::Waiting;
    }
    return job->status == TStatus::Image ? TReadiness::Image : TReadiness::Failed;
}

void TDecoderPool::Forget(TKind kind, const QString& path, QSize fit, int flags,
                          const TThumbnailDrawing& thumbnail)
{
    const auto it = FindAheadJob(kind, path, fit, flags, thumbnail);
    if (it == FAhead.end())
        return;
    const TDecodeJobPtr job = *it;
    FAhead.erase(it);
    TIoThreads::Shared().Drop(job->restat);
    if (job->state == TDecodeJob::TState::Queued) {
        const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
        if (queued != FQueue.end())
            FQueue.erase(queued);
        FailAtOnce(*job, QStringLiteral("Not needed any more"));
    }
}

bool TDecoderPool::Unanswered(const QString& path)
{
    const auto it = FUnansweredOpens.find(path);
    if (it == FUnansweredOpens.end())
        return false;
    if (!it->second->Returned())
        return true;
    FUnansweredOpens.erase(it);
    return false;
}

// Not the file's fault: its file system did not answer. It is not remembered as bad, so a
// share that wakes up serves it the next time it is asked for.
void TDecoderPool::OpenTimedOut(const TDecodeJobPtr& job)
{
    FUnansweredOpens[job->path] = job->opening;
    const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
    if (queued != FQueue.end())
        FQueue.erase(queued);
    FailAtOnce(*job, kNoAnswer);
}

void TDecoderPool::DropAhead(std::optional<TAheadGroup> group)
{
    if (!group)
        FKept.reset();
    std::erase_if(FAhead, [&](const TDecodeJobPtr& job) {
        if (group && job->group != *group)
            return false;
        TIoThreads::Shared().Drop(job->restat);
        if (job->state == TDecodeJob::TState::Queued) {
            FQueue.erase(std::find(FQueue.begin(), FQueue.end(), job));
            FailAtOnce(*job, QStringLiteral("Not needed any more"));
        }
        // A running one finishes in its helper; nobody looks at its answer.
        return true;
    });
}

void TDecoderPool::Await(const TDecodeJobPtr& job)
{
    if (job->state == TDecodeJob::TState::Done)
        return;
    // An answer already in the socket is taken without a turn of the loop.
    Pump();
    if (job->state == TDecodeJob::TState::Done)
        return;
    if (TApplication::WaitBroken()) {
        Abandon(job);
        return;
    }
    // From here on the socket notifiers take the answers and the timer the deadlines, so a
    // turn that woke for something else (a paint, a timer of Qt's) costs no system call here.
    TApplication::TWaitScope wait;
    // Time the window waits for a helper to take its request counts towards another helper
    // (see Dispatch); a request a helper has in hand is not done sooner by more helpers.
    const bool outer = !FAwaited;
    if (outer) {
        FAwaited = job.get();
        // A file still being opened is not opened sooner by another helper either.
        if (job->state == TDecodeJob::TState::Queued && !job->opening)
            FAwaitingSince = Clock::now();
    }
    const auto waited = qScopeGuard([&] {
        if (!outer)
            return;
        if (FAwaitingSince)
            FWaited += Clock::now() - *FAwaitingSince;
        FAwaitingSince.reset();
        FAwaited = nullptr;
    });
    Dispatch();
    while (job->state != TDecodeJob::TState::Done && !FShutDown && !TApplication::WaitBroken()) {
        TApplication::WaitTurn();
        // A request sent to no helper that still runs would never be answered: rather a
        // failed read than a window that waits for ever.
        if (job->state == TDecodeJob::TState::Running &&
            std::none_of(FSlots.begin(), FSlots.end(),
                         [&](const auto& s) { return s->job == job || s->next == job; }))
            break;
    }
    if (job->state != TDecodeJob::TState::Done && TApplication::WaitBroken())
        Abandon(job);
    else if (job->state != TDecodeJob::TState::Done)
        FailAtOnce(*job, kHelperFailed);
}

// A request nobody waits for any more: not yet sent, it never is; on a helper, the helper is
// stopped and started afresh when needed, and the file is not blamed for it.
void TDecoderPool::Abandon(const TDecodeJobPtr& job)
{
    job->abandoned = true;
    const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
    if (queued != FQueue.end())
        FQueue.erase(queued);
    for (auto& slot : FSlots) {
        if (slot->job == job)
            StopSlot(*slot);
    }
    FailAtOnce(*job, QStringLiteral("Stopped"));
    Dispatch();
}

void TDecoderPool::Pump()
{
    OpenAheadNow();
    TIoThreads::Shared().Collect();
    for (auto& slot : FSlots) {
        if (slot->state != TDecoderSlot::TState::Stopped && slot->channel->HasInput())
            OnReadable(*slot);
    }
    CheckDeadlines();
    Dispatch();
}

void TDecoderPool::Watch(TDecoderSlot& slot)
{
    // The notifier is the slot's, so the call goes with the slot's helper.
    TDecoderSlot* target = &slot;
    slot.Watch(this, [this, target] {
        OnReadable(*target);
        Dispatch();
    });
}

void TDecoderPool::StopSlot(TDecoderSlot& slot)
{
    // The request behind the one the helper was on never started: it is no file's fault.
    if (const TDecodeJobPtr next = slot.Stop())
        Requeue(next);
}

void TDecoderPool::Requeue(const TDecodeJobPtr& job)
{
    if (job->ahead && std::find(FAhead.begin(), FAhead.end(), job) == FAhead.end()) {
        FailAtOnce(*job, QStringLiteral("Not needed any more"));
        return;
    }
    // It may have been begun by a helper that was stopped before its answer was read.
    if (::lseek(job->file.Get(), 0, SEEK_SET) != 0) {
        FailAtOnce(*job, kHelperFailed);
        return;
    }
    job->sent = false;
    job->state = TDecodeJob::TState::Queued;
    QueueBeforeAhead(job);
}

// Before every request made ahead, after every other one that is waiting.
void TDecoderPool::QueueBeforeAhead(const TDecodeJobPtr& job)
{
    const auto firstAhead =
        std::find_if(FQueue.begin(), FQueue.end(), [](const TDecodeJobPtr& j) { return j->ahead; });
    FQueue.insert(firstAhead, job);
}

void TDecoderPool::OnReadable(TDecoderSlot& slot)
{
    switch (slot.state) {
    case TDecoderSlot::TState::Starting:
        OnGreeting(slot);
        break;
    case TDecoderSlot::TState::Busy:
        OnAnswer(slot);
        break;
    case TDecoderSlot::TState::Idle:
        // Nobody asked: an answer out of turn, or a helper that ended on its own.
        StopSlot(slot);
        break;
    case TDecoderSlot::TState::Stopped:
        break;
    }
}

void TDecoderPool::OnGreeting(TDecoderSlot& slot)
{
    QString why;
    switch (slot.channel->TakeGreeting(&why)) {
    case TDecoderChannel::TResult::Pending:
        return;
    case TDecoderChannel::TResult::Answered:
        FStartHasFailed = false;
        MarkIdle(slot);
        return;
    case TDecoderChannel::TResult::Fault:
        StartFailed(slot, why);
        return;
    }
}

void TDecoderPool::StartFailed(TDecoderSlot& slot, const QString& why)
{
    StopSlot(slot);
    FStartError = why;
    FStartHasFailed = true;
    FStartFailedAt = Clock::now();
    if (Running() > 0)
        return;
    // No helper to be had: what waits fails now, with the reason.
    FailWaiting(why);
}

void TDecoderPool::FailWaiting(const QString& why)
{
    std::deque<TDecodeJobPtr> waiting;
    waiting.swap(FQueue);
    for (const TDecodeJobPtr& job : waiting)
        FailAtOnce(*job, why);
}

void TDecoderPool::OnAnswer(TDecoderSlot& slot)
{
    TAnswer answer;
    TFileHandle memoryFile;
    std::shared_ptr<TSharedPixels> inlined;
    const TDecoderChannel::TResult result = slot.channel->Receive(&answer, &memoryFile, &inlined);
    if (result == TDecoderChannel::TResult::Pending)
        return;
    const TDecodeJobPtr job = slot.job;
    const bool noPixels = memoryFile.Get() < 0 && !inlined;
    if (result == TDecoderChannel::TResult::Fault || answer.id != job->id ||
        answer.kind != job->kind ||
        !AnswerWithinRequest(answer, job->fit, job->thumbnail, job->stage)) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    // Asks and a request handed back carry no pixels; only what was asked back comes back.
    const bool interim = answer.status == TStatus::Memory ||
                         answer.status == TStatus::WorkingMemory ||
                         answer.status == TStatus::Deferred;
    if (interim && (!noPixels || (answer.status == TStatus::Deferred && !slot.workingDeferred))) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    if (answer.status == TStatus::Memory) {
        OnMemoryAsked(slot, answer);
        return;
    }
    if (answer.status == TStatus::WorkingMemory) {
        OnWorkingMemoryAsked(slot, answer);
        return;
    }
    if (answer.status == TStatus::Deferred) {
        slot.job.reset();
        Requeue(job);
        AfterAnswer(slot);
        return;
    }
    // Pixels in a memory file only in one the program made for this answer; and nothing kept
    // of earlier answers: the helper may still hold the file riding on this one, and the
    // file of a request sent behind it. Reading the helper's descriptors costs more than a
    // small thumbnail's whole answer, so an inline answer is not counted: a helper gets no
    // memory file without asking, every ask is counted, and so is every idle helper.
    if (memoryFile.Get() >= 0 && (!IsSentAnswerFile(memoryFile.Get(), job->memoryFiles) ||
                                  !slot.HoldsAtMost(1, slot.next ? 1 : 0))) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    if (!TakeAnswer(*job, answer, std::move(memoryFile), std::move(inlined))) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    const bool again = job->kind == TKind::Platform && NextThumbnailStage(*job, answer);
    if (again) {
        job->sent = false;
        job->state = TDecodeJob::TState::Queued;
        if (job->ahead && std::find(FAhead.begin(), FAhead.end(), job) == FAhead.end())
            FailAtOnce(*job, QStringLiteral("Not needed any more"));
        else
            FQueue.push_front(job);
    } else {
        job->answered = true;
        job->file.Reset();
        job->picture.Reset();
        job->state = TDecodeJob::TState::Done;
        // A walk takes its thumbnails soon after they come: the file is looked at again now,
        // so that taking one waits for nothing; opened a moment ago, it need not be yet.
        if (job->ahead && job->thumbnail.edge > 0 &&
            Clock::now() - job->identityAt > kRestatFresh / 2)
            Restat(*job);
    }
    // What a thumbnail (stage by stage) or a picture costs a helper tells how many helpers the
    // work waiting for them needs; a fresh helper's first answer also pays for its cold start.
    if (slot.served > 0) {
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - slot.started).count();
        double& average = job->thumbnail.edge > 0 ? FThumbnailMs : FPictureMs;
        average = average * 0.875 + ms * 0.125;
    }
    slot.job.reset();
    AfterAnswer(slot);
}

// The helper has answered its job and goes on to the one sent behind it, or is free.
void TDecoderPool::AfterAnswer(TDecoderSlot& slot)
{
    slot.ReleaseWorkingMemory();
    ++slot.served;
    if (slot.OverTaskLimit()) {
        StopSlot(slot);
        slot.served = 0;
    } else if (slot.next) {
        // The helper went on to it as it answered; its limit counts from now.
        slot.job = std::exchange(slot.next, nullptr);
        HelperTook(*slot.job);
        slot.started = Clock::now();
        slot.deadline = slot.started + FTimeout;
    } else if (slot.served >= FRecycleAfter) {
        Recycle(slot);
    } else {
        MarkIdle(slot);
    }
}

void TDecoderPool::ToPicture(TDecodeJob& job, TThumbSource stage)
{
    if (job.picture.Get() >= 0)
        job.file = std::move(job.picture);
    job.stage = stage;
    job.retries = 0;
    job.status = TStatus::Error;
    job.error.clear();
}

bool TDecoderPool::NextThumbnailStage(TDecodeJob& job, const TAnswer& answer)
{
    const TThumbnailDrawing& d = job.thumbnail;
    if (job.stage == TThumbSource::Cache) {
        const QImage entry = std::exchange(job.image, QImage());
        const QSize given = job.fullSize;
        job.fullSize = QSize();
        // Only an entry made of the file that was opened, as its descriptor told. Whether the
        // name still names that file is asked on an I/O thread when the thumbnail is taken
        // (SameFileAsAsked): the window's thread never asks the file system itself.
        const bool current =
            answer.status == TStatus::Image && answer.source == TThumbSource::Cache &&
            ThumbnailCacheEntryIsCurrent(
                QByteArray(answer.thumbUri, qsizetype(strnlen(answer.thumbUri, kMaxThumbUri))),
                QByteArray(answer.thumbMTime,
                           qsizetype(strnlen(answer.thumbMTime, kMaxThumbMTime))),
                job.path, job.identity);
        if (!current) {
            ToPicture(job, TThumbSource::Decoded);
            return true;
        }
        const QSize size = ThumbnailCachePictureSize(given, entry.size(), d);
        if (!size.isValid()) {
            // The picture's own header then tells its size.
            job.cached = entry;
            ToPicture(job, TThumbSource::Header);
            return true;
        }
        job.fullSize = size;
        job.image = entry;
        job.source = TThumbSource::Cache;
        job.status = TStatus::Image;
        return false;
    }
    if (job.stage == TThumbSource::Header) {
        const QSize size = ThumbnailCachePictureSize(job.fullSize, job.cached.size(), d);
        if (!size.isValid()) {
            job.cached = QImage();
            job.fullSize = QSize();
            ToPicture(job, TThumbSource::Decoded);
            return true;
        }
        job.fullSize = size;
        job.image = std::exchange(job.cached, QImage());
        job.source = TThumbSource::Cache;
        job.status = TStatus::Image;
        job.error.clear();
        return false;
    }
    job.source = answer.status == TStatus::Image && answer.source == TThumbSource::Preview
                     ? TThumbSource::Preview
                     : TThumbSource::Decoded;
    return false;
}

// A helper that a file took over keeps what it learnt and every later file it is given: it
// serves a bounded number of them, and a fresh one starts at once in its place, so that no
// request waits for the start.
void TDecoderPool::Recycle(TDecoderSlot& slot)
{
    StopSlot(slot);
    if (!MayStart())
        return;
    ++FStartCount;
    QString why;
    if (!slot.Launch(&why)) {
        StartFailed(slot, why);
        return;
    }
    slot.served = 0;
    Watch(slot);
    ArmTimer();
}

void TDecoderPool::MarkIdle(TDecoderSlot& slot)
{
    slot.MarkIdle();
    if (!FIdleTimer) {
        FIdleTimer = std::make_unique<QTimer>();
        FIdleTimer->setInterval(500);
        QObject::connect(FIdleTimer.get(), &QTimer::timeout, this, [this] { WatchIdle(); });
    }
    if (!FIdleTimer->isActive() && !FShutDown)
        FIdleTimer->start();
}

// An idle helper that uses the processor all the same is killed; one idle for a while ends.
// The last one running is replaced by a fresh one instead, so that the next picture finds a
// helper started.
void TDecoderPool::WatchIdle()
{
    const auto now = Clock::now();
    bool anyWatched = false;
    for (auto& slot : FSlots) {
        switch (slot->IdleVerdict(now, FIdleEnd)) {
        case TDecoderSlot::TIdle::Unwatched:
            break;
        case TDecoderSlot::TIdle::Kill:
            StopSlot(*slot);
            slot->served = 0;
            break;
        case TDecoderSlot::TIdle::End:
            if (Running() == 1) {
                Recycle(*slot);
            } else {
                StopSlot(*slot);
                slot->served = 0;
            }
            break;
        case TDecoderSlot::TIdle::Watched:
            anyWatched = true;
            break;
        }
    }
    if (!anyWatched)
        FIdleTimer->stop();
}

void TDecoderPool::WatchBusyTasks()
{
    if (FShutDown)
        return;
    if (!FTaskTimer) {
        FTaskTimer = std::make_unique<QTimer>();
        FTaskTimer->setInterval(kBusyTaskPoll);
        QObject::connect(FTaskTimer.get(), &QTimer::timeout, this, [this] {
            bool anyWatched = false;
            for (auto& slot : FSlots) {
                if (slot->state != TDecoderSlot::TState::Busy || slot->channel->TasksBounded())
                    continue;
                if (slot->OverTaskLimit())
                    Fault(*slot, TBlame::File);
                else
                    anyWatched = true;
            }
            if (!anyWatched)
                FTaskTimer->stop();
            Dispatch();
        });
    }
    if (!FTaskTimer->isActive())
        FTaskTimer->start();
}

// The helper asks for the memory file of the picture it describes: made of exactly that
// picture's size, once the picture is known to be no larger than the request asked for. A
// decode asks at most twice (a picture decoded in place after all needs a copy), and holds
// at most one at a time.
void TDecoderPool::OnMemoryAsked(TDecoderSlot& slot, const TAnswer& asked)
{
    const TDecodeJobPtr job = slot.job;
    TAnswer picture = asked;
    picture.status = TStatus::Image;
    const std::size_t size = AnswerBytes(picture);
    // A memory file only to a helper that holds none: one it was sent before for the same
    // picture and could not use is closed first. It has its request's file in hand, and
    // maybe the one sent behind it.
    if (size == 0 || job->memoryFiles.size() >= 2 ||
        !AnswerWithinRequest(picture, job->fit, job->thumbnail, job->stage) ||
        !slot.HoldsAtMost(0, slot.next ? 2 : 1)) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    TFileIdentity identity;
    if (!slot.channel->SendMemoryFile(job->id, size, &identity)) {
        Fault(slot, TBlame::Helper);
        return;
    }
    job->memoryFiles.push_back(identity);
}

// The helper asks for the working memory of its job's decode, once, and waits for the grant
// meanwhile; an ask of nothing, or of more than an honest decode of the request could take,
// is a fault like any garbled answer: a helper that lied could otherwise hold the whole
// budget and keep every other large decode waiting.
void TDecoderPool::OnWorkingMemoryAsked(TDecoderSlot& slot, const TAnswer& asked)
{
    const TDecodeJob& job = *slot.job;
    // A cache entry is a PNG, whatever its picture is.
    const TContent content = job.stage == TThumbSource::Cache ? TContent::Other : job.content;
    if (slot.workingAsked > 0 || asked.workingBytes == 0 ||
        asked.workingBytes > MaxWorkingBytes(job.kind, job.fit.width(), job.fit.height(),
                                             std::uint64_t(std::max(0LL, job.identity.size)),
                                             content)) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    ++FWorkingMemoryAsks;
    slot.workingAsked = asked.workingBytes;
    slot.workingAskedAt = Clock::now();
    slot.workingGranted = false;
    // A job handed back before was sent once its memory fitted, and kept it since.
    if (std::exchange(slot.workingReserved, 0) == asked.workingBytes) {
        if (!slot.channel->SendGrant(slot.job->id, slot.workingAsked)) {
            Fault(slot, TBlame::Helper);
            return;
        }
        slot.workingGranted = true;
        FPeakWorkingMemory = std::max(FPeakWorkingMemory, WorkingMemoryHeld());
        return;
    }
    GrantWorkingMemory();
}

std::uint64_t TDecoderPool::WorkingMemoryHeld() const
{
    std::uint64_t held = 0;
    for (const auto& slot : FSlots)
        held += slot->WorkingHeld();
    return held;
}

bool TDecoderPool::MemoryAllows(const TDecodeJob& job, std::uint64_t held,
                                Clock::time_point now) const
{
    if (job.workingBytes == 0 || held == 0 ||
        (held <= FMemoryBudget && job.workingBytes <= FMemoryBudget - held))
        return true;
    return now >= job.workingSince + (job.ahead ? kWorkingMemoryPatience : kAwaitedMemoryPatience);
}

void TDecoderPool::GrantWorkingMemory()
{
    std::uint64_t held = 0;
    std::vector<TMemoryAsk> asks;
    for (std::size_t i = 0; i < FSlots.size(); ++i) {
        const TDecoderSlot& slot = *FSlots[i];
        held += slot.WorkingHeld();
        if (slot.WaitsForMemory() && slot.job)
            asks.push_back(
                {i, slot.workingAsked, !slot.job->ahead,
                 slot.job->workingBytes > 0 ? slot.job->workingSince : slot.workingAskedAt});
    }
    FMemoryDue.reset();
    if (asks.empty())
        return;
    const auto now = Clock::now();
    const TMemoryGrants grants = GrantsDue(held, FMemoryBudget, std::move(asks), now);
    FMemoryDue = grants.next;
    for (const std::size_t i : grants.granted) {
        TDecoderSlot& slot = *FSlots[i];
        if (!slot.channel->SendGrant(slot.job->id, slot.workingAsked)) {
            Fault(slot, TBlame::Helper);
            continue;
        }
        slot.workingGranted = true;
        // The limit is the decode's: the wait for memory did not count.
        slot.deadline += now - slot.workingAskedAt;
        held += slot.workingAsked;
        FPeakWorkingMemory = std::max(FPeakWorkingMemory, held);
    }
    // A thumbnail asked for ahead that has to wait for memory does not keep its helper from
    // pictures that are ready to decode: it is asked back, and sent again once it fits.
    for (std::size_t i = 0; i < FSlots.size(); ++i) {
        TDecoderSlot& slot = *FSlots[i];
        if (!slot.WaitsForMemory() || !slot.job || !slot.job->ahead ||
            slot.job->kind != TKind::Platform)
            continue;
        if (!slot.next && NextReady() == FQueue.end())
            break;
        if (!slot.channel->SendGrant(slot.job->id, 0)) {
            Fault(slot, TBlame::Helper);
            continue;
        }
        slot.workingDeferred = true;
        if (slot.job->workingBytes == 0)
            slot.job->workingSince = slot.workingAskedAt;
        slot.job->workingBytes = slot.workingAsked;
    }
}

void TDecoderPool::Fault(TDecoderSlot& slot, TBlame blame)
{
    const TDecodeJobPtr job = slot.job;
    StopSlot(slot);
    if (!job)
        return;
    // A cache entry that broke a helper says nothing of the picture: it is decoded instead.
    if (job->stage == TThumbSource::Cache && job->picture.Get() >= 0) {
        job->cached = QImage();
        ToPicture(*job, TThumbSource::Decoded);
        job->sent = false;
        job->state = TDecodeJob::TState::Queued;
        FQueue.push_front(job);
        return;
    }
    if (blame == TBlame::FileRetry && job->sent && job->retries == 0 && job->file.Get() >= 0 &&
        ::lseek(job->file.Get(), 0, SEEK_SET) == 0) {
        ++job->retries;
        job->sent = false;
        job->state = TDecodeJob::TState::Queued;
        FQueue.push_front(job);
        return;
    }
    // A file that hung or broke a helper would do it again: it costs its limit only once.
    if (blame != TBlame::Helper && job->sent && !job->abandoned)
        FBadFiles.insert(job->identity);
    job->fullSize = QSize();
    FailAtOnce(*job, kHelperFailed);
}

void TDecoderPool::CheckDeadlines()
{
    const auto now = Clock::now();
    std::vector<TDecodeJobPtr> late;
    for (const TDecodeJobPtr& job : FQueue) {
        if (job->opening && !job->ahead && now >= job->awaitedSince + FTimeout)
            late.push_back(job);
    }
    for (const TDecodeJobPtr& job : late)
        OpenTimedOut(job);
    for (auto& slot : FSlots) {
        if (slot->state == TDecoderSlot::TState::Starting && now >= slot->deadline)
            StartFailed(*slot, QStringLiteral("The decoder %1 did not start").arg(FHelperPath));
        else if (slot->state == TDecoderSlot::TState::Busy && !slot->WaitsForMemory() &&
                 now >= slot->deadline)
            Fault(*slot, TBlame::File);
    }
}

namespace {
// Whether a request may be sent to a helper that is still decoding another: only a thumbnail
// asked for ahead, behind a thumbnail. Both are quick, and a walk takes its thumbnails in the
// order they were asked for, so the one behind is never wanted before the one in front; a
// request that somebody waits for goes to an idle helper instead.
bool MayFollow(const TDecodeJob& running, const TDecodeJob& next)
{
    return next.ahead && next.thumbnail.edge > 0 && running.thumbnail.edge > 0;
}
} // namespace

// Hands the request to the slot's helper, as its job when the helper is idle or as the next
// one behind its job; false (the job is failed or given back) when it could not be sent.
bool TDecoderPool::SendTo(TDecoderSlot& slot, const TDecodeJobPtr& job)
{
    TRequest request;
    request.kind = job->kind;
    request.id = job->id = FNextId++;
    request.flags = job->flags;
    if (job->fit.isValid() && !job->fit.isEmpty()) {
        request.fitWidth = job->fit.width();
        request.fitHeight = job->fit.height();
    }
    request.thumbnail = job->thumbnail;
    request.source = job->stage;
    job->memoryFiles.clear();
    if (!FillName(request, job->path)) {
        FailAtOnce(*job, QStringLiteral("The file name cannot be passed to the decoder"));
        return false;
    }
    const bool behind = slot.state == TDecoderSlot::TState::Busy;
    if (behind) {
        // Nothing is waited for here: a helper that cannot take it at once keeps its own job,
        // and this one waits for an idle helper.
        if (!slot.channel->Send(request, job->file.Get(), Clock::now())) {
            Requeue(job);
            return false;
        }
    } else {
        slot.started = Clock::now();
        slot.deadline = slot.started + FTimeout;
        if (!slot.channel->Send(request, job->file.Get(), slot.deadline)) {
            // A helper that takes no requests: the helper's fault, not the file's.
            slot.job = job;
            Fault(slot, TBlame::Helper);
            return false;
        }
    }
    job->sent = true;
    job->state = TDecodeJob::TState::Running;
    // Sent behind another, it still waits for its helper.
    if (!behind)
        HelperTook(*job);
    if (behind) {
        slot.next = job;
    } else {
        slot.job = job;
        slot.state = TDecoderSlot::TState::Busy;
        // Handed back once for memory, it is sent only when that fits: it keeps it meanwhile.
        slot.workingReserved = job->workingBytes;
        if (!slot.channel->TasksBounded())
            WatchBusyTasks();
    }
    FLastSlot = &slot;
    ++FRequestsSent;
    return true;
}

void TDecoderPool::HelperTook(const TDecodeJob& job)
{
    if (&job == FAwaited && FAwaitingSince) {
        FWaited += Clock::now() - *FAwaitingSince;
        FAwaitingSince.reset();
    }
}

void TDecoderPool::Dispatch()
{
    if (FShutDown)
        return;
    GrantWorkingMemory();
    for (auto& slot : FSlots) {
        if (FQueue.empty())
            break;
        if (slot->state != TDecoderSlot::TState::Idle)
            continue;
        const auto ready = NextReady();
        if (ready == FQueue.end())
            break;
        // Anything from an idle helper came out of turn: it takes no more requests. Asked
        // only of the helper about to get one, since each asking is a call to the kernel.
        if (slot->channel->HasInput()) {
            StopSlot(*slot);
            continue;
        }
        const TDecodeJobPtr job = *ready;
        FQueue.erase(ready);
        SendTo(*slot, job);
    }
    for (auto& slot : FSlots) {
        const auto ready = NextReady();
        if (ready == FQueue.end())
            break;
        if (slot->state != TDecoderSlot::TState::Busy || slot->next ||
            !MayFollow(*slot->job, **ready) || (*ready)->workingBytes > 0)
            continue;
        const TDecodeJobPtr job = *ready;
        FQueue.erase(ready);
        SendTo(*slot, job);
    }

    MakeRoomForAwaited();

    // Helpers start as work needs them. A request somebody waits for gets one of its own
    // (an idle helper left here takes a request whose file is still being opened); work asked
    // ahead gets one more only while what waits would keep the running helpers busy for
    // longer than starting another costs. A walk of embedded previews or small pictures so
    // runs on a helper or two, a walk of large photos on all of them at once, and a helper
    // that is never needed is never started: each costs its start's processor time and its
    // own resident memory.
    int starting = int(std::count_if(FSlots.begin(), FSlots.end(), [](const auto& s) {
        return s->state == TDecoderSlot::TState::Starting || s->state == TDecoderSlot::TState::Idle;
    }));
    const auto now = Clock::now();
    // Since when the first request whose file is open has waited for a helper: asked ahead or
    // not, one that waits that long finds every helper held, perhaps by files that hang.
    std::optional<Clock::time_point> oldestReady;
    for (const TDecodeJobPtr& job : FQueue) {
        if (!job->opening) {
            oldestReady = job->identityAt;
            break;
        }
    }
    const auto needsAnother = [&] {
        const auto waited =
            FWaited + (FAwaitingSince ? now - *FAwaitingSince : Clock::duration::zero());
        if (FQueue.empty() || FQueue.size() <= std::size_t(starting))
            return false;
        // A helper that waits for memory others hold takes nothing meanwhile.
        const int running =
            Running() - int(std::count_if(FSlots.begin(), FSlots.end(),
                                          [](const auto& s) { return s->WaitsForMemory(); }));
        double queuedMs = 0;
        for (const TDecodeJobPtr& job : FQueue)
            queuedMs += job->thumbnail.edge > 0 ? FThumbnailMs : FPictureMs;
        // The window has waited, for helpers or with work queued for them, about as long as
        // a start costs; or what is queued would keep the running helpers busy for long
        // enough that one more, once up, takes a fair share of it.
        return running <= 0 || waited >= kHelperStartCost ||
               queuedMs >= double(running) * double(kGrowHorizon.count()) ||
               (oldestReady && now - *oldestReady >= kQueuedTooLong);
    };
    for (auto& slot : FSlots) {
        if (!needsAnother() || !MayStart())
            break;
        if (slot->state != TDecoderSlot::TState::Stopped)
            continue;
        ++FStartCount;
        QString why;
        if (!slot->Launch(&why)) {
            StartFailed(*slot, why);
            break;
        }
        Watch(*slot);
        ++starting;
        FWaited = Clock::duration::zero();
        if (FAwaitingSince)
            FAwaitingSince = now;
    }
    // Work is queued: asked again once the window's wait has lasted as long as a start, or the
    // first request has waited too long for a helper.
    if ((FAwaitingSince || oldestReady) && !FQueue.empty() && Running() < Size() && MayStart()) {
        Clock::duration left = kQueuedTooLong;
        if (FAwaitingSince)
            left = std::min<Clock::duration>(left, kHelperStartCost -
                                                       (FWaited + (now - *FAwaitingSince)));
        if (oldestReady)
            left = std::min<Clock::duration>(left, *oldestReady + kQueuedTooLong - now);
        if (!FGrowTimer) {
            FGrowTimer = std::make_unique<QTimer>();
            FGrowTimer->setSingleShot(true);
            QObject::connect(FGrowTimer.get(), &QTimer::timeout, this, [this] { Dispatch(); });
        }
        // Past due with no helper to be had yet (one is starting): looked at again shortly.
        if (!FGrowTimer->isActive())
            FGrowTimer->start(int(std::max<long long>(
                10, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    }
    if (!FQueue.empty() && Running() == 0 && !MayStart())
        FailWaiting(FStartError);
    ArmTimer();
}

bool TDecoderPool::AwaitedQueued() const
{
    return std::any_of(FQueue.begin(), FQueue.end(),
                       [](const TDecodeJobPtr& job) { return !job->ahead; });
}

bool TDecoderPool::Wanted(const TDecodeJobPtr& job) const
{
    return job && std::find(FAhead.begin(), FAhead.end(), job) != FAhead.end();
}

// Work that nobody waits for never keeps a request that somebody waits for from a helper for
// long: when such a request finds every helper on work asked for ahead, a helper on work
// nobody wants any more is replaced at once, and one on work still wanted once that has run
// past a short patience (a file that hangs would otherwise keep it for the whole limit). The
// file is not blamed for it; a request still wanted is queued again.
void TDecoderPool::MakeRoomForAwaited()
{
    // A helper that could not be started afresh would leave fewer to wait for.
    if (!AwaitedQueued() || !MayStart())
        return;
    const auto now = Clock::now();
    TDecoderSlot* replace = nullptr;
    bool replaceWanted = true;
    for (auto& slot : FSlots) {
        switch (slot->state) {
        case TDecoderSlot::TState::Idle:
        case TDecoderSlot::TState::Starting:
        case TDecoderSlot::TState::Stopped:
            // It takes the request as soon as it can, or is started for it.
            return;
        case TDecoderSlot::TState::Busy:
            break;
        }
        if (!slot->job->ahead || (slot->next && !slot->next->ahead))
            continue;
        const bool wanted = Wanted(slot->job) || Wanted(slot->next);
        if (wanted && now < slot->started + kAheadPatience)
            continue;
        if (!replace || (replaceWanted && !wanted) ||
            (replaceWanted == wanted && slot->started < replace->started)) {
            replace = slot.get();
            replaceWanted = wanted;
        }
    }
    if (!replace)
        return;
    const TDecodeJobPtr job = replace->job;
    StopSlot(*replace);
    Requeue(job);
}

// The first request in the queue whose file is open, unless one before it is still being
// opened and not yet overtaken.
std::deque<TDecodeJobPtr>::iterator TDecoderPool::NextReady()
{
    const auto now = Clock::now();
    std::optional<std::uint64_t> held;
    for (auto it = FQueue.begin(); it != FQueue.end(); ++it) {
        if ((*it)->opening) {
            if (now - (*it)->openingSince < kOpenOvertaken)
                return FQueue.end();
            continue;
        }
        // One handed back for memory waits in the queue until it fits; those behind it go.
        if ((*it)->workingBytes > 0) {
            if (!held)
                held = WorkingMemoryHeld();
            if (!MemoryAllows(**it, *held, now))
                continue;
        }
        return it;
    }
    return FQueue.end();
}

void TDecoderPool::ArmTimer()
{
    if (FShutDown)
        return;
    bool any = false;
    Clock::time_point next;
    const bool awaited = AwaitedQueued();
    const auto now = Clock::now();
    for (const auto& slot : FSlots) {
        if (slot->state == TDecoderSlot::TState::Starting ||
            (slot->state == TDecoderSlot::TState::Busy && !slot->WaitsForMemory())) {
            if (!any || slot->deadline < next)
                next = slot->deadline;
            any = true;
        }
        // When the patience of work ahead runs out for a request that waits behind it.
        const auto patienceEnds = slot->started + kAheadPatience;
        if (awaited && slot->state == TDecoderSlot::TState::Busy && slot->job->ahead &&
            patienceEnds > now && patienceEnds < next)
            next = patienceEnds;
    }
    // An ask for working memory whose patience runs out.
    if (FMemoryDue && (!any || *FMemoryDue < next)) {
        next = *FMemoryDue;
        any = true;
    }
    // A job handed back for memory goes over the budget once its patience runs out.
    for (const TDecodeJobPtr& job : FQueue) {
        if (job->workingBytes == 0)
            continue;
        const auto due =
            job->workingSince + (job->ahead ? kWorkingMemoryPatience : kAwaitedMemoryPatience);
        if (due > now && (!any || due < next)) {
            next = due;
            any = true;
        }
    }
    // An awaited file that does not open runs out of time.
    for (const TDecodeJobPtr& job : FQueue) {
        if (job->opening && !job->ahead) {
            const auto due = job->awaitedSince + FTimeout;
            if (!any || due < next)
                next = due;
            any = true;
        }
    }
    // A file slow to open is overtaken in time.
    for (const TDecodeJobPtr& job : FQueue) {
        if (job->opening && now - job->openingSince < kOpenOvertaken) {
            const auto due = job->openingSince + kOpenOvertaken;
            if (!any || due < next)
                next = due;
            any = true;
            break;
        }
    }
    if (!any) {
        if (FTimer)
            FTimer->stop();
        return;
    }
    if (!FTimer) {
        FTimer = std::make_unique<QTimer>();
        FTimer->setSingleShot(true);
        QObject::connect(FTimer.get(), &QTimer::timeout, this, [this] { Pump(); });
    }
    // A timer that fires early only finds nothing due and is armed again: restarting it for
    // every request would cost more than that.
    if (FTimer->isActive() && FTimerDue <= next)
        return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    const int wait = int(std::clamp<long long>(ms + 1, 0, 60'000));
    FTimer->start(wait);
    FTimerDue = Clock::now() + std::chrono::milliseconds(wait);
}
