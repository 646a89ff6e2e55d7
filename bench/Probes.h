#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class QWidget;
class TImage;

// Counts the turns of the message loop. It keeps one posted event of its own in the queue;
// each turn that hands out posted events delivers it, and the probe posts the next one. Qt
// holds back an event posted while the queue is being handed out until the following turn,
// so each turn delivers it once. The time between two deliveries is the longest a click, a
// key or a repaint would have waited: what a person feels as a frozen window.
// Within a millisecond of the last delivery the next one waits for a timer instead: an
// event always in the queue would keep a loop that waits for a decode from ever sleeping,
// and the spinning thread would take a core from the helpers it waits for.
class TTurnProbe : public QObject
{
public:
    void Start();
    void Stop();
    // When each turn came, in NowMs time.
    const std::vector<double>& Turns() const { return FTurns; }

protected:
    void customEvent(QEvent* event) override;

private:
    void Post();
    bool FRunning = false;
    QTimer FLater;
    std::vector<double> FTurns;
};

// Watches a picture pane: when did it first finish painting a picture that was set after
// Arm. The pane's own picture signal marks a new picture; the paint that follows is timed
// to its end.
class TPaneProbe : public QObject
{
public:
    // With photosOnly, a picture of the pane's own size does not count: that is the canvas the
    // wait notice is drawn on, while a photo keeps its own, larger size.
    explicit TPaneProbe(TImage* pane, bool photosOnly = false);
    ~TPaneProbe() override;

    void Arm();
    // NowMs at the end of the first such paint; negative while there was none.
    double FirstPicturePainted() const { return FPainted; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TImage* FPane;
    bool FPhotosOnly;
    bool FArmed = false;
    bool FPictureSet = false;
    bool FInPaint = false;
    double FPainted = -1;
};

// Measures how long the window leaves the desktop unanswered, from three sides, none of which
// goes through the program's handlers (a wait holds those):
//  - a timer of Qt's own every 10 ms: the longest interval between two of its ticks;
//  - a repaint of one widget asked for on each tick: the longest from update() to the end of
//    its paint;
//  - an assistive tool on a thread of its own that asks for a widget's accessible name and
//    description every 10 ms, as a bridge's calls reach the GUI thread (a queued call): the
//    longest a question waited for its answer.
// A question still open when the probe stops counts with the time it has waited so far.
class TAliveProbe : public QObject
{
public:
    TAliveProbe(QWidget* painted, QWidget* asked);
    ~TAliveProbe() override;

    void Start();
    void Stop();

    double LongestTick() const { return FLongestTick; }
    // The interval from Start to the first tick, which holds the work of the command that
    // follows Start up to its first wait or message turn; and the longest interval after it.
    double FirstTick() const { return FFirstTick; }
    double LongestLaterTick() const { return FLongestLaterTick; }
    double LongestPaint() const { return FLongestPaint; }
    double LongestAnswer() const;
    int Ticks() const { return FTicks; }
    int Paints() const { return FPaints; }
    int Answers() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Tick();
    void Interval(double ms); // between two ticks, or from Start or to Stop
    void Ask();               // the assistive tool's thread
    void Answer(double asked);

    QPointer<QWidget> FPainted, FAsked;
    QTimer FTimer;
    double FLastTick = 0;
    double FLongestTick = 0;
    double FFirstTick = -1;
    double FLongestLaterTick = 0;
    double FPaintAsked = -1; // when the repaint now awaited was asked for
    double FLongestPaint = 0;
    int FTicks = 0, FPaints = 0;

    mutable std::mutex FMutex;
    std::condition_variable FWake;
    std::thread FTool;
    bool FStopping = false;
    double FOpenSince = -1; // when the question now open was asked
    double FLongestAnswer = 0;
    int FAnswers = 0;
};

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM, ...); -1 when it cannot be read.
// pid 0 is this process.
double ProcStatusBytes(long long pid, const char* field);
