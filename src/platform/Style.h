#pragma once

#include <QProxyStyle>

// The application's style: the platform's own, with the one thing it draws often and slowly
// drawn from a cache. The path field changes its text on every entry of a walk, and each
// repaint had its antialiased frame stroked anew: a fifth of the window's time in a walk over
// small pictures. The frame depends only on its size, state and palette, so it is drawn once
// per look and copied afterwards.
class TStyle : public QProxyStyle
{
public:
    TStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    // The last look drawn, so that the usual repaint needs no key text made and looked up.
    struct TLook
    {
        QSize size;
        int state = 0;
        qint64 palette = 0;
        qreal ratio = 0;
        int lineWidth = 0;
        int features = 0;
        int direction = 0;
        bool operator==(const TLook&) const = default;
    };
    mutable TLook FLastLook;
    mutable QPixmap FLastPanel;
};
