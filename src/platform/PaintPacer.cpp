#include "platform/PaintPacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

TPaintPacer::TPaintPacer(QWidget* window, std::chrono::milliseconds interval)
    : QObject(window), FWindow(window), FInterval(interval)
{
    FLater.setSingleShot(true);
    FLater.setTimerType(Qt::PreciseTimer);
    connect(&FLater, &QTimer::timeout, this, &TPaintPacer::PaintNow);
    window->installEventFilter(this);
}

bool TPaintPacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != FWindow || event->type() != QEvent::UpdateRequest || FDelivering)
        return false;
    const auto interval = qint64(FInterval.count());
    if (!FSincePaint.isValid() || FSincePaint.elapsed() >= interval) {
        FLater.stop();
        FHeld = false;
        FSincePaint.start();
        return false;
    }
    // Qt asks for no further paint until this request is handled, so it is handled later
    // rather than dropped.
    if (!FHeld) {
        FHeld = true;
        FLater.start(int(interval - FSincePaint.elapsed()));
    }
    return true;
}

void TPaintPacer::PaintNow()
{
    if (!FHeld)
        return;
    FHeld = false;
    FSincePaint.start();
    FDelivering = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(FWindow, &request);
    FDelivering = false;
}
