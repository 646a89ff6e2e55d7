#include "decoding/DecoderSlot.h"

#include "decoding/DecoderChannel.h"
#include "protocol/DecoderProtocol.h"

#include <QObject>
#include <QSocketNotifier>

#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// The helper's start is no user's file: it gets a limit of its own, independent of the
// (possibly shortened) request limit.
constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(20);

} // namespace

TDecoderSlot::TDecoderSlot(const QString& helperPath)
    : channel(std::make_unique<TDecoderChannel>(helperPath))
{
}

TDecoderSlot::~TDecoderSlot() = default;

bool TDecoderSlot::Start(QString* why)
{
    return channel->Start(kStartTimeout, why);
}

bool TDecoderSlot::Launch(QString* why)
{
    if (!channel->Launch(why))
        return false;
    state = TState::Starting;
    deadline = Clock::now() + kStartTimeout;
    return true;
}

void TDecoderSlot::Watch(QObject* context, std::function<void()> onReadable)
{
    notifier = std::make_unique<QSocketNotifier>(channel->Socket(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context, std::move(onReadable));
}

TDecodeJobPtr TDecoderSlot::Stop()
{
    if (notifier) {
        notifier->setEnabled(false);
        // It may be the notifier whose signal is running now.
        notifier.release()->deleteLater();
    }
    channel->Stop();
    state = TState::Stopped;
    job.reset();
    ReleaseWorkingMemory();
    return std::exchange(next, nullptr);
}

void TDecoderSlot::MarkIdle()
{
    state = TState::Idle;
    idleSince = Clock::now();
    idleCpu.reset();
}

bool TDecoderSlot::OverTaskLimit() const
{
    static const int limit = DecoderProtocol::HelperTaskLimit(::sysconf(_SC_NPROCESSORS_ONLN));
    return !channel->TasksBounded() && channel->Threads() > limit;
}

bool TDecoderSlot::HoldsAtMost(int memoryFiles, int files) const
{
    const TDecoderChannel::TDescriptors idle = channel->IdleDescriptors();
    if (idle.count < 0)
        return true; // unreadable from the start: the helper's descriptor limit bounds it
    const TDecoderChannel::TDescriptors now = channel->Descriptors();
    return now.count >= 0 && now.memoryFiles <= idle.memoryFiles + memoryFiles &&
           now.count <= idle.count + memoryFiles + files;
}

// An idle helper has nothing to do: one that uses the processor all the same is doing what
// nobody asked; one idle for a while may go. One that has decoded nothing has learnt nothing,
// and is left alone.
TDecoderSlot::TIdle TDecoderSlot::IdleVerdict(Clock::time_point now,
                                              std::chrono::milliseconds idleEnd)
{
    constexpr std::chrono::milliseconds kIdleCpu(200);
    if (state != TState::Idle || served == 0)
        return TIdle::Unwatched;
    const auto cpu = channel->CpuTime();
    const bool spins = idleCpu && cpu - *idleCpu > kIdleCpu;
    if (!idleCpu)
        idleCpu = cpu;
    // Once it has had time to close the memory file of its last answer, it holds nothing.
    constexpr std::chrono::milliseconds kClosing(100);
    if (spins || OverTaskLimit() || (now - idleSince >= kClosing && !HoldsAtMost(0, 0)))
        return TIdle::Kill;
    if (now - idleSince >= idleEnd)
        return TIdle::End;
    return TIdle::Watched;
}
