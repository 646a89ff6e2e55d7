/*
 * A test file system built on the file-access hook. The hook counts each access per path, and
 * separately those made on the constructing thread. It then blocks the caller while the path's
 * threshold is at or below this access's number. The setters change thresholds under the same
 * mutex and wake every waiter, which checks again.
 */
#include "support/StallingFiles.h"

#include "system/FileAccess.h"

#include <QFile>

#include <thread>

TStalls::TStalls() : FState(std::make_shared<TState>())
{
    // The hook holds its own copy of the shared state pointer.
    const auto state = FState;
    const auto window = std::this_thread::get_id();
    SetFileAccessHook([state, window](const QByteArray& path) {
        std::unique_lock lock(state->mutex);
        // Call numbers start at 1, so Stall's threshold of 0 stalls every access. StallFrom(p, 3)
        // lets accesses 1 and 2 pass.
        const int call = ++state->calls[path];
        if (std::this_thread::get_id() == window)
            ++state->onWindowThread;
        const auto stalls = [&] {
            const auto it = state->stalling.find(path);
            return it != state->stalling.end() && call >= it->second;
        };
        if (!stalls())
            return;
        ++state->stalled;
        // A multiset, since several threads may wait on one path; erasing by iterator removes only
        // this waiter's entry.
        const auto waiting = state->waiting.insert(path);
        state->released.wait(lock, [&] { return !stalls(); });
        state->waiting.erase(waiting);
        --state->stalled;
    });
}

TStalls::~TStalls()
{
    // Releases first, so no thread stays blocked inside the hook when it is removed.
    ReleaseAll();
    SetFileAccessHook({});
}

void TStalls::Stall(const QString& path)
{
    StallFrom(path, 0);
}

void TStalls::StallFrom(const QString& path, int call)
{
    std::lock_guard lock(FState->mutex);
    FState->stalling[QFile::encodeName(path)] = call;
    FState->released.notify_all();
}

void TStalls::ReleaseAll()
{
    std::lock_guard lock(FState->mutex);
    FState->stalling.clear();
    FState->released.notify_all();
}

void TStalls::ReleaseStalled()
{
    std::lock_guard lock(FState->mutex);
    // Drops the thresholds of the paths being waited on, so later accesses to them do not stall
    // either.
    for (const QByteArray& path : FState->waiting)
        FState->stalling.erase(path);
    FState->released.notify_all();
}

int TStalls::Stalled() const
{
    std::lock_guard lock(FState->mutex);
    return FState->stalled;
}

int TStalls::Calls(const QString& path) const
{
    std::lock_guard lock(FState->mutex);
    const auto it = FState->calls.find(QFile::encodeName(path));
    return it == FState->calls.end() ? 0 : it->second;
}

int TStalls::OnWindowThread() const
{
    std::lock_guard lock(FState->mutex);
    return FState->onWindowThread;
}
