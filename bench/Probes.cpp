#include "Probes.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>

#include "Stats.h"
#include "platform/Image.h"

namespace {
const QEvent::Type kTurnEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

void TTurnProbe::Start()
{
    FTurns.clear();
    FRunning = true;
    Post();
}

void TTurnProbe::Stop()
{
    FRunning = false;
    QCoreApplication::removePostedEvents(this, kTurnEvent);
}

void TTurnProbe::Post()
{
    QCoreApplication::postEvent(this, new QEvent(kTurnEvent), Qt::LowEventPriority);
}

void TTurnProbe::customEvent(QEvent* event)
{
    if (event->type() != kTurnEvent || !FRunning)
        return;
    FTurns.push_back(NowMs());
    Post();
}

TPaneProbe::TPaneProbe(TImage* pane) : FPane(pane)
{
    connect(&pane->Picture(), &TPicture::Changed, this, [this] {
        if (FArmed && !FPane->Picture().Empty())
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
    if (watched != FPane || event->type() != QEvent::Paint || FInPaint || !FPictureSet ||
        FPainted >= 0 || FPane->Picture().Empty())
        return false;
    // Deliver the paint here, so that the time taken is that of its end.
    FInPaint = true;
    static_cast<QObject*>(FPane)->event(event);
    FInPaint = false;
    FPainted = NowMs();
    return true;
}

double ProcStatusBytes(long long pid, const char* field)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid)
                         : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            const QList<QByteArray> parts = line.mid(key.size()).simplified().split(' ');
            return parts.value(0).toDouble() * 1024; // the kernel writes kB
        }
    }
    return -1;
}
