#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

// One file-system call made on an I/O thread for the window's thread. Run() makes the calls
// and keeps what they give in the call's own members; the window's thread reads them only
// once Answered() is true, which the event loop makes so.
class TIoCall
{
public:
    virtual ~TIoCall() = default;
    // On an I/O thread.
    virtual void Run() = 0;
    // Before it is submitted: the file or folder it asks, whose file system it waits for.
    void SetPath(QByteArray path) { FPath = std::move(path); }
    // On the window's thread, from here on.
    bool Answered() const { return FAnswered; }
    // Answered without having run: its file system already holds as many stalled calls as
    // it may and nobody waited for it, so it is failed at once, as a call that never came
    // back would be.
    bool Unanswered() const { return FUnanswered; }
    // Whether Run has come back, also for a call that was dropped; on any thread.
    bool Returned() const { return FReturned.load(std::memory_order_acquire); }
    // Called on the window's thread when the answer arrives, unless the call was dropped.
    std::function<void()> OnAnswer;

private:
    friend class TIoThreads;
    QByteArray FPath;
    long long FDevice = -1; // of FPath's file system; -1 when none is known
    bool FAnswered = false;
    bool FUnanswered = false; // written before the answer is handed over
    bool FAwaited = false;    // under the pool's lock
    bool FDropped = false;    // written on the window's thread under the pool's lock
    std::atomic<bool> FReturned{false};
};
using TIoCallPtr = std::shared_ptr<TIoCall>;

// A call whose answer is what fn returns.
template <typename R> class TIoFunction : public TIoCall
{
public:
    explicit TIoFunction(std::function<R()> fn) : FFn(std::move(fn)) {}
    void Run() override
    {
        FResult = FFn();
        // Whatever fn holds (names, descriptors it did not hand on) goes with the thread.
        FFn = nullptr;
    }
    R& Result() { return FResult; }

private:
    std::function<R()> FFn;
    R FResult{};
};

// The program's threads for calls that may block on a file system: a share that stopped
// answering, a phone, a sleeping disk. At most a few threads take calls at a time; a thread
// whose call has run for a while counts as stalled and no longer as one of them, so a
// call that never returns blocks its thread and nothing else. One file system (a device, as
// the mount table names it) never has more than a few calls running: once that many of its
// calls stall, its further calls that nobody waits for are answered at once as unanswered
// until one comes back, and those awaited wait in the queue, so a dead share holds a few
// threads and never starves another disk. A share (a network or FUSE file system, as the
// mount table names its type) whose calls come back in time but each take a round trip has
// as many calls in flight as hide that round trip, up to a bound, and its waiting threads do
// not count among the few: until one of its calls is late, when it is held to the few again.
// Threads touch no Qt object: they take plain calls from a queue and tell the window's thread
// through a descriptor the event loop watches.
class TIoThreads
{
public:
    explicit TIoThreads(int threads);
    ~TIoThreads();
    TIoThreads(const TIoThreads&) = delete;
    TIoThreads& operator=(const TIoThreads&) = delete;

    static TIoThreads& Shared();

    // first: somebody is about to wait for it (see Awaited).
    void Submit(const TIoCallPtr& call, bool first = false);
    // Somebody waits for the call now: it goes before every call still queued, and is never
    // refused for its file system's stalled calls but waits for a place among them (which
    // holds no thread).
    void Awaited(const TIoCallPtr& call);
    // The calls in their order, behind every call queued: one thread is woken for them, and
    // each that takes one wakes another while more wait.
    void Submit(std::vector<TIoCallPtr> calls);
    // path: what fn asks of the file system (see TIoCall::SetPath).
    template <typename R>
    std::shared_ptr<TIoFunction<R>> Call(const QByteArray& path, std::function<R()> fn,
                                         bool first = false)
    {
        auto call = std::make_shared<TIoFunction<R>>(std::move(fn));
        call->SetPath(path);
        Submit(call, first);
        return call;
    }
    // Forgets the call: queued, it never starts; running, its answer is thrown away (and
    // with it what it holds) when it returns.
    void Drop(const TIoCallPtr& call);
    // Takes the answers that have come, without a turn of the event loop.
    void Collect();
    // Returns once the call is answered, at once when the wait is broken (see
    // TApplication::TWaitBreak), or once the call has run for Limit(): true when answered
    // with what the call found. The window paints and answers meanwhile; input and handlers
    // are held (TApplication::TWaitScope).
    bool Await(const TIoCallPtr& call);

    // How long a call the window waits for may take before it counts as a failed read:
    // KESTRAVA_DECODE_LIMIT_MS, as for a decode, or 20 s.
    static std::chrono::milliseconds LimitFromEnvironment();
    void SetLimit(std::chrono::milliseconds limit) { FLimit = limit; }
    std::chrono::milliseconds Limit() const { return FLimit; }
    // The calls one file system may have running (more for a share that answers in round
    // trips, see above), and how many of its calls are stalled (have run for a second or
    // more): never more than this many before its further calls are refused.
    static constexpr int kPerDevice = 4;
    // The calls a share that answers in round trips may have in flight at most.
    static constexpr int kMostInFlight = 32;
    int StalledOn(const QByteArray& path);
    // Tests: the file system of path is taken for a share whatever the mount table says of it.
    void TreatAsShare(const QByteArray& path);

    // How many threads exist, and how many of them are stalled in a call.
    int ThreadCount() const;
    int StalledCount() const;
    // The calls that were submitted and not yet answered or dropped.
    int Pending() const { return FPending; }

    // Lets go of the event machinery before the application object goes; stalled threads
    // are left to return into nothing.
    void Shutdown();

private:
    struct TShared;
    struct TWorker;
    static void Work(std::shared_ptr<TShared> shared, TWorker* me);
    static void Spawn(const std::shared_ptr<TShared>& shared);
    static bool SlowCallWaiting(const TShared& shared, std::chrono::steady_clock::time_point now);
    void Rebalance();
    void OnWake();
    long long DeviceOf(const QByteArray& path);

    std::shared_ptr<TShared> FShared;
    std::chrono::milliseconds FLimit;
    // The mount table: each mount point and its device, the last mounted last.
    std::vector<std::pair<QByteArray, long long>> FMounts;
    std::chrono::steady_clock::time_point FMountsRead;
    std::set<long long> FTreatedAsShares;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unique_ptr<QTimer> FStallTimer;
    int FPending = 0;
};

// Runs fn, which asks path of the file system, on an I/O thread and waits for it: its result,
// or nothing when the wait was broken or ran out of time.
template <typename R> std::optional<R> WaitForCall(const QByteArray& path, std::function<R()> fn)
{
    TIoThreads& threads = TIoThreads::Shared();
    const auto call = threads.Call<R>(path, std::move(fn), true);
    if (!threads.Await(call)) {
        threads.Drop(call);
        return std::nullopt;
    }
    return std::move(call->Result());
}
