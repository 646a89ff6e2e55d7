#pragma once

#include <QCoreApplication>
#include <QMouseEvent>
#include <QRectF>
#include <QWidget>

// A press and a release queued for the button, as a click waits in the window system until
// the program's next message turn. Header only: the benchmark, which links no test library,
// clicks this way too.
inline void PostClick(QWidget* button)
{
    const QPointF at = QRectF(button->rect()).center();
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(
            button,
            new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton,
                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier));
}
