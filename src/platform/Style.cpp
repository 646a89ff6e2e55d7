/*
 * Draws the frames of line edits from a cached pixmap when the painter would copy it onto whole
 * device pixels, and otherwise leaves them to the proxied style. A repeat of the last look is
 * copied from FLastPanel with no key built. Any other look is found in, or drawn into,
 * QPixmapCache under a key made from every field of the look.
 */
#include "platform/Style.h"

#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleOption>

#include <cmath>

TStyle::TStyle() = default;

void TStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    // A copy lands on the same device pixels only at a whole ratio and a plain shift; anything
    // else is drawn as the style draws it.
    const qreal ratio = painter && painter->device() ? painter->device()->devicePixelRatioF() : 0;
    // A ratio such as 1.5, or a shift of 10.5, would blur the copy. Frames larger than 4096 by 256
    // are never cached.
    if (element != PE_PanelLineEdit || !frame || ratio <= 0 || ratio != std::round(ratio) ||
        painter->transform().type() > QTransform::TxTranslate ||
        painter->transform().dx() != std::round(painter->transform().dx()) ||
        painter->transform().dy() != std::round(painter->transform().dy()) ||
        painter->opacity() != 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver ||
        option->rect.isEmpty() || option->rect.width() > 4096 || option->rect.height() > 256) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // The palette is compared by its cacheKey, so an unchanged palette matches without comparing
    // any colours.
    const TLook look{option->rect.size(), int(option->state),   option->palette.cacheKey(), ratio,
                     frame->lineWidth,    int(frame->features), int(option->direction)};
    // The isNull check guards the default look, which is otherwise never matched because empty
    // rectangles return earlier.
    if (look == FLastLook && !FLastPanel.isNull()) {
        painter->drawPixmap(option->rect.topLeft(), FLastPanel);
        return;
    }
    const QString key = QStringLiteral("kestrava-panel-%1x%2-%3-%4-%5-%6-%7-%8")
                            .arg(look.size.width())
                            .arg(look.size.height())
                            .arg(look.state)
                            .arg(look.palette)
                            .arg(look.ratio)
                            .arg(look.lineWidth)
                            .arg(look.features)
                            .arg(look.direction);
    QPixmap panel;
    if (!QPixmapCache::find(key, &panel)) {
        // A 200 by 24 frame at ratio 2 gives a 400 by 48 pixmap, which draws back at 200 by 24
        // logical pixels.
        panel = QPixmap(option->rect.size() * ratio);
        panel.setDevicePixelRatio(ratio);
        panel.fill(Qt::transparent);
        QStyleOptionFrame at(*frame);
        // The frame is drawn at the pixmap's origin and placed at the rectangle's corner when
        // copied.
        at.rect = QRect(QPoint(0, 0), option->rect.size());
        {
            // This painter must end before the pixmap is cached or drawn.
            QPainter into(&panel);
            QProxyStyle::drawPrimitive(element, &at, &into, widget);
        }
        QPixmapCache::insert(key, panel);
    }
    // FLastPanel keeps its own copy, so the panel stays usable even after QPixmapCache evicts it.
    FLastLook = look;
    FLastPanel = panel;
    painter->drawPixmap(option->rect.topLeft(), panel);
}
