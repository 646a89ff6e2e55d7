#pragma once

#include "system/Rect.h"

#include <QColor>

#include <functional>

class QString;
class TBitmap;

// Drawing on a bitmap in its logical coordinates. The brush colour is kept between calls;
// text uses the application's default font in black.
class TCanvas
{
public:
    explicit TCanvas(TBitmap* bitmap = nullptr) : FBitmap(bitmap) {}

    TBitmap* Bitmap() const { return FBitmap; }
    void SetBitmap(TBitmap* bitmap) { FBitmap = bitmap; }

    // Called after every drawing operation; the pane repaints through it.
    void SetOnChange(std::function<void()> onChange) { FOnChange = std::move(onChange); }

    QColor BrushColor() const { return FBrushColor; }
    void SetBrushColor(const QColor& color) { FBrushColor = color; }

    // Fills the rectangle with the brush; its right column and bottom row stay untouched.
    void FillRect(const TRect& rect);

    // The width of the text in the font TextOut draws it with.
    int TextWidth(const QString& text) const;
    // Draws the text with the top-left corner of its box at (x, y).
    void TextOut(int x, int y, const QString& text);

    // Draws the whole source bitmap scaled smoothly to the rectangle's size, its top-left
    // corner at (Left, Top). An empty source or an empty rectangle draws nothing.
    void StretchDraw(const TRect& rect, const TBitmap& source);

private:
    bool PrepareTarget();
    void Changed();

    TBitmap* FBitmap = nullptr;
    QColor FBrushColor = Qt::white;
    std::function<void()> FOnChange;
};
