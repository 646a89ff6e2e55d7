#pragma once

// A rectangle by its edges; Right and Bottom lie just outside it. Plain numbers, so that the
// pure rules, the helper and the canvas share one.
struct TRect
{
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};
