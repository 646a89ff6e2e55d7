#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

class QWidget;

// Lets a top-level window paint a burst of changes at most once per interval. During a walk
// the path field changes thousands of times a second, and painting every change cost the
// window more than everything else it does for an entry, while a screen shows sixty frames a
// second at most. A window may paint twice in quick succession (the wait notice, then the
// picture) without waiting; beyond that, a paint asked for sooner is made when its interval
// is up, with everything that changed meanwhile. Only the window's own update requests are
// paced: repaint(), exposure and grabs paint as before.
class TPaintPacer : public QObject
{
public:
    static constexpr std::chrono::milliseconds kInterval{8};

    // Paces window's update requests; owned by the window.
    explicit TPaintPacer(QWidget* window, std::chrono::milliseconds interval = kInterval);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Paints that may be made at once: one more for every interval that passed, up to two.
    double Allowance();
    void PaintNow();

    QWidget* const FWindow;
    const std::chrono::milliseconds FInterval;
    double FAllowance = 2;
    QElapsedTimer FSinceCounted;
    // Active while a paint is held.
    QTimer FLater;
    bool FDelivering = false;
};
