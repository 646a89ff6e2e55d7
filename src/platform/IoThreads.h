#pragma once

#include <functional>
#include <memory>
#include <optional>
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
    // On the window's thread, from here on.
    bool Answered() const { return FAnswered; }
    // Called on the window's thread when the answer arrives, unless the call was dropped.
    std::function<void()> OnAnswer;

private:
    friend class TIoThreads;
    bool FAnswered = false;
    bool FDropped = false; // written on the window's thread under the pool's lock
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
// call that never returns blocks its thread and nothing else. Threads touch no Qt object:
// they take plain calls from a queue and tell the window's thread through a descriptor the
// event loop watches.
class TIoThreads
{
public:
    explicit TIoThreads(int threads);
    ~TIoThreads();
    TIoThreads(const TIoThreads&) = delete;
    TIoThreads& operator=(const TIoThreads&) = delete;

    static TIoThreads& Shared();

    // first: before every call still queued, for a quick call somebody is about to wait for.
    void Submit(const TIoCallPtr& call, bool first = false);
    // The calls in their order, behind every call queued: one thread is woken for them, and
    // each that takes one wakes another while more wait.
    void Submit(std::vector<TIoCallPtr> calls);
    template <typename R>
    std::shared_ptr<TIoFunction<R>> Call(std::function<R()> fn, bool first = false)
    {
        auto call = std::make_shared<TIoFunction<R>>(std::move(fn));
        Submit(call, first);
        return call;
    }
    // Forgets the call: queued, it never starts; running, its answer is thrown away (and
    // with it what it holds) when it returns.
    void Drop(const TIoCallPtr& call);
    // Takes the answers that have come, without a turn of the event loop.
    void Collect();
    // Returns once the call is answered, or at once when the wait is broken (see
    // TApplication::TWaitBreak): true when answered. The window paints and answers
    // meanwhile; input and handlers are held (TApplication::TWaitScope).
    bool Await(const TIoCallPtr& call);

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
    void Rebalance();
    void OnWake();

    std::shared_ptr<TShared> FShared;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unique_ptr<QTimer> FStallTimer;
    int FPending = 0;
};

// Runs fn on an I/O thread and waits for it: its result, or nothing when the wait was broken.
template <typename R> std::optional<R> WaitForCall(std::function<R()> fn)
{
    TIoThreads& threads = TIoThreads::Shared();
    const auto call = threads.Call<R>(std::move(fn));
    if (!threads.Await(call)) {
        threads.Drop(call);
        return std::nullopt;
    }
    return std::move(call->Result());
}
