#pragma once

#include "system/Rect.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// The small pure rules of gathering, showing and thumbnailing pictures. The handlers call
// these; each has a table test beside it.

// The part of a file name from its last "." to the end, the dot included, with ASCII A-Z
// lower-cased and every other character kept; empty when the name has no ".".
QString PictureExtension(const QString& name);

// True when the name's extension is non-empty and occurs anywhere in
// ".jpg.jpeg.bmp.xpm.png.tif". A substring test, so leading parts such as ".jp" or "." pass.
bool IsPictureName(const QString& name);

// The separator appended to a directory: "\" on Windows, "/" elsewhere.
QString PathSeparator();

// The directory with the separator appended, unless it already ends in "\" or "/" (either
// ends a path on every platform). An empty directory gives the separator alone.
QString BasePath(const QString& directory);

// How a picture of PW x PH is shown in a pane of CW x CH.
struct TScale
{
    bool Fitted = false; // the pane scales the picture down (its Proportional mode)
    double Scale = 1.0;  // the smaller of CW/PW and CH/PH when fitted, else 1
    QString Text;        // "1:1", or the rounded percentage followed by " %"
};

// The display rule for a picture in a pane. A picture larger than the pane in either direction
// is fitted; one whose width or height is 0 or below while the other side is too large cannot
// be fitted (the ratio would divide by zero), and no answer is given.
std::optional<TScale> ScaleFor(int PW, int PH, int CW, int CH);

// Where a W x H picture is drawn in a thumbnail of Edge pixels on a target whose client area
// is ClientWidth x ClientHeight. A picture no larger than the target is stretched over
// (0, 0, Edge-1, Edge-1); a larger one keeps its aspect ratio, its short side centred, the
// fitted side spanning offset to Edge-offset. W and H are a picture's size, never negative.
TRect ThumbnailRect(int W, int H, int Edge, int ClientWidth, int ClientHeight);

// The device pixels a rectangle of logical Left, Top, Right and Bottom edges (Right and Bottom
// excluded) covers at the device pixel ratio Ratio: each edge rounded on its own, so that
// rectangles that share an edge share it in device pixels too.
QRect DeviceRect(int Left, int Top, int Right, int Bottom, double Ratio);

// The device pixels that rectangle covers at the device pixel ratio Ratio, its edges rounded
// as the canvas rounds them (DeviceRect); an empty size when it covers none.
QSize ThumbnailDeviceSize(int W, int H, int Edge, int ClientWidth, int ClientHeight, double Ratio);

// Whether Qt's smooth scaling loses the colours of a picture of this format, which
// SmoothlyScaled then raises to full depth first: a reader's scaled decode does too. Any
// number is taken (a reader that cannot read its header may answer any as its format).
bool SmoothScalingLosesColours(QImage::Format format);

// The picture resampled smoothly to size (area averaging when shrinking), its colours kept.
QImage SmoothlyScaled(QImage image, QSize size);
