#pragma once

#include <QObject>
#include <QPixmap>

#include <vector>

class TBitmap;

// A list of images of one fixed size that feeds the thumbnail strip.
//
// Every image keeps its place (its index) for as long as the list holds it, but with a
// budget the pixels of only as many images as fit into it are kept: those drawn or added
// most recently. An image let go still counts; drawing it gives the placeholder and tells
// whoever made it (ImageWanted), who may put it back (Restore). Half a million thumbnails
// of 60 × 60 pixels would otherwise take 7 GB.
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

    int Count() const { return int(FImages.size()); }

    // Copies the bitmap in at the end, cut into as many images as its width holds whole
    // multiples of the list's width (at least one), each taken from the bitmap's top edge and
    // Width × Height in logical pixels; the device pixels and ratio of the bitmap are kept.
    // Answers the index of the first image added.
    int Add(const TBitmap& bitmap);

    // Lets go of every image and the memory their places took.
    void Clear();

    // The image at the index, carrying its device pixel ratio; a null pixmap when there is
    // none or its pixels were let go. Looking does not count as drawing.
    QPixmap Pixmap(int index) const;

    // The image to draw at the index, which counts as drawn just now. For an image whose
    // pixels were let go: the placeholder, and ImageWanted(index) is raised.
    QPixmap Draw(int index);
    // The placeholder is cut from the bitmap as Add cuts its first image.
    void SetPlaceholder(const TBitmap& bitmap);

    // The bytes of pixels kept at most; 0 (the default) keeps every image. At least the image
    // drawn or added last is kept whatever the budget.
    void SetBudget(qint64 bytes);
    qint64 Budget() const { return FBudget; }
    // How many images have their pixels kept, and what those take.
    int HeldCount() const { return FHeldCount; }
    qint64 HeldBytes() const { return FHeldBytes; }
    bool Held(int index) const;

    // Puts the image back at a place whose pixels were let go, cut from the bitmap's top-left
    // corner as Add cuts its first image; a place that holds its image, or that the list does
    // not have, is left as it is. Raises ImageRestored.
    void Restore(int index, const TBitmap& bitmap);

signals:
    // The size or the set of images changed.
    void Changed();
    // An image whose pixels were let go was drawn (raised while the strip paints).
    void ImageWanted(int index);
    // An image was put back.
    void ImageRestored(int index);

private:
    struct TSlot
    {
        QPixmap pixmap; // null when let go
        // The neighbours in the order of drawing, -1 at either end; only for held images.
        int newer = -1;
        int older = -1;
    };

    QPixmap Cut(const TBitmap& bitmap, int piece) const;
    void Drop();
    void Hold(int index, QPixmap pixmap);
    void Unlink(int index);
    void LinkNewest(int index);
    void KeepToBudget();

    int FWidth = 16;
    int FHeight = 16;
    std::vector<TSlot> FImages;
    QPixmap FPlaceholder;
    qint64 FBudget = 0;
    qint64 FHeldBytes = 0;
    int FHeldCount = 0;
    int FNewest = -1;
    int FOldest = -1;
};
