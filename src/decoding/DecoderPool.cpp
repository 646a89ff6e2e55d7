#include "decoding/DecoderPool.h"
#include "platform/FileNames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include "decoding/DecoderAnswers.h"
#include "platform/Application.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <unistd.h>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;

namespace {

// The helper's start is no user's file: it gets a limit of its own, independent of the
// (possibly shortened) request limit.
constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(20);
// After a helper could not be started, requests fail at once for this long rather than each
// paying for another start that is likely to fail the same way.
constexpr std::chrono::seconds kStartRetry(10);

const QString kHelperFailed = QStringLiteral("The decoder failed on this file");
// A file's identity looked at again is taken for that long; older, it is looked at afresh.
constexpr std::chrono::milliseconds kRestatFresh(50);
// Requests go to the helpers in the order they were made; one whose file has taken this long
// to open lets those behind it go first.
constexpr std::chrono::milliseconds kOpenOvertaken(100);

struct TOpened
{
    TFileHandle file;
    TFileIdentity identity;
    QString error;
};

std::optional<TFileIdentity> IdentityNow(const QString& path)
{
    TFileIdentity identity;
    if (!IdentityOf(path, &identity))
        return std::nullopt;
    return identity;
}

QString ErrorText(const TAnswer& answer)
{
    return QString::fromUtf8(answer.error, qsizetype(strnlen(answer.error, kMaxError)));
}

// The name rides on the request only for its extension and FreeImage's guess by name; a
// path too long for the record still has a name that fits.
bool FillName(TRequest& request, const QString& path)
{
    QByteArray bytes =
        BytesFromName(QDir::isRelativePath(path) ? QDir::current().absoluteFilePath(path) : path);
    if (std::size_t(bytes.size()) >= kMaxPath)
        bytes = BytesFromName(QFileInfo(path).fileName());
    if (bytes.isEmpty() || std::size_t(bytes.size()) >= kMaxPath)
        return false;
    std::memcpy(request.path, bytes.constData(), std::size_t(bytes.size()));
    request.pathLength = std::uint32_t(bytes.size());
    return true;
}

} // namespace

TDecoderPool::TDecoderPool(QString helperPath, std::chrono::milliseconds timeout, int helpers)
    : FHelperPath(std::move(helperPath)), FTimeout(timeout)
{
    for (int i = 0; i < std::max(1, helpers); ++i) {
        auto slot = std::make_unique<TSlot>();
        slot->channel = std::make_unique<TDecoderChannel>(FHelperPath);
        FSlots.push_back(std::move(slot));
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
    for (const TDecodeJobPtr& job : FQueue)
        FailAtOnce(*job, kHelperFailed);
    for (const TDecodeJobPtr& job : FAhead)
        TIoThreads::Shared().Drop(job->restat);
    FTimer.reset();
    for (auto& slot : FSlots) {
        slot->notifier.reset();
        slot->channel->Stop();
        slot->state = TSlot::TState::Stopped;
        slot->job.reset();
        slot->next.reset();
    }
    FQueue.clear();
    FAhead.clear();
}

int TDecoderPool::Running() const
{
    return int(std::count_if(FSlots.begin(), FSlots.end(),
                             [](const auto& s) { return s->state != TSlot::TState::Stopped; }));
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
        if (slot->state != TSlot::TState::Stopped)
            return true;
    }
    TSlot& slot = *FSlots.front();
    ++FStartCount;
    QString why;
    if (!slot.channel->Start(kStartTimeout, &why)) {
        FStartError = why;
        FStartHasFailed = true;
        FStartFailedAt = Clock::now();
        if (error)
            *error = why;
        return false;
    }
    FStartHasFailed = false;
    slot.state = TSlot::TState::Idle;
    Watch(slot);
    return true;
}

void TDecoderPool::FailAtOnce(TDecodeJob& job, const QString& error)
{
    if (job.opening) {
        TIoThreads::Shared().Drop(job.opening);
        job.opening.reset();
    }
    job.file.Reset();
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
    // Opened on an I/O thread: a file system that stalls holds up this job, not the window.
    // Meanwhile the job keeps its place in the queue, and helpers may start for it.
    const auto opening = TIoThreads::Shared().Call<TOpened>([path] {
        TOpened opened;
        opened.file = OpenPictureFile(path, &opened.identity, &opened.error);
        return opened;
    });
    job->opening = opening;
    job->openingSince = Clock::now();
    opening->OnAnswer = [this, weak = std::weak_ptr<TDecodeJob>(job)] {
        if (const TDecodeJobPtr job = weak.lock())
            OnOpened(job);
    };
    if (ahead) {
        FQueue.push_back(job);
        FAhead.push_back(job);
    } else {
        QueueBeforeAhead(job);
    }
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
    QString error;
    if (job->file.Get() < 0)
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
    Dispatch();
}

TDecodeJobPtr TDecoderPool::TakeAhead(TKind kind, const QString& path, QSize fit, int flags,
                                      const TThumbnailDrawing& thumbnail)
{
    const auto it = std::find_if(FAhead.begin(), FAhead.end(), [&](const TDecodeJobPtr& j) {
        return j->kind == kind && j->path == path && j->fit == fit && j->flags == flags &&
               j->thumbnail == thumbnail;
    });
    if (it == FAhead.end())
        return {};
    TDecodeJobPtr job = *it;
    FAhead.erase(it);
    const auto queued = std::find(FQueue.begin(), FQueue.end(), job);
    if (queued != FQueue.end())
        FQueue.erase(queued);
    // A file replaced or rewritten since it was asked for is asked for again; one still being
    // opened is opened now.
    if (!job->opening && !SameFileAsAsked(*job))
        return {};
    job->ahead = false;
    if (job->state == TDecodeJob::TState::Queued) {
        QueueBeforeAhead(job);
        Dispatch();
    }
    return job;
}

void TDecoderPool::Restat(TDecodeJob& job)
{
    if (job.opening || job.restat)
        return;
    const QString path = job.path;
    job.restat = TIoThreads::Shared().Call<std::optional<TFileIdentity>>(
        [path] { return IdentityNow(path); }, true);
    job.restatAt = Clock::now();
}

bool TDecoderPool::SameFileAsAsked(TDecodeJob& job)
{
    if (job.restat && Clock::now() - job.restatAt > kRestatFresh) {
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

void TDecoderPool::DropAhead(int group)
{
    std::erase_if(FAhead, [&](const TDecodeJobPtr& job) {
        if (group >= 0 && job->group != group)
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
    TIoThreads::Shared().Collect();
    for (auto& slot : FSlots) {
        if (slot->state != TSlot::TState::Stopped && slot->channel->HasInput())
            OnReadable(*slot);
    }
    CheckDeadlines();
    Dispatch();
}

void TDecoderPool::Watch(TSlot& slot)
{
    slot.notifier =
        std::make_unique<QSocketNotifier>(slot.channel->Socket(), QSocketNotifier::Read);
    TSlot* target = &slot;
    QObject::connect(slot.notifier.get(), &QSocketNotifier::activated, this, [this, target] {
        OnReadable(*target);
        Dispatch();
    });
}

void TDecoderPool::StopSlot(TSlot& slot)
{
    if (slot.notifier) {
        slot.notifier->setEnabled(false);
        // It may be the notifier whose signal is running now.
        slot.notifier.release()->deleteLater();
    }
    slot.channel->Stop();
    slot.state = TSlot::TState::Stopped;
    slot.job.reset();
    // The request behind the one the helper was on never started: it is no file's fault.
    if (slot.next)
        Requeue(std::exchange(slot.next, nullptr));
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

void TDecoderPool::OnReadable(TSlot& slot)
{
    switch (slot.state) {
    case TSlot::TState::Starting:
        OnGreeting(slot);
        break;
    case TSlot::TState::Busy:
        OnAnswer(slot);
        break;
    case TSlot::TState::Idle:
        // Nobody asked: an answer out of turn, or a helper that ended on its own.
        StopSlot(slot);
        break;
    case TSlot::TState::Stopped:
        break;
    }
}

void TDecoderPool::OnGreeting(TSlot& slot)
{
    TAnswer hello;
    TFileHandle memoryFile;
    const TDecoderChannel::TResult result = slot.channel->Receive(&hello, &memoryFile);
    if (result == TDecoderChannel::TResult::Pending)
        return;
    if (result == TDecoderChannel::TResult::Answered && hello.kind == TKind::Hello &&
        hello.status == TStatus::Ready && memoryFile.Get() < 0) {
        FStartHasFailed = false;
        slot.state = TSlot::TState::Idle;
        return;
    }
    QString why = QStringLiteral("The decoder %1 did not start").arg(FHelperPath);
    if (result == TDecoderChannel::TResult::Answered && hello.kind == TKind::Hello &&
        hello.status == TStatus::Unsafe)
        why = QStringLiteral("The decoder %1 could not protect itself: %2")
                  .arg(FHelperPath, ErrorText(hello));
    StartFailed(slot, why);
}

void TDecoderPool::StartFailed(TSlot& slot, const QString& why)
{
    StopSlot(slot);
    FStartError = why;
    FStartHasFailed = true;
    FStartFailedAt = Clock::now();
    if (Running() > 0)
        return;
    // No helper to be had: what waits fails now, with the reason.
    std::deque<TDecodeJobPtr> waiting;
    waiting.swap(FQueue);
    for (const TDecodeJobPtr& job : waiting)
        FailAtOnce(*job, why);
}

void TDecoderPool::OnAnswer(TSlot& slot)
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
        answer.kind != job->kind) {
        Fault(slot, TBlame::FileRetry);
        return;
    }
    bool wellFormed = false;
    job->status = answer.status;
    if (job->kind == TKind::Platform) {
        if (answer.fullWidth > 0 && answer.fullHeight > 0)
            job->fullSize = QSize(answer.fullWidth, answer.fullHeight);
        if (answer.status == TStatus::Error) {
            job->error = ErrorText(answer);
            if (job->error.isEmpty())
                job->error = QStringLiteral("Unable to read image data");
            wellFormed = noPixels;
        } else if (answer.status == TStatus::Image) {
            job->image = ImageFromAnswer(answer, std::move(memoryFile), std::move(inlined));
            wellFormed = !job->image.isNull();
        }
    } else {
        if (answer.status == TStatus::NoReadableFormat || answer.status == TStatus::ReadFailed) {
            wellFormed = noPixels;
        } else if (answer.status == TStatus::Image) {
            job->dib = BitmapFromAnswer(answer, std::move(memoryFile), std::move(inlined));
            wellFormed = bool(job->dib);
        }
    }
    if (!wellFormed) {
        job->image = QImage();
        job->dib.reset();
        Fault(slot, TBlame::FileRetry);
        return;
    }
    job->answered = true;
    job->file.Reset();
    job->state = TDecodeJob::TState::Done;
    // A walk takes its thumbnails soon after they come: the file is looked at again now, so
    // that taking one waits for nothing.
    if (job->ahead && job->thumbnail.edge > 0)
        Restat(*job);
    slot.job.reset();
    if (slot.next) {
        // The helper went on to it as it answered; its limit counts from now.
        slot.job = std::exchange(slot.next, nullptr);
        slot.deadline = Clock::now() + FTimeout;
    } else {
        slot.state = TSlot::TState::Idle;
    }
}

void TDecoderPool::Fault(TSlot& slot, TBlame blame)
{
    const TDecodeJobPtr job = slot.job;
    StopSlot(slot);
    if (!job)
        return;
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
    for (auto& slot : FSlots) {
        if (slot->state == TSlot::TState::Starting && now >= slot->deadline)
            StartFailed(*slot, QStringLiteral("The decoder %1 did not start").arg(FHelperPath));
        else if (slot->state == TSlot::TState::Busy && now >= slot->deadline)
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
bool TDecoderPool::SendTo(TSlot& slot, const TDecodeJobPtr& job)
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
    if (!FillName(request, job->path)) {
        FailAtOnce(*job, QStringLiteral("The file name cannot be passed to the decoder"));
        return false;
    }
    const bool behind = slot.state == TSlot::TState::Busy;
    if (behind) {
        // Nothing is waited for here: a helper that cannot take it at once keeps its own job,
        // and this one waits for an idle helper.
        if (!slot.channel->Send(request, job->file.Get(), Clock::now())) {
            Requeue(job);
            return false;
        }
    } else {
        slot.deadline = Clock::now() + FTimeout;
        if (!slot.channel->Send(request, job->file.Get(), slot.deadline)) {
            // A helper that takes no requests: the helper's fault, not the file's.
            slot.job = job;
            Fault(slot, TBlame::Helper);
            return false;
        }
    }
    job->sent = true;
    job->state = TDecodeJob::TState::Running;
    if (behind) {
        slot.next = job;
    } else {
        slot.job = job;
        slot.state = TSlot::TState::Busy;
    }
    FLastSlot = &slot;
    ++FRequestsSent;
    return true;
}

void TDecoderPool::Dispatch()
{
    if (FShutDown)
        return;
    for (auto& slot : FSlots) {
        if (FQueue.empty())
            break;
        if (slot->state != TSlot::TState::Idle)
            continue;
        // Anything from an idle helper came out of turn: it takes no more requests.
        if (slot->channel->HasInput()) {
            StopSlot(*slot);
            continue;
        }
        const auto ready = NextReady();
        if (ready == FQueue.end())
            break;
        const TDecodeJobPtr job = *ready;
        FQueue.erase(ready);
        SendTo(*slot, job);
    }
    for (auto& slot : FSlots) {
        const auto ready = NextReady();
        if (ready == FQueue.end())
            break;
        if (slot->state != TSlot::TState::Busy || slot->next || !MayFollow(*slot->job, **ready))
            continue;
        const TDecodeJobPtr job = *ready;
        FQueue.erase(ready);
        SendTo(*slot, job);
    }

    // Start as many helpers as there are requests waiting for one; an idle helper left here
    // takes a request whose file is still being opened.
    int starting = int(std::count_if(FSlots.begin(), FSlots.end(), [](const auto& s) {
        return s->state == TSlot::TState::Starting || s->state == TSlot::TState::Idle;
    }));
    for (auto& slot : FSlots) {
        if (int(FQueue.size()) <= starting || !MayStart())
            break;
        if (slot->state != TSlot::TState::Stopped)
            continue;
        ++FStartCount;
        QString why;
        if (!slot->channel->Launch(&why)) {
            StartFailed(*slot, why);
            break;
        }
        slot->state = TSlot::TState::Starting;
        slot->deadline = Clock::now() + kStartTimeout;
        Watch(*slot);
        ++starting;
    }
    if (!FQueue.empty() && Running() == 0 && !MayStart()) {
        std::deque<TDecodeJobPtr> waiting;
        waiting.swap(FQueue);
        for (const TDecodeJobPtr& job : waiting)
            FailAtOnce(*job, FStartError);
    }
    ArmTimer();
}

// The first request in the queue whose file is open, unless one before it is still being
// opened and not yet overtaken.
std::deque<TDecodeJobPtr>::iterator TDecoderPool::NextReady()
{
    const auto now = Clock::now();
    for (auto it = FQueue.begin(); it != FQueue.end(); ++it) {
        if (!(*it)->opening)
            return it;
        if (now - (*it)->openingSince < kOpenOvertaken)
            return FQueue.end();
    }
    return FQueue.end();
}

void TDecoderPool::ArmTimer()
{
    if (FShutDown)
        return;
    bool any = false;
    Clock::time_point next;
    for (const auto& slot : FSlots) {
        if (slot->state == TSlot::TState::Starting || slot->state == TSlot::TState::Busy) {
            if (!any || slot->deadline < next)
                next = slot->deadline;
            any = true;
        }
    }
    // A file slow to open is overtaken in time.
    const auto now = Clock::now();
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
