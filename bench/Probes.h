#pragma once

#include <QObject>

#include <vector>

class TImage;

// Counts the turns of the message loop. It keeps one posted event of its own in the queue;
// each turn that hands out posted events delivers it, and the probe posts the next one. Qt
// holds back an event posted while the queue is being handed out until the following turn,
// so each turn delivers it once. The time between two deliveries is the longest a click, a
// key or a repaint would have waited: what a person feels as a frozen window.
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
    std::vector<double> FTurns;
};

// Watches a picture pane: when did it first finish painting a picture that was set after
// Arm. The pane's own picture signal marks a new picture; the paint that follows is timed
// to its end.
class TPaneProbe : public QObject
{
public:
    explicit TPaneProbe(TImage* pane);
    ~TPaneProbe() override;

    void Arm();
    // NowMs at the end of the first such paint; negative while there was none.
    double FirstPicturePainted() const { return FPainted; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TImage* FPane;
    bool FArmed = false;
    bool FPictureSet = false;
    bool FInPaint = false;
    double FPainted = -1;
};

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM, ...); -1 when it cannot be read.
// pid 0 is this process.
double ProcStatusBytes(long long pid, const char* field);
