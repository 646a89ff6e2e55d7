/*
 * Paces one window's update requests through an event filter: an allowance grows by one for each
 * interval that passes, up to two, and each request let through spends one. A request that finds
 * less than one is swallowed, and a timer sends it again later through PaintNow, which the filter
 * lets pass because FDelivering is set.
 */
#include "platform/PaintPacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kBurst = 2;
}

TPaintPacer::TPaintPacer(QWidget* window, std::chrono::milliseconds interval)
    : QObject(window), FWindow(window), FInterval(interval)
{
    FLater.setSingleShot(true);
    FLater.setTimerType(Qt::PreciseTimer);
    connect(&FLater, &QTimer::timeout, this, &TPaintPacer::PaintNow);
    window->installEventFilter(this);
    FSinceCounted.start();
}

double TPaintPacer::Allowance()
{
    const qint64 elapsed = FSinceCounted.nsecsElapsed();
    FSinceCounted.start();
    const double interval = double(std::chrono::nanoseconds(FInterval).count());
    FAllowance = std::min(kBurst, FAllowance + double(elapsed) / interval);
    return FAllowance;
}

bool TPaintPacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != FWindow || event->type() != QEvent::UpdateRequest || FDelivering)
        return false;
    // A paint is already held, and it will show this change too.
    if (FLater.isActive())
        return true;
    if (Allowance() >= 1) {
        FAllowance -= 1;
        return false;
    }
    // Qt asks for no further paint until this request is handled, so it is handled later
    // rather than dropped.
    const double wait = (1 - FAllowance) * double(FInterval.count());
    FLater.start(std::max(1, int(std::ceil(wait))));
    return true;
}

void TPaintPacer::PaintNow()
{
    Allowance();
    FAllowance = std::max(0.0, FAllowance - 1);
    FDelivering = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(FWindow, &request);
    FDelivering = false;
}
