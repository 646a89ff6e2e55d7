/*
 * Tests the list widgets: an image list that cuts bitmaps into fixed-size thumbnails, a file list
 * box, a thumbnail strip built on a list view, and the update brackets both lists share. The strip
 * draws its icons from an image list it is given, and its SelectItem signal is recorded through
 * Record into a vector that lives as long as the view. Fixtures show each widget and wait until it
 * is exposed before sending clicks or keys. The bracket tests are typed, so one body runs against
 * both TListBox and TListView.
 */
#include "platform/Bitmap.h"
#include "platform/Errors.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "platform/PixelArena.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Each 30-pixel column band has its own colour, so a cut shows where it was taken from.
TBitmap Bands(int width, int height)
{
    // The red channel is 40 per 30-pixel band and green is 200 above row 60, so pixel (59, 59) is
    // band 1: qRgb(40, 200, 0). The widest bitmap here is 180, so red reaches at most 200.
    QImage image(width, height, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            image.setPixel(x, y, qRgb((x / 30) * 40, y < 60 ? 200 : 10, 0));
    return TBitmap(image);
}

// A 10 by 10 RGB32 image is 400 bytes, which is the unit the budget test counts in.
QImage Solid(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Converting to RGB32 lets pixel() be compared with qRgb whatever format the pixmap holds; a null
// pixmap gives a null image.
QImage PieceOf(const TImageList& list, int index)
{
    return list.Pixmap(index).toImage().convertToFormat(QImage::Format_RGB32);
}

using Event = std::pair<int, bool>;

// Records SelectItem as (position, selected).
std::vector<Event>* Record(TListView& view)
{
    // The vector is on the heap because the lambda keeps only a pointer to it, which the fixture
    // reads after this function returns.
    auto* events = new std::vector<Event>;
    QObject::connect(&view, &TListView::SelectItem, &view,
                     [&view, events](QListWidgetItem* item, bool selected) {
                         events->emplace_back(view.IndexOf(item), selected);
                     });
    // Deleting on destroyed ties the vector's life to the view, so callers never free it and must
    // not use it once the view is gone.
    QObject::connect(&view, &QObject::destroyed, [events] { delete events; });
    return events;
}

} // namespace

// ---- image list ----

TEST(ImageList, AddCutsWholeMultiplesOfTheWidthFromTheTopEdge)
{
    struct Case
    {
        int width, height, images;
    };
    // The expected piece count is the width divided by 60, rounded down, with at least one: 179
    // gives 2, 180 gives 3, and 40 still gives 1.
    const Case cases[] = {{90, 90, 1}, {120, 90, 2}, {179, 60, 2}, {180, 70, 3}, {40, 40, 1}};
    for (const Case& c : cases) {
        TImageList list;
        list.SetHeight(60);
        list.SetWidth(60);
        // A first image takes place 0, so the case's Add must return 1: the index of its first
        // piece, not a count.
        list.Add(Bands(10, 10));
        EXPECT_EQ(list.Add(Bands(c.width, c.height)), 1) << c.width;
        ASSERT_EQ(list.Count(), 1 + c.images) << c.width;
        for (int i = 0; i < c.images; ++i) {
            const QImage piece = PieceOf(list, 1 + i);
            EXPECT_EQ(piece.size(), QSize(60, 60)) << c.width;
            // Column 0 of piece i is column 60 i of the bitmap, row 0 its top row.
            EXPECT_EQ(piece.pixel(0, 0), qRgb(i * 2 * 40, 200, 0)) << c.width << " piece " << i;
            // The bottom-right corner is checked only when the piece lies wholly inside the
            // bitmap. For width 180, piece 2 covers columns 120 to 179, whose pixel (179, 59) is
            // band 5, red 200, which matches (2 * 2 + 1) * 40.
            if (c.width >= 60 * (i + 1) && c.height >= 60) {
                EXPECT_EQ(piece.pixel(59, 59), qRgb((i * 2 + 1) * 40, 200, 0)) << c.width;
            }
        }
    }
}

TEST(ImageList, AnEmptyBitmapStillTakesAPlaceAndSizesChangesClear)
{
    TImageList list;
    list.SetHeight(60);
    list.SetWidth(60);
    // An empty bitmap still returns an index and adds a place; indexes past the end or below zero
    // give a null pixmap.
    EXPECT_EQ(list.Add(TBitmap()), 0);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_TRUE(list.Pixmap(1).isNull());
    EXPECT_TRUE(list.Pixmap(-1).isNull());

    QSignalSpy changed(&list, &TImageList::Changed);
    // Setting the width it already has emits nothing. The three Changed signals expected are
    // spread over SetWidth(80), which also empties the list, the Add and the Clear.
    list.SetWidth(60);
    EXPECT_EQ(changed.count(), 0);
    list.SetWidth(80);
    EXPECT_EQ(list.Count(), 0);
    list.Add(Bands(80, 80));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(changed.count(), 3);
}

// Thumbnails are kept in chunks of the pixel arena, about 145 of 60 x 60 to a chunk; a chunk
// goes back to the system with the last thumbnail in it, and not before.
TEST(ImageList, KeepsThumbnailsInChunksThatGoWithTheirLastThumbnail)
{
    // The arena is shared across the process, so chunks are counted relative to this snapshot.
    const std::size_t before = TPixelArena::ChunkCount();
    QPixmap kept;
    {
        TImageList list;
        list.SetHeight(60);
        list.SetWidth(60);
        // At about 145 thumbnails to a chunk, 300 need three chunks, since two hold only about
        // 290.
        for (int i = 0; i < 300; ++i)
            list.Add(Bands(90, 90));
        EXPECT_EQ(TPixelArena::ChunkCount() - before, 3u);
        // Each 90 by 90 bitmap gives one piece, so place 299 holds the left 60 columns, and pixel
        // (59, 59) is band 1.
        EXPECT_EQ(PieceOf(list, 299).pixel(59, 59), qRgb(40, 200, 0));
        // This pixmap still refers to pixels in the first chunk, which is why Clear leaves that
        // chunk alive.
        kept = list.Pixmap(0);
        list.Clear();
        EXPECT_EQ(TPixelArena::ChunkCount() - before, 1u) << "the kept thumbnail's chunk stays";
        // The new thumbnail reuses a place freed in the surviving chunk instead of opening a new
        // one.
        list.Add(Bands(90, 90));
        EXPECT_EQ(TPixelArena::ChunkCount() - before, 1u) << "a freed place is taken again";
    }
    // The pixels outlive the list itself, and the chunk goes back only when the last pixmap is
    // released.
    EXPECT_EQ(kept.toImage().pixel(59, 59), qRgb(40, 200, 0));
    kept = QPixmap();
    EXPECT_EQ(TPixelArena::ChunkCount(), before);
}

// With a budget the list keeps the pixels of the images drawn or added last; every place
// stays. Drawing one let go gives the placeholder and asks for it; Restore puts it back.
TEST(ImageList, ABudgetKeepsTheImagesDrawnOrAddedLastAndRestorePutsOneBack)
{
    TImageList list;
    list.SetHeight(10);
    list.SetWidth(10);
    list.SetPlaceholder(TBitmap(Solid(10, 10, Qt::white)));
    QSignalSpy wanted(&list, &TImageList::ImageWanted);
    QSignalSpy restored(&list, &TImageList::ImageRestored);
    // 3 * 10 * 10 * 4 bytes is room for exactly three of the 10 by 10 RGB32 images, so after five
    // adds only the last three, 2 to 4, keep pixels.
    list.SetBudget(3 * 10 * 10 * 4);
    const auto held = [&] {
        QList<int> indexes;
        for (int i = 0; i < list.Count(); ++i)
            if (list.Held(i))
                indexes << i;
        return indexes;
    };
    for (int i = 0; i < 5; ++i)
        list.Add(TBitmap(Solid(10, 10, QColor(i * 40, 0, 0))));
    EXPECT_EQ(list.Count(), 5);
    EXPECT_EQ(held(), (QList<int>{2, 3, 4}));
    EXPECT_EQ(list.HeldCount(), 3);
    EXPECT_EQ(list.HeldBytes(), 3 * 400);
    // Pixmap only looks: it returns null for a let-go place without asking for it or making it
    // recent, unlike Draw.
    EXPECT_TRUE(list.Pixmap(0).isNull()) << "looking is not drawing";

    // Drawn last, 2 outlives 3 and 4.
    list.Draw(2);
    // Place 2 was drawn after 3 and 4 were added, so adding 5 lets go of 3, the least recent. No
    // ImageWanted is sent, since 2 was still held.
    list.Add(TBitmap(Solid(10, 10, Qt::green)));
    EXPECT_EQ(held(), (QList<int>{2, 4, 5}));
    EXPECT_TRUE(wanted.isEmpty());

    // Drawing a let-go place returns the placeholder and emits ImageWanted with that index.
    EXPECT_EQ(list.Draw(0).toImage().pixel(5, 5), qRgb(255, 255, 255)) << "the placeholder";
    ASSERT_EQ(wanted.size(), 1);
    EXPECT_EQ(wanted[0][0].toInt(), 0);
    // Restoring 0 makes it recent, so the least recent held place, 4 (added before 2 was drawn and
    // 5 was added), is let go, leaving {0, 2, 5}. A 20 by 20 source is accepted, and its colour is
    // read at (5, 5).
    list.Restore(0, TBitmap(Solid(20, 20, QColor(0, 0, 0))));
    EXPECT_EQ(held(), (QList<int>{0, 2, 5}));
    EXPECT_EQ(PieceOf(list, 0).pixel(5, 5), qRgb(0, 0, 0));
    ASSERT_EQ(restored.size(), 1);
    // A place that holds its image, or that the list does not have, is left alone.
    list.Restore(0, TBitmap(Solid(10, 10, Qt::blue)));
    list.Restore(9, TBitmap(Solid(10, 10, Qt::blue)));
    EXPECT_EQ(PieceOf(list, 0).pixel(5, 5), qRgb(0, 0, 0));
    EXPECT_EQ(restored.size(), 1);

    // Whatever the budget, the image drawn last stays.
    list.SetBudget(1);
    // A one-byte budget fits no image, yet place 0, the last one drawn or restored, keeps its
    // pixels.
    EXPECT_EQ(held(), (QList<int>{0}));
    // A zero budget means no limit, so the one place still held plus the five new ones gives six.
    list.SetBudget(0);
    for (int i = 0; i < 5; ++i)
        list.Add(TBitmap(Solid(10, 10, Qt::blue)));
    EXPECT_EQ(list.HeldCount(), 6) << "no budget keeps everything";

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.HeldCount(), 0);
    EXPECT_EQ(list.HeldBytes(), 0);
    // Draw on an empty list returns a null pixmap rather than the placeholder.
    EXPECT_TRUE(list.Draw(0).isNull());
}

// ---- file list ----

class FileList : public ::testing::Test
{
protected:
    // Thirty paths, more than 200 pixels can show, so PageUp and PageDown have somewhere to go;
    // the window must be exposed before keys and clicks reach it.
    void SetUp() override
    {
        FList.resize(300, 200);
        for (int i = 0; i < 30; ++i)
            FList.Add(QStringLiteral("/pictures/%1.jpg").arg(i));
        FList.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&FList));
    }
    TListBox FList;
};

TEST_F(FileList, SettingTheIndexRaisesTheEventAtOnceAndOnlyForAChange)
{
    QSignalSpy changed(&FList, &QListWidget::currentRowChanged);
    // Taking the focus selects nothing.
    FList.activateWindow();
    FList.setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    EXPECT_EQ(FList.ItemIndex(), -1);
    EXPECT_EQ(changed.count(), 0);

    // SetItemIndex emits currentRowChanged at once, before any event processing, and setting the
    // same row again emits nothing.
    FList.SetItemIndex(3);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 3);
    EXPECT_EQ(FList.ItemIndex(), 3);
    FList.SetItemIndex(3);
    EXPECT_EQ(changed.count(), 1);
    // Setting -1 both signals the change and clears the selection.
    FList.SetItemIndex(-1);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(FList.ItemIndex(), -1);
    EXPECT_TRUE(FList.selectedItems().isEmpty());
}

TEST_F(FileList, ItemsCountAndClear)
{
    EXPECT_EQ(FList.Count(), 30);
    EXPECT_EQ(FList.Item(29), QStringLiteral("/pictures/29.jpg"));
    // Item checks its range and throws TError for indexes outside 0 to Count() - 1.
    EXPECT_THROW(FList.Item(30), TError);
    EXPECT_THROW(FList.Item(-1), TError);

    FList.SetItemIndex(4);
    // The spy is made after the selection, so it counts only what Clear emits: one change to -1.
    QSignalSpy changed(&FList, &QListWidget::currentRowChanged);
    FList.Clear();
    EXPECT_EQ(FList.Count(), 0);
    EXPECT_EQ(FList.ItemIndex(), -1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), -1);
}

TEST_F(FileList, KeysMoveTheSelectionAndRaiseTheEvent)
{
    FList.setFocus();
    FList.SetItemIndex(0);
    QSignalSpy changed(&FList, &QListWidget::currentRowChanged);
    const std::pair<Qt::Key, int> steps[] = {
        {Qt::Key_Down, 1}, {Qt::Key_End, 29}, {Qt::Key_Up, 28}, {Qt::Key_Home, 0}};
    for (const auto& [key, row] : steps) {
        QTest::keyClick(&FList, key);
        EXPECT_EQ(FList.ItemIndex(), row) << key;
        EXPECT_EQ(changed.last().at(0).toInt(), row) << key;
    }
    QTest::keyClick(&FList, Qt::Key_PageDown);
    EXPECT_GT(FList.ItemIndex(), 1);
    QTest::keyClick(&FList, Qt::Key_PageUp);
    EXPECT_EQ(FList.ItemIndex(), 0);
    // Six changes: the four steps plus PageDown and PageUp.
    EXPECT_EQ(changed.count(), 6);
    EXPECT_TRUE(FList.item(0)->isSelected());
}

TEST_F(FileList, TheSelectedLineStaysSelectedWhenAClickMissesOrTogglesIt)
{
    // Qt's own clear empties the thirty entries, leaving two short lines so that (10, 180) falls
    // on empty space.
    FList.clear();
    FList.Add(QStringLiteral("a"));
    FList.Add(QStringLiteral("b"));
    QCoreApplication::processEvents();
    const QPoint second = FList.visualItemRect(FList.item(1)).center();
    QTest::mouseClick(FList.viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(FList.ItemIndex(), 1);

    QTest::mouseClick(FList.viewport(), Qt::LeftButton, {}, QPoint(10, 180));
    // A control-click would normally toggle the selected line off; the list keeps it selected.
    QTest::mouseClick(FList.viewport(), Qt::LeftButton, Qt::ControlModifier, second);
    EXPECT_EQ(FList.ItemIndex(), 1);
    EXPECT_TRUE(FList.item(1)->isSelected());
}

// ---- thumbnail strip ----

class Strip : public ::testing::Test
{
protected:
    // The sizes change after the strip has taken the list, so the icon size of 60 checked later
    // shows that the strip follows sizes set afterwards.
    void SetUp() override
    {
        FImages.SetHeight(80);
        FImages.SetWidth(80);
        FView.SetLargeImages(&FImages);
        // The size the window gives the list after the strip took it.
        FImages.SetHeight(60);
        FImages.SetWidth(60);
        FView.resize(400, 200);
        FEvents = Record(FView);
    }
    void Fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            FImages.Add(Bands(90, 90));
            // Each 90 by 90 bitmap adds one piece, so Count() - 1 is the place just added and item
            // i shows image i.
            FView.Add(QStringLiteral("picture %1.jpg").arg(i), FImages.Count() - 1);
        }
    }
    void Show()
    {
        FView.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&FView));
        QCoreApplication::processEvents();
    }
    QPoint Centre(int row) { return FView.visualItemRect(FView.item(row)).center(); }

    TImageList FImages;
    TListView FView;
    std::vector<Event>* FEvents = nullptr;
};

TEST_F(Strip, ShowsLargeIconsFromTheImageListReadOnly)
{
    Fill(3);
    // An item added without an image index shows no icon.
    FView.Add(QStringLiteral("no thumbnail"));
    Show();
    EXPECT_EQ(FView.viewMode(), QListView::IconMode);
    EXPECT_EQ(FView.movement(), QListView::Static);
    EXPECT_EQ(FView.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(FView.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(FView.iconSize(), QSize(60, 60));

    TListItem* item = FView.Item(2);
    EXPECT_EQ(item->Caption(), QStringLiteral("picture 2.jpg"));
    EXPECT_EQ(item->ImageIndex(), 2);
    // The icon comes from the image list; the item holds no copy of it.
    const QPixmap icon = item->data(Qt::DecorationRole).value<QPixmap>();
    // Equal cache keys mean the icon is the image list's own pixmap; the base class's data being
    // invalid shows the item stores none.
    EXPECT_EQ(icon.cacheKey(), FImages.Pixmap(2).cacheKey());
    EXPECT_FALSE(item->QListWidgetItem::data(Qt::DecorationRole).isValid());
    EXPECT_FALSE(FView.Item(3)->data(Qt::DecorationRole).isValid());
    EXPECT_THROW(FView.Item(4), TError);

    // A double click edits nothing, and a drag moves nothing.
    const QRect before = FView.visualItemRect(FView.item(0));
    // A double click opens no editor, and because movement is Static, dragging 150 pixels leaves
    // the item's rectangle as it was.
    QTest::mouseDClick(FView.viewport(), Qt::LeftButton, {}, Centre(0));
    EXPECT_EQ(FView.indexWidget(FView.indexFromItem(FView.item(0))), nullptr);
    EXPECT_EQ(FView.Item(0)->Caption(), QStringLiteral("picture 0.jpg"));
    QTest::mousePress(FView.viewport(), Qt::LeftButton, {}, Centre(0));
    QTest::mouseMove(FView.viewport(), Centre(0) + QPoint(150, 60));
    QTest::mouseRelease(FView.viewport(), Qt::LeftButton, {}, Centre(0) + QPoint(150, 60));
    EXPECT_EQ(FView.visualItemRect(FView.item(0)), before);
}

TEST_F(Strip, ACellHoldsTheThumbnailAndOneLineOfCaption)
{
    Fill(1);
    FView.Item(0)->SetCaption(QStringLiteral("a very long file name that cannot fit below.jpg"));
    Show();
    const QRect cell = FView.visualItemRect(FView.item(0));
    EXPECT_GE(cell.width(), 60);
    EXPECT_LE(cell.width(), FView.gridSize().width());
    // The grid is tall enough for the 60-pixel icon and one caption line but shorter than two
    // lines, so the long caption keeps to one line.
    EXPECT_GE(FView.gridSize().height(), 60 + FView.fontMetrics().height());
    EXPECT_LT(FView.gridSize().height(), 60 + 2 * FView.fontMetrics().height());
}

TEST_F(Strip, SelectingFromCodeReportsTheLoserThenTheWinner)
{
    Fill(5);
    Show();
    FView.SetItemIndex(2);
    // A first selection reports only the winner; a move reports the loser, then the winner.
    EXPECT_EQ(*FEvents, (std::vector<Event>{{2, true}}));
    FEvents->clear();
    FView.SetItemIndex(4);
    EXPECT_EQ(*FEvents, (std::vector<Event>{{2, false}, {4, true}}));
    EXPECT_EQ(FView.ItemIndex(), 4);
    FEvents->clear();
    FView.SetItemIndex(4);
    EXPECT_TRUE(FEvents->empty());
    // There are only five items (0 to 4), so 5 is ignored and 4 stays selected without any event.
    FView.SetItemIndex(5);
    EXPECT_TRUE(FEvents->empty());
    EXPECT_EQ(FView.ItemIndex(), 4);
}

TEST_F(Strip, MouseAndKeysSelectAndReport)
{
    Fill(12);
    Show();
    FView.setFocus();
    QTest::mouseClick(FView.viewport(), Qt::LeftButton, {}, Centre(1));
    EXPECT_EQ(*FEvents, (std::vector<Event>{{1, true}}));
    // Clicking the selected item again reports nothing.
    FEvents->clear();
    QTest::mouseClick(FView.viewport(), Qt::LeftButton, {}, Centre(1));
    EXPECT_TRUE(FEvents->empty());

    const std::pair<Qt::Key, int> steps[] = {
        {Qt::Key_Right, 2}, {Qt::Key_Left, 1}, {Qt::Key_End, 11}, {Qt::Key_Home, 0}};
    for (const auto& [key, row] : steps) {
        FEvents->clear();
        const int before = FView.ItemIndex();
        QTest::keyClick(&FView, key);
        EXPECT_EQ(FView.ItemIndex(), row) << key;
        // Each key reports the row it left as deselected, then the row it reached.
        EXPECT_EQ(*FEvents, (std::vector<Event>{{before, false}, {row, true}})) << key;
    }
    // Down moves by one row of cells, so from item 0 it lands on perRow, the number of grid cells
    // across the viewport.
    const int perRow = FView.viewport()->width() / FView.gridSize().width();
    ASSERT_GT(perRow, 1);
    QTest::keyClick(&FView, Qt::Key_Down);
    EXPECT_EQ(FView.ItemIndex(), perRow);
    QTest::keyClick(&FView, Qt::Key_PageUp);
    EXPECT_EQ(FView.ItemIndex(), 0);
    QTest::keyClick(&FView, Qt::Key_PageDown);
    EXPECT_GT(FView.ItemIndex(), 0);
}

TEST(StripFocus, TheSelectionStaysMarkedWithoutFocus)
{
    // A desktop palette that greys the selection of unfocused views.
    const QPalette original = QApplication::palette();
    // The inactive highlight is made grey so an unfocused view painting in that colour would be
    // caught; the palette is restored after the widgets' scope ends.
    QPalette greying = original;
    greying.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(greying);
    const QColor highlight = greying.color(QPalette::Active, QPalette::Highlight);
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* other = new QLineEdit(&window);
        auto* view = new TListView(&window);
        layout->addWidget(other);
        layout->addWidget(view);
        TImageList images;
        images.SetHeight(60);
        images.SetWidth(60);
        images.Add(Bands(60, 60));
        view->SetLargeImages(&images);
        view->Add(QStringLiteral("one.jpg"), 0);
        view->Add(QStringLiteral("two.jpg"), 0);
        window.resize(400, 250);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        other->setFocus();
        view->SetItemIndex(0);
        QCoreApplication::processEvents();
        EXPECT_FALSE(view->hasFocus());
        const QImage shown = view->viewport()->grab().toImage();
        const QRect cell = view->visualItemRect(view->item(0));
        int marked = 0;
        int greyed = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x) {
                // Pixels are counted by exact colour: the active highlight must appear in the
                // cell, and the grey must not.
                marked += QColor(shown.pixel(x, y)) == highlight;
                greyed += QColor(shown.pixel(x, y)) == QColor(0x80, 0x80, 0x80);
            }
        EXPECT_GT(marked, 0);
        EXPECT_EQ(greyed, 0);
    }
    QApplication::setPalette(original);
}

TEST_F(Strip, SwitchingTheStyleAwayAndBackLaysTheItemsOutForTheWidth)
{
    Fill(20);
    Show();
    const QRect last = FView.visualItemRect(FView.item(19));
    FView.resize(900, 200);
    QCoreApplication::processEvents();
    // Widening alone leaves the items where they were.
    EXPECT_EQ(FView.visualItemRect(FView.item(19)), last);

    const int layouts = FView.LayoutCount();
    // Setting the style the view already has does not lay the items out again.
    FView.SetViewStyle(TViewStyle::vsIcon);
    QCoreApplication::processEvents();
    EXPECT_EQ(FView.LayoutCount(), layouts);

    FView.SetViewStyle(TViewStyle::vsList);
    // Switching away and back lays the items out for the new 900-pixel width, so item 19 rises to
    // an earlier row, while every cell keeps its size.
    FView.SetViewStyle(TViewStyle::vsIcon);
    QCoreApplication::processEvents();
    EXPECT_EQ(FView.ViewStyle(), TViewStyle::vsIcon);
    EXPECT_EQ(FView.viewMode(), QListView::IconMode);
    EXPECT_EQ(FView.movement(), QListView::Static);
    EXPECT_LT(FView.visualItemRect(FView.item(19)).top(), last.top());
    EXPECT_EQ(FView.visualItemRect(FView.item(0)).size(), last.size());
}

// ---- update brackets ----

template <typename List> void Append(List& list, int i);
template <> void Append(TListBox& list, int i)
{
    // The list box takes only a path, while the list view takes a caption and image index 0.
    list.Add(QStringLiteral("/pictures/%1.jpg").arg(i));
}
template <> void Append(TListView& list, int i)
{
    list.Add(QStringLiteral("%1.jpg").arg(i), 0);
}

template <typename List> class UpdateBrackets : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FImages.SetHeight(60);
        FImages.SetWidth(60);
        FImages.Add(Bands(60, 60));
        // Only the list view is given the image list, so the list box specialisation never names
        // SetLargeImages.
        if constexpr (std::is_same_v<List, TListView>)
            FList.SetLargeImages(&FImages);
        FList.resize(500, 300);
        FList.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&FList));
    }
    TImageList FImages;
    List FList;
};

using Lists = ::testing::Types<TListBox, TListView>;
TYPED_TEST_SUITE(UpdateBrackets, Lists);

TYPED_TEST(UpdateBrackets, GatheringWithATurnPerEntryLaysOutOnce)
{
    auto& list = this->FList;
    // Outside a bracket Qt lays out all items after every turn; the count sees it.
    int before = list.LayoutCount();
    for (int i = 0; i < 20; ++i) {
        Append(list, i);
        QCoreApplication::processEvents();
    }
    // Without a bracket, twenty appends, each followed by event processing, must cause at least
    // ten layouts.
    EXPECT_GE(list.LayoutCount() - before, 10);

    before = list.LayoutCount();
    list.BeginUpdate();
    list.BeginUpdate();
    for (int i = 0; i < 2000; ++i) {
        Append(list, i);
        QCoreApplication::processEvents();
    }
    // Brackets nest: after one EndUpdate of two, updates stay off and no layout has happened
    // despite 2000 appends.
    list.EndUpdate();
    QCoreApplication::processEvents();
    EXPECT_FALSE(list.updatesEnabled());
    EXPECT_EQ(list.LayoutCount(), before);
    list.EndUpdate();
    QCoreApplication::processEvents();
    EXPECT_TRUE(list.updatesEnabled());
    // Closing the outer bracket turns updates back on and lays out exactly once.
    EXPECT_EQ(list.LayoutCount(), before + 1);
    EXPECT_EQ(list.Count(), 2020);
    EXPECT_TRUE(list.visualItemRect(list.item(2019)).isValid());

    // An unbalanced EndUpdate changes nothing.
    list.EndUpdate();
    EXPECT_EQ(list.UpdateCount(), 0);
}

TYPED_TEST(UpdateBrackets, ClicksKeysAndCodeDuringABracketAreSafe)
{
    auto& list = this->FList;
    for (int i = 0; i < 5; ++i)
        Append(list, i);
    QCoreApplication::processEvents();
    list.setFocus();
    list.SetItemIndex(2);
    QSignalSpy rows(&list, &QListWidget::currentRowChanged);

    list.BeginUpdate();
    for (int i = 5; i < 300; ++i) {
        Append(list, i);
        // Starting at 5, this fires for i = 50, 100, 150, 200 and 250, sending clicks, keys and
        // code selections while updates are off.
        if (i % 50 == 0) {
            QCoreApplication::processEvents();
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(30, 20));
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(450, 280));
            for (Qt::Key key : {Qt::Key_Down, Qt::Key_Right, Qt::Key_End, Qt::Key_PageUp,
                                Qt::Key_PageDown, Qt::Key_Home, Qt::Key_Up})
                QTest::keyClick(&list, key);
            list.SetItemIndex(i - 3);
            // SetItemIndex takes effect at once even inside a bracket.
            EXPECT_EQ(list.ItemIndex(), i - 3);
            list.scrollToItem(list.item(i));
        }
    }
    list.SetItemIndex(250);
    list.EndUpdate();
    QCoreApplication::processEvents();
    EXPECT_EQ(list.ItemIndex(), 250);
    EXPECT_EQ(rows.last().at(0).toInt(), 250);
    // Afterwards the layout is current: a click lands on the item under it.
    list.scrollToItem(list.item(0));
    QCoreApplication::processEvents();
    // Item 1's rectangle is read after the bracket closes, so the click landing on it shows the
    // layout is current again.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      list.visualItemRect(list.item(1)).center());
    EXPECT_EQ(list.ItemIndex(), 1);
    QTest::keyClick(&list, Qt::Key_End);
    EXPECT_EQ(list.ItemIndex(), 299);
}
