#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// A file system in which chosen paths stall until they are let go: every access of the
// program's file layer asks here first, on the thread that makes it, and is counted.
class TStalls
{
public:
    TStalls();
    ~TStalls();
    TStalls(const TStalls&) = delete;
    TStalls& operator=(const TStalls&) = delete;

    // A folder's listing is asked with its path and a trailing separator.
    void Stall(const QString& path);
    // Only the path's accesses from the call-th on stall (counted as Calls counts them); an
    // access stalled now whose number is below it goes on.
    void StallFrom(const QString& path, int call);
    void ReleaseAll();
    // Lets go the paths that stall at this moment; the others stay as they are.
    void ReleaseStalled();
    // How many accesses are stalled at this moment.
    int Stalled() const;
    // How many accesses were asked for the path, and how many on the thread that made this.
    int Calls(const QString& path) const;
    int OnWindowThread() const;

private:
    struct TState
    {
        mutable std::mutex mutex;
        std::condition_variable released;
        std::map<QByteArray, int> stalling; // from which access on
        std::multiset<QByteArray> waiting;
        std::map<QByteArray, int> calls;
        int stalled = 0;
        int onWindowThread = 0;
    };
    std::shared_ptr<TState> FState;
};
