#pragma once

#include "platform/Canvas.h"
#include "platform/Picture.h"

#include <QImage>
#include <QRect>
#include <QWidget>

// Where the pane draws a picture of the given size inside a client area of the given size,
// in logical pixels. Proportional shrinks a picture larger than the area to fit it, keeping
// its aspect ratio; Stretch scales any picture to the area (keeping the aspect ratio when
// Proportional is on too); Center centres the result, so a picture larger than the area is
// clipped on both sides. Divisions truncate toward zero.
QRect PaneDrawRect(QSize picture, QSize client, bool center, bool stretch, bool proportional);

// The picture pane. It shows its picture by PaneDrawRect, resampled smoothly at the
// screen's device resolution; the resampled picture is kept for the repaints that follow
// until the picture, the pane's size or the device pixel ratio changes.
class TImage : public QWidget
{
    Q_OBJECT
    // So the Designer form can store them (as properties with stdset="0").
    Q_PROPERTY(bool Center READ Center WRITE SetCenter)
    Q_PROPERTY(bool Stretch READ Stretch WRITE SetStretch)
    Q_PROPERTY(bool Proportional READ Proportional WRITE SetProportional)
public:
    // A pane without a parent measures 90 by 90 until something sizes it.
    explicit TImage(QWidget* parent = nullptr);

    bool Center() const { return FCenter; }
    void SetCenter(bool on);
    bool Stretch() const { return FStretch; }
    void SetStretch(bool on);
    bool Proportional() const { return FProportional; }
    void SetProportional(bool on);

    int ClientWidth() const { return contentsRect().width(); }
    int ClientHeight() const { return contentsRect().height(); }

    TPicture& Picture() { return FPicture; }
    const TPicture& Picture() const { return FPicture; }

    // The canvas of the picture's bitmap. While the picture is empty it first becomes a blank
    // bitmap of the pane's width and height (at the pane's device pixel ratio). Drawing on
    // the canvas is drawing into the picture.
    TCanvas& Canvas();

    // How often the pane has resampled its picture for display.
    int RescaleCount() const { return FRescaleCount; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QImage& DisplayImage(const QImage& source, QSize deviceSize);

    TPicture FPicture;
    TCanvas FCanvas;
    bool FCenter = false;
    bool FStretch = false;
    bool FProportional = false;

    QImage FScaled;
    qint64 FScaledSourceKey = 0;
    int FRescaleCount = 0;
};
