/*
 * Keeps a list of same-sized images cut from bitmaps, one slot per index in a vector, and lets go
 * of pixels to stay within a byte budget. Held slots are also chained by index into a doubly
 * linked list ordered by recency, from FNewest to FOldest. Add and Restore cut pixmaps through
 * Cut, which copies 32-bit rectangles into the pixel arena via Piece. Hold then links each one as
 * newest, and KeepToBudget evicts from the oldest end. Draw moves a held image to the newest end;
 * for a slot that was let go, it raises ImageWanted and returns the placeholder.
 */
#include "platform/ImageList.h"

#include "platform/Bitmap.h"
#include "platform/PixelArena.h"

#include <QColorSpace>
#include <QPixmapCache>
#include <QtMath>

#include <cstring>

namespace {
// The part of the image within the rectangle, as QImage::copy cuts it (what lies outside
// the image is zero), kept in the pixel arena.
QImage Piece(const QImage& image, const QRect& part)
{
    // Only 32-bit images are copied row by row here, at 4 bytes per pixel; any other depth, or an
    // arena that gives a null image, falls back to QImage::copy.
    const int depth = image.depth();
    QImage piece =
        depth == 32 ? TPixelArena::NewImage(part.width(), part.height(), image.format()) : QImage();
    if (piece.isNull())
        return image.copy(part);
    piece.setColorSpace(image.colorSpace());
    piece.setDotsPerMeterX(image.dotsPerMeterX());
    piece.setDotsPerMeterY(image.dotsPerMeterY());
    piece.setDevicePixelRatio(image.devicePixelRatio());
    // Example: part (-2,0,4,4) on a 10×10 image gives inside (0,0,2,4) and x = 2, so each row
    // lands 8 bytes in. The fill zeroes the two columns that fall outside the image, as
    // QImage::copy would.
    const QRect inside = part & image.rect();
    if (inside != part)
        piece.fill(0);
    const int x = inside.x() - part.x();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        std::memcpy(piece.scanLine(y - part.y()) + x * 4, image.constScanLine(y) + inside.x() * 4,
                    std::size_t(inside.width()) * 4);
    return piece;
}
} // namespace

namespace {
qint64 PixelBytes(const QPixmap& pixmap)
{
    // Bytes per pixel are rounded up from the depth: a 60×60 pixmap at depth 32 counts 14400
    // bytes.
    return qint64(pixmap.width()) * pixmap.height() * ((pixmap.depth() + 7) / 8);
}
} // namespace

TImageList::TImageList(QObject* parent) : QObject(parent) {}

void TImageList::SetWidth(int width)
{
    if (width == FWidth)
        return;
    FWidth = width;
    Drop();
    emit Changed();
}

void TImageList::SetHeight(int height)
{
    if (height == FHeight)
        return;
    FHeight = height;
    Drop();
    emit Changed();
}

QPixmap TImageList::Cut(const TBitmap& bitmap, int i) const
{
    const qreal ratio = bitmap.DevicePixelRatio();
    // With ratio 2 and FWidth 60, each piece is 120 device pixels wide, and piece i starts at
    // device x = qRound(i × 120).
    const int deviceWidth = qRound(FWidth * ratio);
    const int deviceHeight = qRound(FHeight * ratio);
    QImage piece;
    if (bitmap.Empty()) {
        // An empty bitmap still takes its place, so the strip's indexes stay parallel.
        piece = QImage(qMax(1, deviceWidth), qMax(1, deviceHeight),
                       QImage::Format_ARGB32_Premultiplied);
        piece.fill(Qt::transparent);
    } else {
        piece =
            Piece(bitmap.Image(), QRect(qRound(i * FWidth * ratio), 0, deviceWidth, deviceHeight));
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(piece));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

int TImageList::Add(const TBitmap& bitmap)
{
    const int first = Count();
    // A bitmap 250 wide with FWidth 60 gives 4 pieces and drops the last 10 columns. A narrower
    // bitmap, or a width of 0 or less, still gives one piece, and no division by zero occurs.
    const int pieces = FWidth > 0 ? qMax(1, bitmap.Width() / FWidth) : 1;
    for (int i = 0; i < pieces; ++i) {
        FImages.emplace_back();
        Hold(Count() - 1, Cut(bitmap, i));
    }
    // The budget is applied once, after every piece has been held, so all pieces were linked as
    // newest in turn.
    KeepToBudget();
    emit Changed();
    return first;
}

void TImageList::Clear()
{
    const bool had = !FImages.empty();
    Drop();
    // Qt's icons keep what they drew last in the pixmap cache, images of a list that is gone
    // among them.
    if (had)
        QPixmapCache::clear();
    if (had)
        emit Changed();
}

void TImageList::Drop()
{
    // swap, not clear: the places of half a million images are memory too.
    std::vector<TSlot>().swap(FImages);
    FHeldBytes = 0;
    FHeldCount = 0;
    // -1 at both ends marks an empty recency list, which LinkNewest relies on to set FOldest.
    FNewest = FOldest = -1;
}

QPixmap TImageList::Pixmap(int index) const
{
    return index >= 0 && index < Count() ? FImages[std::size_t(index)].pixmap : QPixmap();
}

QPixmap TImageList::Draw(int index)
{
    if (index < 0 || index >= Count())
        return QPixmap();
    TSlot& slot = FImages[std::size_t(index)];
    if (slot.pixmap.isNull()) {
        emit ImageWanted(index);
        return FPlaceholder;
    }
    // Moving the image to the newest end keeps it from eviction; an image that is already newest
    // is left alone.
    if (FNewest != index) {
        Unlink(index);
        LinkNewest(index);
    }
    return slot.pixmap;
}

void TImageList::SetPlaceholder(const TBitmap& bitmap)
{
    // A copy of its own, off the arena: it lives as long as the list, not as its images.
    QPixmap cut = Cut(bitmap, 0);
    // The deep copy detaches the placeholder's pixels from the arena-backed image that Cut made.
    FPlaceholder = QPixmap::fromImage(cut.toImage().copy());
    FPlaceholder.setDevicePixelRatio(cut.devicePixelRatio());
}

void TImageList::SetBudget(qint64 bytes)
{
    FBudget = qMax<qint64>(0, bytes);
    KeepToBudget();
}

bool TImageList::Held(int index) const
{
    return index >= 0 && index < Count() && !FImages[std::size_t(index)].pixmap.isNull();
}

void TImageList::Restore(int index, const TBitmap& bitmap)
{
    // Hold must not run on a slot that is already linked, or the recency list and the held totals
    // would count it twice.
    if (index < 0 || index >= Count() || Held(index))
        return;
    Hold(index, Cut(bitmap, 0));
    KeepToBudget();
    emit ImageRestored(index);
}

void TImageList::Hold(int index, QPixmap pixmap)
{
    TSlot& slot = FImages[std::size_t(index)];
    slot.pixmap = std::move(pixmap);
    FHeldBytes += PixelBytes(slot.pixmap);
    ++FHeldCount;
    LinkNewest(index);
}

void TImageList::Unlink(int index)
{
    TSlot& slot = FImages[std::size_t(index)];
    if (slot.newer >= 0)
        FImages[std::size_t(slot.newer)].older = slot.older;
    else
        FNewest = slot.older;
    if (slot.older >= 0)
        FImages[std::size_t(slot.older)].newer = slot.newer;
    else
        FOldest = slot.newer;
    slot.newer = slot.older = -1;
}

void TImageList::LinkNewest(int index)
{
    TSlot& slot = FImages[std::size_t(index)];
    slot.older = FNewest;
    slot.newer = -1;
    if (FNewest >= 0)
        FImages[std::size_t(FNewest)].newer = index;
    FNewest = index;
    if (FOldest < 0)
        FOldest = index;
}

void TImageList::KeepToBudget()
{
    if (FBudget <= 0)
        return;
    // Stopping when FOldest equals FNewest keeps the last held image, even when it alone exceeds
    // the budget.
    while (FHeldBytes > FBudget && FOldest >= 0 && FOldest != FNewest) {
        const int index = FOldest;
        Unlink(index);
        TSlot& slot = FImages[std::size_t(index)];
        FHeldBytes -= PixelBytes(slot.pixmap);
        --FHeldCount;
        slot.pixmap = QPixmap();
    }
}
