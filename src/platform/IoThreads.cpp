#include "platform/IoThreads.h"

#include "platform/Application.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
// A call that has run this long has probably met a file system that stopped answering: its
// thread no longer counts, so that the calls behind it are taken by another.
constexpr std::chrono::milliseconds kStalledAfter(100);
// However many calls stall, no more threads than this are ever made.
constexpr int kMostThreads = 64;
} // namespace

struct TIoThreads::TWorker
{
    bool busy = false;
    Clock::time_point since;
};

struct TIoThreads::TShared
{

    explicit TShared(int threads) : limit(std::max(1, threads))
    {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~TShared()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Under mutex: the threads that count, that is all but those stalled in a call.
    int Counted(Clock::time_point now) const
    {
        return int(std::count_if(workers.begin(), workers.end(), [&](const TWorker& w) {
            return !w.busy || now - w.since < kStalledAfter;
        }));
    }

    void Tell() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }

    const int limit;
    int wakeFd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<TIoCallPtr> queue;
    std::vector<TIoCallPtr> answered;
    std::list<TWorker> workers;
    int waiting = 0;
    bool stopping = false;
};

TIoThreads::TIoThreads(int threads) : FShared(std::make_shared<TShared>(threads)) {}

TIoThreads::~TIoThreads()
{
    Shutdown();
}

TIoThreads& TIoThreads::Shared()
{
    static TIoThreads threads(4);
    static const bool registered = [] {
        // The shared threads outlive the application object; the notifier and the timer
        // must not.
        qAddPostRoutine([] { threads.Shutdown(); });
        return true;
    }();
    (void)registered;
    return threads;
}

void TIoThreads::Shutdown()
{
    FNotifier.reset();
    FStallTimer.reset();
    std::lock_guard lock(FShared->mutex);
    FShared->stopping = true;
    FShared->queue.clear();
    FShared->answered.clear();
    FShared->wake.notify_all();
    FPending = 0;
}

void TIoThreads::Submit(const TIoCallPtr& call, bool first)
{
    if (!FNotifier && QCoreApplication::instance()) {
        FNotifier = std::make_unique<QSocketNotifier>(FShared->wakeFd, QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                         [this] { OnWake(); });
        FStallTimer = std::make_unique<QTimer>();
        FStallTimer->setSingleShot(true);
        QObject::connect(FStallTimer.get(), &QTimer::timeout, FStallTimer.get(),
                         [this] { Rebalance(); });
    }
    {
        std::lock_guard lock(FShared->mutex);
        if (FShared->stopping)
            return;
        if (first)
            FShared->queue.push_front(call);
        else
            FShared->queue.push_back(call);
    }
    // Outside the lock, which the woken thread takes first.
    FShared->wake.notify_one();
    ++FPending;
    Rebalance();
}

void TIoThreads::Submit(std::vector<TIoCallPtr> calls)
{
    if (calls.empty())
        return;
    if (calls.size() == 1) {
        Submit(calls.front());
        return;
    }
    const TIoCallPtr last = calls.back();
    calls.pop_back();
    {
        std::lock_guard lock(FShared->mutex);
        if (FShared->stopping)
            return;
        for (TIoCallPtr& call : calls)
            FShared->queue.push_back(std::move(call));
        FPending += int(calls.size());
    }
    // The last goes the usual way, which wakes a thread and starts those missing.
    Submit(last);
}

// Starts a thread for every queued call that no waiting thread will take, as long as fewer
// threads count than the limit; while calls wait behind busy threads, looks again when the
// first of those would count as stalled.
void TIoThreads::Rebalance()
{
    std::unique_lock lock(FShared->mutex);
    if (FShared->stopping)
        return;
    const auto now = Clock::now();
    int counted = FShared->Counted(now);
    int unserved = int(FShared->queue.size()) - FShared->waiting;
    while (unserved > 0 && counted < FShared->limit &&
           int(FShared->workers.size()) < kMostThreads) {
        TWorker& me = FShared->workers.emplace_back();
        std::thread(Work, FShared, &me).detach();
        ++FShared->waiting; // it takes a call as soon as it runs
        ++counted;
        --unserved;
    }
    if (unserved <= 0 || !FStallTimer)
        return;
    Clock::time_point first = Clock::time_point::max();
    for (const TWorker& w : FShared->workers) {
        if (w.busy && now - w.since < kStalledAfter)
            first = std::min(first, w.since + kStalledAfter);
    }
    lock.unlock();
    if (first == Clock::time_point::max())
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count();
    FStallTimer->start(int(std::clamp<long long>(ms + 1, 1, kStalledAfter.count() + 1)));
}

void TIoThreads::Work(std::shared_ptr<TShared> shared, TWorker* me)
{
    std::unique_lock lock(shared->mutex);
    // Counted as waiting by whoever started it.
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        --shared->waiting;
        if (shared->stopping)
            break;
        TIoCallPtr call = std::move(shared->queue.front());
        shared->queue.pop_front();
        // Calls handed over together woke one thread: the next is taken by another.
        if (!shared->queue.empty() && shared->waiting > 0)
            shared->wake.notify_one();
        me->busy = true;
        me->since = Clock::now();
        lock.unlock();
        call->Run();
        lock.lock();
        me->busy = false;
        if (!call->FDropped && !shared->stopping) {
            // The window takes every answer that has come at once: one word tells it, written
            // outside the lock, which the window's thread takes too.
            const bool tell = shared->answered.empty();
            shared->answered.push_back(std::move(call));
            if (tell) {
                lock.unlock();
                shared->Tell();
                lock.lock();
            }
        } else {
            // What a dropped call holds (a descriptor) is let go here, off the window's thread.
            lock.unlock();
            call.reset();
            lock.lock();
        }
        // Threads back from a stall may be more than the limit: those above it end.
        if (shared->stopping || shared->Counted(Clock::now()) > shared->limit)
            break;
        ++shared->waiting;
    }
    shared->workers.remove_if([me](const TWorker& w) { return &w == me; });
}

void TIoThreads::Drop(const TIoCallPtr& call)
{
    if (!call || call->FAnswered || call->FDropped)
        return;
    std::lock_guard lock(FShared->mutex);
    call->FDropped = true;
    const auto queued = std::find(FShared->queue.begin(), FShared->queue.end(), call);
    if (queued != FShared->queue.end())
        FShared->queue.erase(queued);
    --FPending;
}

// The word is read before the answers are taken: a word written after it stands for answers
// taken now or later, and wakes the loop once more at worst; never is an answer left without
// a word to come for it.
void TIoThreads::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(FShared->wakeFd, &count, sizeof count);
    Collect();
}

void TIoThreads::Collect()
{
    std::vector<TIoCallPtr> answered;
    {
        std::lock_guard lock(FShared->mutex);
        if (FShared->answered.empty())
            return;
        answered.swap(FShared->answered);
    }
    for (const TIoCallPtr& call : answered) {
        if (call->FDropped)
            continue;
        call->FAnswered = true;
        --FPending;
        if (call->OnAnswer) {
            const auto onAnswer = std::move(call->OnAnswer);
            call->OnAnswer = nullptr;
            onAnswer();
        }
    }
}

bool TIoThreads::Await(const TIoCallPtr& call)
{
    if (call->FAnswered)
        return true;
    Collect();
    if (call->FAnswered)
        return true;
    if (call->FDropped || TApplication::WaitBroken())
        return false;
    TApplication::TWaitScope wait;
    while (!call->FAnswered && !call->FDropped && !TApplication::WaitBroken()) {
        {
            std::lock_guard lock(FShared->mutex);
            if (FShared->stopping)
                break;
        }
        TApplication::WaitTurn();
    }
    return call->FAnswered;
}

int TIoThreads::ThreadCount() const
{
    std::lock_guard lock(FShared->mutex);
    return int(FShared->workers.size());
}

int TIoThreads::StalledCount() const
{
    std::lock_guard lock(FShared->mutex);
    return int(FShared->workers.size()) - FShared->Counted(Clock::now());
}
