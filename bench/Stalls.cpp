/*
 * Builds a three-level folder of copied pictures and walks it with the program's file layer made
 * to stall on chosen paths, then reports two rows and a figures object. TStallingShare installs a
 * file-access hook for its lifetime: paths given to StallOnce sleep a fixed time on their first
 * access, and paths given to Hold block until Release, with Stalled counting the threads parked
 * there. The first part times one walk per run against a liveness probe. The second presses Stop
 * while one chosen call is blocked and times the click to the walk's stop message, releasing every
 * held path as soon as that message appears.
 */
#include "Stalls.h"

#include "BenchDialogs.h"
#include "Corpus.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Report.h"
#include "Stats.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "support/PostedInput.h"
#include "system/FileAccess.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Chosen paths stall: for a fixed time (each once), or until let go.
class TStallingShare
{
public:
    // The hook runs on whichever thread makes the file call, so every access to the shared state
    // goes through its mutex.
    TStallingShare() : FState(std::make_shared<TState>())
    {
        // The hook captures its own shared pointer to the state, so a call already inside the hook
        // still has valid state while the object is being destroyed.
        const auto state = FState;
        SetFileAccessHook([state](const QByteArray& path) {
            std::unique_lock lock(state->mutex);
            // Erasing makes a once-path stall only on its first access. The lock is dropped before
            // sleeping so other threads' calls, and StallOnce or Hold, are not held up for the
            // whole stall.
            if (state->once.erase(path)) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(state->stallMs));
                return;
            }
            if (!state->held.count(path))
                return;
            ++state->stalled;
            // The count of parked threads goes up before the wait and down after it, so Stalled
            // reports only threads that are blocked right now. The predicate rechecks the path, so
            // a wakeup that leaves it held keeps waiting.
            state->released.wait(lock, [&] { return !state->held.count(path); });
            --state->stalled;
        });
    }
    // Release comes first so that any thread parked in the hook wakes up before the hook is
    // removed; otherwise it would wait for a notify that never comes.
    ~TStallingShare()
    {
        Release();
        SetFileAccessHook({});
    }
    // One stall time is shared by every once-path, so the value from the last call applies to all
    // of them.
    void StallOnce(const QString& path, int ms)
    {
        std::lock_guard lock(FState->mutex);
        FState->stallMs = ms;
        // Encoded with the file-name encoding, so that it compares equal to the byte path the hook
        // receives.
        FState->once.insert(QFile::encodeName(path));
    }
    void Hold(const QString& path)
    {
        std::lock_guard lock(FState->mutex);
        FState->held.insert(QFile::encodeName(path));
    }
    // Clears every held path at once and wakes each waiter. Once-paths that have not been reached
    // yet are kept.
    void Release()
    {
        std::lock_guard lock(FState->mutex);
        FState->held.clear();
        FState->released.notify_all();
    }
    // The stop probe reads this to tell when the walk is parked on as many held paths as it
    // expects.
    int Stalled() const
    {
        std::lock_guard lock(FState->mutex);
        return FState->stalled;
    }

private:
    struct TState
    {
        mutable std::mutex mutex;
        std::condition_variable released;
        std::set<QByteArray> once, held;
        int stallMs = 0;
        int stalled = 0;
    };
    std::shared_ptr<TState> FState;
};

// root/a_*.jpg, then root/sub/b_*.jpg and root/sub/deep/c_*.jpg: the pictures split in three.
QString MakeShare(const QString& root, const QStringList& pictures, QStringList* files)
{
    // Pictures go round the three folders in turn. For example, index 4 lands in root/sub as
    // b_0004.jpg, and index 3 lands in root as a_0003.jpg, which is the file the stall runs use as
    // files[3].
    const QStringList folders = {root, root + "/sub", root + "/sub/deep"};
    for (const QString& folder : folders)
        QDir().mkpath(folder);
    for (int i = 0; i < pictures.size(); ++i) {
        const QString name = QStringLiteral("%1/%2_%3.jpg")
                                 .arg(folders[i % 3])
                                 .arg(QChar('a' + i % 3))
                                 .arg(i, 4, 10, QLatin1Char('0'));
        // A copy left by an earlier run is reused. A failed copy gives an empty result, which the
        // caller takes to mean the share could not be made.
        if (!QFile::exists(name) && !QFile::copy(pictures[i], name))
            return {};
        files->append(name);
    }
    return root;
}

} // namespace

// Each part runs `runs` times. Every run clears the list and settles first, and creates a fresh
// stalling share that is scoped to that run, so stalls never carry over from one run to the next.
void AddStallRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs,
                  const QStringList& pictures, const QString& scratch, int runs, int stallMs)
{
    report.AddSection(QStringLiteral("A share that stalls: file-system calls off the window"));
    QStringList files;
    const QString share = MakeShare(scratch + QStringLiteral("/share"), pictures, &files);
    // Both parts index fixed entries of the file list (files[0], files[3]), so a share with too
    // few pictures is reported as a note and gets no rows.
    if (share.isEmpty() || files.size() < 6) {
        report.AddNote(QStringLiteral("The stalling share could not be made."));
        return;
    }

    // 1: a walk through one stalling open and one stalling listing.
    std::vector<double> longest, tick, paint, answer, total;
    int entries = 0;
    for (int run = 0; run < runs; ++run) {
        Say(QStringLiteral("walk over a stalling share, run %1 of %2").arg(run + 1).arg(runs));
        form.ActionClear->trigger();
        Settle();
        // From here until the end of this iteration, file calls go through the hook.
        TStallingShare stalls;
        stalls.StallOnce(files[3], stallMs);
        // The deepest folder, written with a trailing slash, is the listing that stalls once.
        stalls.StallOnce(share + QStringLiteral("/sub/deep/"), stallMs);
        dialogs.QueueDirectory(share);
        TAliveProbe alive(form.Image, form.FileListBox);
        // The trigger returns only when the walk has finished, so the time around it is the whole
        // walk, both stalls included.
        const double t0 = NowMs();
        alive.Start();
        form.ActionOpenAllSubDirs->trigger();
        alive.Stop();
        total.push_back(NowMs() - t0);
        tick.push_back(alive.LongestTick());
        paint.push_back(alive.LongestPaint());
        answer.push_back(alive.LongestAnswer());
        // A run's worst figure is the longest of the three waits. Its median and p95 over the runs
        // fill the row, and the p95 is held to 100 ms.
        longest.push_back(
            std::max({alive.LongestTick(), alive.LongestPaint(), alive.LongestAnswer()}));
        // Only the last run's entry count is kept for the row's note.
        entries = form.FileListBox->Count();
    }
    const TSummary worst = Summarize(longest);
    // The ratio in the note divides this median by one stall. For example, a 4.2 s walk with
    // stallMs 2000 reads "2.10 stalls' worth" for its two stalled calls.
    const double walk = Summarize(total).median;
    report.Add({QStringLiteral("Walk of %1 pictures over a share whose one open and one listing "
                               "each stall %2 s: longest a paint or an assistive question waits")
                    .arg(files.size())
                    .arg(stallMs / 1000.0),
                FormatMs(worst.median), FormatMs(worst.p95),
                QStringLiteral("longest of the runs: a 10 ms timer's tick %1, a repaint %2, an "
                               "assistive question %3; %4 entries; the walk took %5 s, %6 "
                               "stalls' worth for its two stalled calls")
                    .arg(FormatMs(Summarize(tick).max), FormatMs(Summarize(paint).max),
                         FormatMs(Summarize(answer).max))
                    .arg(entries)
                    .arg(walk / 1000, 0, 'f', 2)
                    .arg(walk / stallMs, 0, 'f', 2),
                QStringLiteral("≤ 100 ms"), AtMost(worst.p95, 100)});

    // 2: Stop while a listing stalls, an open stalls (the walk's first display's, and a later
    // thumbnail's), a decode hangs.
    QString hanging = share + QStringLiteral("/a_hang.jpg");
    // The decode case is only run when this file could be made.
    const bool canHang = MakeHangingJpeg(share + QStringLiteral("/b_hang.jpg"));
    hanging = share + QStringLiteral("/b_hang.jpg");
    std::vector<double> latency;
    QStringList kinds;
    for (int run = 0; run < runs; ++run) {
        // Four cases per run: each holds a different call when Stop comes, and the decode case has
        // no held path and instead waits for the hanging file to show up in the list.
        for (const std::string kind : {"listing", "first display", "open", "decode"}) {
            if (kind == "decode" && !canHang)
                continue;
            form.ActionClear->trigger();
            Settle();
            TStallingShare stalls;
            // What the walk waits for when Stop comes; every folder below stalls too.
            const QString held = kind == "listing"         ? share + QStringLiteral("/sub/")
                                 : kind == "first display" ? files[0]
                                 : kind == "open"          ? files[3]
                                                           : QString();
            if (!held.isEmpty())
                stalls.Hold(held);
            // The sub folder is held in every case, so the walk cannot get past the root whatever
            // the case. In the listing case this is the same path as the case's own hold, and the
            // set keeps it once.
            stalls.Hold(share + QStringLiteral("/sub/"));
            // The first display's open stalled beside the folder below: nothing else can
            // hold the walk then.
            const int stalledWhenReady = kind == "first display" ? 2 : 1;
            double clicked = -1;
            QTimer probe;
            probe.setInterval(2);
            // Polls every 2 ms, but clicks only once and only while the window is waiting. The
            // decode case is ready once the list's last entry is the hanging file; the other cases
            // are ready once enough threads are parked in the hook.
            QObject::connect(&probe, &QTimer::timeout, [&] {
                if (clicked >= 0 || !TApplication::Waiting())
                    return;
                const bool ready =
                    held.isEmpty()
                        ? form.FileListBox->Count() > 0 &&
                              form.FileListBox->Item(form.FileListBox->Count() - 1) == hanging
                        : stalls.Stalled() >= stalledWhenReady;
                if (!ready)
                    return;
                clicked = NowMs();
                PostClick(form.ButtonBreak);
            });
            // The hanging file is present only in the decode case, so that in the other cases the
            // walk is not held up by its decode.
            if (kind != "decode")
                QFile::remove(hanging);
            else
                MakeHangingJpeg(hanging);
            // The walk's end is its stop message. The selection of entry 0 after it shows
            // the first picture again, which would wait for its stalled open: let go then.
            double ended = -1;
            // The lambda captures locals of this iteration by reference, which is why the
            // connection is cut further down before they go out of scope.
            const QMetaObject::Connection stopped = QObject::connect(
                form.EditFileName, &QLineEdit::textChanged, [&](const QString& text) {
                    if (ended >= 0 || text != QLatin1String("User pressed STOP Button"))
                        return;
                    ended = NowMs();
                    stalls.Release();
                });
            probe.start();
            dialogs.QueueDirectory(share);
            form.ActionOpenAllSubDirs->trigger();
            // If the stop message never came, the trigger's return counts as the end.
            if (ended < 0)
                ended = NowMs();
            QObject::disconnect(stopped);
            probe.stop();
            // Released again for the case where no stop message came, so the share's destructor
            // does not have parked threads to wake.
            stalls.Release();
            // Cases where the probe never clicked add no latency, so the row's count of stops can
            // be lower than runs × cases.
            if (clicked >= 0) {
                latency.push_back(ended - clicked);
                kinds << QStringLiteral("%1 %2").arg(QString::fromStdString(kind),
                                                     FormatMs(ended - clicked));
            }
        }
    }
    QFile::remove(hanging);
    const TSummary stop = Summarize(latency);
    report.Add({QStringLiteral("Stop during a stalled listing, a stalled open (of the first "
                               "display, of a thumbnail) and a hanging decode: the click to "
                               "the walk's end (%1 stops)")
                    .arg(latency.size()),
                FormatMs(stop.median), FormatMs(stop.max),
                QStringLiteral("worst in the p95 column; %1").arg(kinds.join(QStringLiteral(", "))),
                QStringLiteral("≤ 200 ms"),
                AtMost(latency.empty() ? std::optional<double>() : stop.max, 200)});
    // The longest wait is stored as the p95 over runs, the same figure the first row checks.
    report.Figures()[QStringLiteral("stalls")] =
        QJsonObject{{QStringLiteral("stallMs"), stallMs},
                    {QStringLiteral("walkMs"), walk},
                    {QStringLiteral("longestUnanswered"), worst.p95},
                    {QStringLiteral("stopMedian"), stop.median},
                    {QStringLiteral("stopWorst"), stop.max}};
}
