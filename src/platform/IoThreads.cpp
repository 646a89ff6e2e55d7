#include "platform/IoThreads.h"

#include "platform/Application.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
// A call that has run this long has probably met a file system that stopped answering: its
// thread no longer counts, so that the calls behind it are taken by another.
constexpr std::chrono::milliseconds kStalledAfter(100);
// A call that has run this long holds its file system's share of threads as stalled: a disk
// merely slow under load answers well within it.
constexpr std::chrono::milliseconds kHeldAfter(1000);
// However many calls stall, no more threads than this are ever made.
constexpr int kMostThreads = 64;
// A file system whose calls typically take this long waits on a network, not on this
// machine: its calls are kept in flight by as many as hide the round trip.
constexpr double kSlowCallMs = 2.0;
// Calls in flight per millisecond of a slow file system's typical call, and at most.
constexpr double kInFlightPerMs = 4.0;
// How long a thread above the limit waits for a share's next call before it ends.
constexpr std::chrono::milliseconds kLinger(1000);
} // namespace

struct TIoThreads::TWorker
{
    bool busy = false;
    Clock::time_point since;
    long long device = -1; // of the call in hand
};

// What the calls of one file system that came back in time took.
struct TDeviceSpeed
{
    double typicalMs = 0; // moving average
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

    // Under mutex: the threads that count, that is all but those stalled in a call and those
    // waiting on a slow file system's round trip.
    int Counted(Clock::time_point now) const
    {
        return int(std::count_if(workers.begin(), workers.end(), [&](const TWorker& w) {
            return !w.busy || (now - w.since < kStalledAfter && !Slow(w.device));
        }));
    }

    // Under mutex: whether the device is a share whose calls wait on a round trip.
    bool Slow(long long device) const
    {
        const auto it = speeds.find(device);
        return device >= 0 && it != speeds.end() && it->second.typicalMs >= kSlowCallMs &&
               shares.count(device);
    }
    // Under mutex: how many calls of the device may run at once. A slow one keeps enough in
    // flight to hide its round trip, unless one of its calls is late: a share that may be
    // going away gets no more calls than any other file system.
    int InFlight(long long device, Clock::time_point now) const
    {
        if (!Slow(device))
            return TIoThreads::kPerDevice;
        const bool late = std::any_of(workers.begin(), workers.end(), [&](const TWorker& w) {
            return w.busy && w.device == device && now - w.since >= kStalledAfter;
        });
        if (late)
            return TIoThreads::kPerDevice;
        const double wanted = std::ceil(speeds.at(device).typicalMs * kInFlightPerMs);
        return std::clamp(int(wanted), TIoThreads::kPerDevice, TIoThreads::kMostInFlight);
    }
    // Under mutex: a call of the device came back after `took`. One that stalled says nothing
    // of the round trip, and forgets what was learnt: the share is kept to the usual bound
    // until its calls come back in time again.
    void Learn(long long device, Clock::duration took)
    {
        if (device < 0)
            return;
        const double ms = std::chrono::duration<double, std::milli>(took).count();
        TDeviceSpeed& speed = speeds[device];
        if (took >= kStalledAfter)
            speed.typicalMs = 0;
        else
            speed.typicalMs = speed.typicalMs * 0.8 + ms * 0.2;
    }

    void Tell() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Under mutex: how many calls of the device run, and how many of them are stalled.
    int Running(long long device) const
    {
        return int(std::count_if(workers.begin(), workers.end(),
                                 [&](const TWorker& w) { return w.busy && w.device == device; }));
    }
    int Stalled(long long device, Clock::time_point now) const
    {
        return int(std::count_if(workers.begin(), workers.end(), [&](const TWorker& w) {
            return w.busy && w.device == device && now - w.since >= kHeldAfter;
        }));
    }
    // Whether a thread may take the call now: its device has room for one more.
    bool Takeable(const TIoCall& call, Clock::time_point now) const
    {
        return call.FDevice < 0 || Running(call.FDevice) < InFlight(call.FDevice, now);
    }
    bool Refused(const TIoCall& call, Clock::time_point now) const
    {
        return !call.FAwaited && call.FDevice >= 0 &&
               Stalled(call.FDevice, now) >= TIoThreads::kPerDevice;
    }
    // Under mutex: answers the call as unanswered without running it; true when the window
    // is to be told.
    bool Refuse(TIoCallPtr call)
    {
        call->FUnanswered = true;
        call->FReturned.store(true, std::memory_order_release);
        const bool tell = answered.empty();
        answered.push_back(std::move(call));
        return tell;
    }
    // Under mutex: answers every queued call whose device is full of stalled calls; true
    // when the window is to be told.
    bool RefuseStalledDevices(Clock::time_point now)
    {
        bool tell = false;
        for (auto it = queue.begin(); it != queue.end();) {
            if (Refused(**it, now)) {
                tell = Refuse(std::move(*it)) || tell;
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        return tell;
    }
    int TakeableCount(Clock::time_point now) const
    {
        return int(std::count_if(queue.begin(), queue.end(),
                                 [&](const TIoCallPtr& c) { return Takeable(*c, now); }));
    }
    // Under mutex: a call of a slow file system waits that no thread will take: the thread
    // that took the one before it starts another, since it no longer counts itself.
    bool SlowCallUnserved(Clock::time_point now) const
    {
        return waiting == 0 && int(workers.size()) < kMostThreads &&
               std::any_of(queue.begin(), queue.end(), [&](const TIoCallPtr& c) {
                   return Slow(c->FDevice) && Takeable(*c, now);
               });
    }

    const int limit;
    int wakeFd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<TIoCallPtr> queue;
    std::vector<TIoCallPtr> answered;
    std::list<TWorker> workers;
    std::map<long long, TDeviceSpeed> speeds;
    std::set<long long> shares; // devices of file systems that reach another machine
    int waiting = 0;
    bool stopping = false;
};

TIoThreads::TIoThreads(int threads)
    : FShared(std::make_shared<TShared>(threads)), FLimit(LimitFromEnvironment())
{
}

std::chrono::milliseconds TIoThreads::LimitFromEnvironment()
{
    constexpr std::chrono::milliseconds usual = std::chrono::seconds(20);
    const QByteArray value = qgetenv("KESTRAVA_DECODE_LIMIT_MS");
    bool ok = false;
    const long long ms = value.trimmed().toLongLong(&ok);
    if (!ok || ms <= 0)
        return usual;
    return std::chrono::milliseconds(std::min<long long>(ms, 3'600'000));
}

namespace {
// A mount point as the mount table writes it: blanks, tabs, newlines and backslashes as
// three octal digits.
QByteArray Unescaped(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// File systems that reach another machine (or a phone): only their calls may wait on round
// trips. A local disk that is slow under load keeps the usual few calls.
bool IsShareType(const QByteArray& type)
{
    static const QList<QByteArray> kShares{"cifs", "smb3",      "smbfs", "nfs",   "nfs4",  "9p",
                                           "ceph", "glusterfs", "afs",   "davfs", "lustre"};
    return (type.startsWith("fuse") && type != "fuseblk") || kShares.contains(type);
}

bool Below(const QByteArray& path, const QByteArray& mount)
{
    if (mount == "/")
        return true;
    return path.startsWith(mount) && (path.size() == mount.size() || path[mount.size()] == '/');
}
} // namespace

// The device of the file system a path is on, from the mount table alone: asking the path
// itself could stall on the very file system it is to tell apart.
long long TIoThreads::DeviceOf(const QByteArray& path)
{
    if (path.isEmpty())
        return -1;
    const auto now = Clock::now();
    // Mounts come and go rarely; a share mounted a moment ago is known within a second.
    if (FMounts.empty() || now - FMountsRead > std::chrono::seconds(1)) {
        FMountsRead = now;
        FMounts.clear();
        std::set<long long> shares = FTreatedAsShares;
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        if (table.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : table.readAll().split('\n')) {
                // id, parent, major:minor, root, mount point, options, ..., -, type, ...
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() < 5)
                    continue;
                const QList<QByteArray> numbers = fields[2].split(':');
                if (numbers.size() != 2)
                    continue;
                const unsigned major = numbers[0].toUInt();
                const unsigned minor = numbers[1].toUInt();
                const long long device = static_cast<long long>(makedev(major, minor));
                FMounts.emplace_back(Unescaped(fields[4]), device);
                const qsizetype dash = fields.indexOf(QByteArray("-"), 5);
                if (dash > 0 && dash + 1 < fields.size() && IsShareType(fields[dash + 1]))
                    shares.insert(device);
            }
        }
        std::lock_guard lock(FShared->mutex);
        FShared->shares = std::move(shares);
    }
    const QByteArray absolute =
        path.startsWith('/') ? path : QFile::encodeName(QDir::currentPath()) + '/' + path;
    long long device = -1;
    qsizetype longest = -1;
    // The last of equally long mount points is the one mounted over the others.
    for (const auto& [mount, dev] : FMounts) {
        if (mount.size() >= longest && Below(absolute, mount)) {
            longest = mount.size();
            device = dev;
        }
    }
    return device;
}

void TIoThreads::TreatAsShare(const QByteArray& path)
{
    const long long device = DeviceOf(path);
    if (device < 0)
        return;
    FTreatedAsShares.insert(device);
    std::lock_guard lock(FShared->mutex);
    FShared->shares.insert(device);
}

int TIoThreads::StalledOn(const QByteArray& path)
{
    const long long device = DeviceOf(path);
    std::lock_guard lock(FShared->mutex);
    return device < 0 ? 0 : FShared->Stalled(device, Clock::now());
}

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
    call->FDevice = DeviceOf(call->FPath);
    {
        std::unique_lock lock(FShared->mutex);
        if (FShared->stopping)
            return;
        call->FAwaited = call->FAwaited || first;
        if (FShared->Refused(*call, Clock::now())) {
            const bool tell = FShared->Refuse(call);
            lock.unlock();
            ++FPending;
            if (tell)
                FShared->Tell();
            return;
        }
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
    for (TIoCallPtr& call : calls)
        call->FDevice = DeviceOf(call->FPath);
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
    if (FShared->RefuseStalledDevices(now)) {
        lock.unlock();
        FShared->Tell();
        lock.lock();
        if (FShared->stopping)
            return;
    }
    int counted = FShared->Counted(now);
    // Calls whose file system has no room wait for one of its threads, not for a new one.
    int unserved = FShared->TakeableCount(now) - FShared->waiting;
    while (unserved > 0 && counted < FShared->limit &&
           int(FShared->workers.size()) < kMostThreads) {
        Spawn(FShared);
        ++counted;
        --unserved;
    }
    // While calls wait, a busy call about to count as stalled may free a thread's place, or
    // fill its file system's share of stalled calls.
    if (FShared->queue.empty() || !FStallTimer)
        return;
    Clock::time_point first = Clock::time_point::max();
    for (const TWorker& w : FShared->workers) {
        if (!w.busy)
            continue;
        if (now - w.since < kStalledAfter)
            first = std::min(first, w.since + kStalledAfter);
        else if (now - w.since < kHeldAfter)
            first = std::min(first, w.since + kHeldAfter);
    }
    lock.unlock();
    if (first == Clock::time_point::max())
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count();
    FStallTimer->start(int(std::clamp<long long>(ms + 1, 1, kHeldAfter.count() + 1)));
}

// Under the mutex.
void TIoThreads::Spawn(const std::shared_ptr<TShared>& shared)
{
    TWorker& worker = shared->workers.emplace_back();
    std::thread(Work, shared, &worker).detach();
    ++shared->waiting; // it takes a call as soon as it runs
}

// Under the mutex: a queued call of a slow file system that a thread may take.
bool TIoThreads::SlowCallWaiting(const TShared& shared, Clock::time_point now)
{
    return std::any_of(shared.queue.begin(), shared.queue.end(), [&](const TIoCallPtr& c) {
        return shared.Slow(c->FDevice) && shared.Takeable(*c, now);
    });
}

void TIoThreads::Work(std::shared_ptr<TShared> shared, TWorker* me)
{
    std::unique_lock lock(shared->mutex);
    // Above the limit, back from a share's round trip: more calls of it are likely to follow.
    bool linger = false;
    // Counted as waiting by whoever started it.
    for (;;) {
        const auto next = [&] {
            const auto now = Clock::now();
            return std::find_if(shared->queue.begin(), shared->queue.end(),
                                [&](const TIoCallPtr& c) { return shared->Takeable(*c, now); });
        };
        const auto ready = [&] { return shared->stopping || next() != shared->queue.end(); };
        bool came = true;
        if (linger)
            came = shared->wake.wait_for(lock, kLinger, ready);
        else
            shared->wake.wait(lock, ready);
        --shared->waiting;
        linger = false;
        if (!came || shared->stopping)
            break;
        const auto at = next();
        TIoCallPtr call = std::move(*at);
        shared->queue.erase(at);
        // Calls handed over together woke one thread: the next is taken by another.
        if (!shared->queue.empty() && shared->waiting > 0)
            shared->wake.notify_one();
        me->busy = true;
        me->since = Clock::now();
        me->device = call->FDevice;
        if (shared->SlowCallUnserved(me->since))
            Spawn(shared);
        lock.unlock();
        call->Run();
        call->FReturned.store(true, std::memory_order_release);
        lock.lock();
        shared->Learn(me->device, Clock::now() - me->since);
        const long long device = me->device;
        me->busy = false;
        me->device = -1;
        // A call of the same file system may have waited for this thread's place.
        if (!shared->queue.empty())
            shared->wake.notify_all();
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
        // Threads back from a stall may be more than the limit: those above it end. One back
        // from a share's round trip goes on while a call of the share waits for it, and waits
        // a while for one, rather than a thread being started for each of them.
        if (shared->stopping)
            break;
        const auto now = Clock::now();
        if (shared->Counted(now) > shared->limit && !SlowCallWaiting(*shared, now)) {
            if (!shared->Slow(device))
                break;
            linger = true;
        }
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
    if (queued != FShared->queue.end()) {
        FShared->queue.erase(queued);
        // It never runs, so nothing of it is outstanding.
        call->FReturned.store(true, std::memory_order_release);
    }
    --FPending;
}

void TIoThreads::Awaited(const TIoCallPtr& call)
{
    if (!call || call->FAnswered || call->FDropped)
        return;
    std::lock_guard lock(FShared->mutex);
    call->FAwaited = true;
    const auto queued = std::find(FShared->queue.begin(), FShared->queue.end(), call);
    if (queued != FShared->queue.end() && queued != FShared->queue.begin()) {
        const TIoCallPtr moved = *queued;
        FShared->queue.erase(queued);
        FShared->queue.push_front(moved);
    }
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
    Collect();
    if (call->FAnswered)
        return !call->FUnanswered;
    if (call->FDropped || TApplication::WaitBroken())
        return false;
    Awaited(call);
    TApplication::TWaitScope wait;
    // The limit counts from now: a call asked ahead that is waited for only later gets the
    // whole of it.
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&late] { late = true; });
    limit.start(FLimit);
    while (!call->FAnswered && !call->FDropped && !late && !TApplication::WaitBroken()) {
        {
            std::lock_guard lock(FShared->mutex);
            if (FShared->stopping)
                break;
        }
        TApplication::WaitTurn();
    }
    return call->FAnswered && !call->FUnanswered;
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
