#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

class QWidget;

// Lets a top-level window paint at most once per interval. During a walk the path field
// changes thousands of times a second, and painting every change cost the window more than
// everything else it does for an entry, while a screen shows sixty frames a second at most.
// A paint asked for sooner is made when the interval is up, with everything that changed
// meanwhile; one asked for after a quiet moment is made at once. Only the window's own
// update requests are paced: repaint(), exposure and grabs paint as before.
class TPaintPacer : public QObject
{
public:
    static constexpr std::chrono::milliseconds kInterval{8};

    // Paces window's update requests; owned by the window.
    explicit TPaintPacer(QWidget* window, std::chrono::milliseconds interval = kInterval);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PaintNow();

    QWidget* const FWindow;
    const std::chrono::milliseconds FInterval;
    QElapsedTimer FSincePaint;
    QTimer FLater;
    bool FHeld = false;
    bool FDelivering = false;
};
