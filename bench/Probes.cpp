/*
 * Implements three probes of a window's responsiveness and a reader of /proc status fields, all
 * timed with NowMs. The turn probe keeps one low-priority event of its own posted and stamps each
 * delivery, falling back to a 1 ms single-shot timer when deliveries come too close together. The
 * pane probe waits for a non-empty picture set after Arm, then delivers the next paint itself and
 * stamps its end. The alive probe combines 10 ms ticks, one repaint asked for per tick, and a
 * thread whose queued questions the GUI thread answers; the mutex guards only what that thread
 * shares.
 */
#include "Probes.h"

#include "Stats.h"
#include "platform/Image.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QWidget>

#include <algorithm>
#include <chrono>

namespace {
// A type registered once per process, so removePostedEvents in Stop takes out only this probe's
// own events.
const QEvent::Type kTurnEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

void TTurnProbe::Start()
{
    // A fresh QTimer is not single-shot, so this marks the first Start: later starts skip the
    // connect, which would otherwise post twice per timeout.
    if (!FLater.isSingleShot()) {
        FLater.setSingleShot(true);
        FLater.setTimerType(Qt::PreciseTimer);
        connect(&FLater, &QTimer::timeout, this, [this] { Post(); });
    }
    FTurns.clear();
    FRunning = true;
    Post();
}

void TTurnProbe::Stop()
{
    FRunning = false;
    FLater.stop();
    // Without this, an event left in the queue plus the one the next Start posts would keep two in
    // circulation, and each turn would be stamped twice.
    QCoreApplication::removePostedEvents(this, kTurnEvent);
}

void TTurnProbe::Post()
{
    // Low priority places it behind other posted events of the same turn.
    QCoreApplication::postEvent(this, new QEvent(kTurnEvent), Qt::LowEventPriority);
}

void TTurnProbe::customEvent(QEvent* event)
{
    if (event->type() != kTurnEvent || !FRunning)
        return;
    const double now = NowMs();
    // With the last turn at 100.0 and this one at 100.4, soon is true and the timer waits 1 ms; at
    // 101.5 the next event is posted at once.
    const bool soon = !FTurns.empty() && now - FTurns.back() < 1.0;
    FTurns.push_back(now);
    if (soon)
        FLater.start(1);
    else
        Post();
}

TPaneProbe::TPaneProbe(TImage* pane, bool photosOnly) : FPane(pane), FPhotosOnly(photosOnly)
{
    connect(&pane->Picture(), &TPicture::Changed, this, [this] {
        const TPicture& p = FPane->Picture();
        // Only changes after Arm count, and never to an empty picture; with photosOnly a picture
        // exactly the pane's size is passed over.
        if (FArmed && !p.Empty() && !(FPhotosOnly && QSize(p.Width(), p.Height()) == FPane->size()))
            FPictureSet = true;
    });
    pane->installEventFilter(this);
}

TPaneProbe::~TPaneProbe()
{
    FPane->removeEventFilter(this);
}

void TPaneProbe::Arm()
{
    FArmed = true;
    FPictureSet = false;
    FPainted = -1;
}

bool TPaneProbe::eventFilter(QObject* watched, QEvent* event)
{
    // Only the pane's first paint after a counted picture is taken over; every other event goes on
    // as usual.
    if (watched != FPane || event->type() != QEvent::Paint || FInPaint || !FPictureSet ||
        FPainted >= 0 || FPane->Picture().Empty())
        return false;
    // Deliver the paint here, so that the time taken is that of its end.
    FInPaint = true;
    static_cast<QObject*>(FPane)->event(event);
    FInPaint = false;
    FPainted = NowMs();
    // Returning true keeps Qt from delivering the same paint a second time.
    return true;
}

TAliveProbe::TAliveProbe(QWidget* painted, QWidget* asked) : FPainted(painted), FAsked(asked)
{
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(10);
    connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
    if (FPainted)
        FPainted->installEventFilter(this);
}

TAliveProbe::~TAliveProbe()
{
    Stop();
    if (FPainted)
        FPainted->removeEventFilter(this);
}

void TAliveProbe::Start()
{
    // Stopping first joins any thread of an earlier Start before FTool is assigned again.
    Stop();
    FLongestTick = FLongestLaterTick = FLongestPaint = FLongestAnswer = 0;
    FFirstTick = -1;
    FTicks = FPaints = FAnswers = 0;
    FPaintAsked = -1;
    FOpenSince = -1;
    FStopping = false;
    FLastTick = NowMs();
    FTimer.start();
    // The thread starts last, after FStopping is cleared, so Ask does not exit at once.
    FTool = std::thread([this] { Ask(); });
}

void TAliveProbe::Stop()
{
    // An unjoinable thread means no Start is running, so a second Stop, or one without Start,
    // changes nothing.
    if (!FTool.joinable())
        return;
    FTimer.stop();
    const double now = NowMs();
    // The stretch from the last tick to Stop is counted as an interval too.
    Interval(now - FLastTick);
    if (FPaintAsked >= 0)
        FLongestPaint = std::max(FLongestPaint, now - FPaintAsked);
    FPaintAsked = -1;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Set under the lock so that Ask, in either of its waits, sees it once woken.
        FStopping = true;
        if (FOpenSince >= 0)
            FLongestAnswer = std::max(FLongestAnswer, now - FOpenSince);
        FOpenSince = -1;
    }
    FWake.notify_all();
    FTool.join();
    // A question posted but not yet answered must not be answered into the next start.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

double TAliveProbe::LongestAnswer() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FLongestAnswer;
}

int TAliveProbe::Answers() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FAnswers;
}

void TAliveProbe::Interval(double ms)
{
    FLongestTick = std::max(FLongestTick, ms);
    if (FFirstTick < 0)
        FFirstTick = ms;
    else
        FLongestLaterTick = std::max(FLongestLaterTick, ms);
}

void TAliveProbe::Tick()
{
    const double now = NowMs();
    Interval(now - FLastTick);
    FLastTick = now;
    ++FTicks;
    // Only one repaint is awaited at a time; the next tick asks again only after the paint clears
    // FPaintAsked.
    if (FPainted && FPaintAsked < 0) {
        FPaintAsked = now;
        FPainted->update();
    }
}

bool TAliveProbe::eventFilter(QObject* watched, QEvent* event)
{
    // Paints that no tick asked for pass through untimed.
    if (watched != FPainted || event->type() != QEvent::Paint || FPaintAsked < 0)
        return false;
    // Deliver the paint here, so that the time taken is that of its end.
    static_cast<QObject*>(FPainted.data())->event(event);
    FLongestPaint = std::max(FLongestPaint, NowMs() - FPaintAsked);
    FPaintAsked = -1;
    ++FPaints;
    return true;
}

void TAliveProbe::Ask()
{
    // The lock is held except inside the waits, which release it while they block.
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FStopping) {
        const double asked = NowMs();
        FOpenSince = asked;
        QMetaObject::invokeMethod(
            this, [this, asked] { Answer(asked); }, Qt::QueuedConnection);
        // Waits until Answer clears FOpenSince; the following 10 ms pause starts from the answer,
        // so a slow answer also spaces the questions out.
        FWake.wait(lock, [this] { return FStopping || FOpenSince < 0; });
        FWake.wait_for(lock, std::chrono::milliseconds(10), [this] { return FStopping; });
    }
}

void TAliveProbe::Answer(double asked)
{
    // What a screen reader asks of a widget it reads: its name and description.
    QString text;
    if (FAsked) {
        // With no accessible interface the text stays empty, but the question is still answered.
        if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(FAsked))
            text = face->text(QAccessible::Name) + face->text(QAccessible::Description);
    }
    // The time is taken after the text is read, so the answer's own work is counted.
    const double now = NowMs();
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FOpenSince != asked)
            return; // a question of an earlier start, or one already counted at Stop
        FLongestAnswer = std::max(FLongestAnswer, now - asked);
        FOpenSince = -1;
        ++FAnswers;
    }
    FWake.notify_all();
}

double ProcStatusBytes(long long pid, const char* field)
{
    // Any pid of 0 or below reads this process.
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid)
                         : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            // "VmRSS:\t  12345 kB" leaves "12345 kB" after the key and simplified(), so the result
            // is 12345 × 1024 = 12641280.
            const QList<QByteArray> parts = line.mid(key.size()).simplified().split(' ');
            return parts.value(0).toDouble() * 1024; // the kernel writes kB
        }
    }
    // A field not present in the file gives -1, as does an unreadable file.
    return -1;
}
