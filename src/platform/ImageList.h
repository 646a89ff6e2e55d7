#pragma once

#include <QObject>
#include <QPixmap>
#include <QVector>

class TBitmap;

// A list of images of one fixed size that feeds the thumbnail strip.
class TImageList : public QObject
{
    Q_OBJECT
public:
    explicit TImageList(QObject* parent = nullptr);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // A new size drops the images held so far: they have the old one.
    void SetWidth(int width);
    void SetHeight(int height);

    int Count() const { return FImages.size(); }

    // Copies the bitmap in at the end, cut into as many images as its width holds whole
    // multiples of the list's width (at least one), each taken from the bitmap's top edge and
    // Width × Height in logical pixels; the device pixels and ratio of the bitmap are kept.
    // Answers the index of the first image added.
    int Add(const TBitmap& bitmap);

    void Clear();

    // The image at the index, carrying its device pixel ratio; a null pixmap when there is
    // none.
    QPixmap Pixmap(int index) const;

signals:
    // The size or the set of images changed.
    void Changed();

private:
    int FWidth = 16;
    int FHeight = 16;
    QVector<QPixmap> FImages;
};
