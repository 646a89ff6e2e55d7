#pragma once

#include <QPixmap>
#include <QVector>

class TBitmap;

// The image list that feeds the thumbnail strip (placeholder until the strip is built).
class TImageList
{
public:
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetWidth(int width) { FWidth = width; }
    void SetHeight(int height) { FHeight = height; }
    int Count() const { return FImages.size(); }
    void Clear() { FImages.clear(); }

private:
    int FWidth = 16;
    int FHeight = 16;
    QVector<QPixmap> FImages;
};
