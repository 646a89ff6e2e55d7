/*
 * Tests for the picture pane and the drawing types under it. `PaneDrawRect` is checked against a
 * table of sizes and switches. `TCanvas` is tested drawing on `TBitmap`, `TPicture` holding,
 * copying and loading pictures through a loader set for the whole class, and `TImage` measured
 * unshown and then grabbed while shown in a green holder widget. Pixels are compared as RGB32
 * values, and `InkBounds` returns a null rectangle when nothing differs from the background.
 * `RescaleCount` shows whether a repaint resampled the picture again or reused its last result.
 */
#include "decoding/DecoderClient.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Errors.h"
#include "platform/Image.h"
#include "platform/Picture.h"
#include "support/FixturePictures.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <tuple>

using Fixture::Solid;

namespace {

// One-pixel columns, alternately black and white: any resampler that averages turns them grey.
QImage Stripes(int width, int height)
{
    // RGB32 keeps every pixel opaque, so `pixel()` reads back values that compare equal to `qRgb`
    // results.
    QImage image(width, height, QImage::Format_RGB32);
    // Even columns are black and odd ones white, so `Stripes(2, 1)` is one black pixel followed by
    // one white one.
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            image.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return image;
}

// The smallest rectangle holding every pixel that differs from the background.
QRect InkBounds(const QImage& image, QRgb background)
{
    // A default QRect is null, and a union with a null rectangle yields the other one, so an image
    // without ink returns null; tests use this to mean "nothing drawn".
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

bool IsGrey(QRgb pixel)
{
    // Only red is read, since the stripes are grey-scale; the bounds exclude near-black and
    // near-white, so only a real blend counts.
    return qRed(pixel) > 40 && qRed(pixel) < 215;
}

} // namespace

// ---- where the pane draws ----

struct PlacementCase
{
    // Natural size of the picture, before any scaling.
    QSize picture;
    // Size of the pane's drawing area.
    QSize client;
    bool center;
    bool stretch;
    bool proportional;
    // Left, top, width and height of the result.
    QRect expected;
};

class PaneDrawRectTest : public ::testing::TestWithParam<PlacementCase>
{
};

TEST_P(PaneDrawRectTest, PlacesThePicture)
{
    const PlacementCase& c = GetParam();
    // Compared exactly, so every rounding step in `PaneDrawRect` is pinned down.
    EXPECT_EQ(PaneDrawRect(c.picture, c.client, c.center, c.stretch, c.proportional), c.expected);
}

// Worked rows: 900x600 into 450x375 scales by 0.5 to 450x300, and (375-300)/2 = 37.5 truncates to
// 37. For 451x300 the height is 300*450/451 = 299.3, giving 299, and the top is 76/2 = 38. For
// 100x2000 the width is 100*375/2000 = 18.75, giving 18, and the left is (450-18)/2 = 216. Without
// proportional, 900x600 starts at (450-900)/2 = -225 and (375-600)/2 = -112.5, giving -112,
// truncated toward zero. With a 0 side the picture keeps its natural size. 50000*45000 exceeds the
// 32-bit int range.
INSTANTIATE_TEST_SUITE_P(
    Table, PaneDrawRectTest,
    ::testing::Values(
        // Fits exactly: natural size.
        PlacementCase{{450, 375}, {450, 375}, true, false, true, {0, 0, 450, 375}},
        // Wider than the pane: the width fits, centred vertically with the remainder dropped.
        PlacementCase{{900, 600}, {450, 375}, true, false, true, {0, 37, 450, 300}},
        PlacementCase{{451, 300}, {450, 375}, true, false, true, {0, 38, 450, 299}},
        // Taller: the height fits, the width truncates.
        PlacementCase{{100, 2000}, {450, 375}, true, false, true, {216, 0, 18, 375}},
        // Smaller than the pane: proportional alone never enlarges.
        PlacementCase{{100, 50}, {450, 375}, true, false, true, {175, 162, 100, 50}},
        // Larger with proportional off: natural size, centred, clipped on both sides.
        PlacementCase{{900, 600}, {450, 375}, true, false, false, {-225, -112, 900, 600}},
        PlacementCase{{901, 376}, {450, 375}, true, false, false, {-225, 0, 901, 376}},
        // Not centred: the top-left corner.
        PlacementCase{{900, 600}, {450, 375}, false, false, true, {0, 0, 450, 300}},
        // Stretch fills the pane; with proportional it fits and may enlarge.
        PlacementCase{{100, 50}, {450, 375}, true, true, false, {0, 0, 450, 375}},
        PlacementCase{{100, 50}, {450, 375}, true, true, true, {0, 75, 450, 225}},
        // A side of 0 is never divided by.
        PlacementCase{{0, 2000}, {450, 375}, true, false, true, {225, -812, 0, 2000}},
        // Products beyond 32 bits.
        PlacementCase{{1, 10000000}, {450, 375}, true, false, true, {225, 0, 0, 375}},
        PlacementCase{
            {100000, 50000}, {45000, 37500}, true, false, true, {0, 7500, 45000, 22500}}));

// ---- canvas ----

TEST(Canvas, FillRectLeavesTheRightColumnAndBottomRowAndKeepsTheBrush)
{
    // `SetSize` yields a white bitmap, which is why white serves as the ink background.
    TBitmap bitmap;
    bitmap.SetSize(10, 10);
    TCanvas canvas(&bitmap);
    canvas.SetBrushColor(QColor(0xF1F1F1));
    // The braced rectangle is left, top, right, bottom, and the right and bottom edges are
    // excluded: {2,3,6,8} covers 4x5 pixels from (2,3).
    canvas.FillRect({2, 3, 6, 8});
    EXPECT_EQ(canvas.BrushColor(), QColor(0xF1F1F1));
    EXPECT_EQ(InkBounds(bitmap.Image(), qRgb(255, 255, 255)), QRect(2, 3, 4, 5));
    EXPECT_EQ(bitmap.Image().pixel(2, 3), qRgb(0xF1, 0xF1, 0xF1));
}

TEST(Canvas, DrawsOnIndexedBitmapsFromDecoders)
{
    // A one-entry colour table holds no red, so reading red back shows that the canvas can paint
    // colours the indexed source lacks.
    QImage indexed(4, 4, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0)});
    indexed.fill(0);
    TBitmap bitmap(indexed);
    TCanvas canvas(&bitmap);
    canvas.SetBrushColor(Qt::red);
    canvas.FillRect({0, 0, 2, 2});
    EXPECT_EQ(bitmap.Image().pixel(1, 1), qRgb(255, 0, 0));
    EXPECT_EQ(bitmap.Image().pixel(2, 2), qRgb(0, 0, 0));
    // Whatever format the canvas uses, the bitmap keeps its size.
    EXPECT_EQ(bitmap.Width(), 4);
}

TEST(Canvas, TextOutPutsTheTopLeftOfTheTextBoxAtThePoint)
{
    TBitmap bitmap;
    bitmap.SetSize(300, 100);
    TCanvas canvas(&bitmap);
    const QString text = QStringLiteral("Please wait a moment ..");
    const int width = canvas.TextWidth(text);
    EXPECT_GT(width, canvas.TextWidth(QStringLiteral("Please")));
    // An empty string measures 0.
    EXPECT_EQ(canvas.TextWidth(QString()), 0);

    canvas.TextOut(20, 40, text);
    const QRect ink = InkBounds(bitmap.Image(), qRgb(255, 255, 255));
    ASSERT_FALSE(ink.isNull());
    // Nothing above or left of the point (a baseline placement would reach above it), and the
    // ink starts near it and stays within the measured width.
    EXPECT_GE(ink.top(), 40);
    // An upper bound of one ascent below the point rules out text placed well below it.
    EXPECT_LT(ink.top(), 40 + QFontMetrics(QFont(), &bitmap.Image()).ascent());
    EXPECT_GE(ink.left(), 20);
    // Allows a few pixels of side bearing before the first glyph.
    EXPECT_LT(ink.left(), 24);
    EXPECT_LE(ink.right(), 20 + width);
}

TEST(Canvas, StretchDrawScalesTheWholeBitmapIntoTheRectangle)
{
    QImage quarters(2, 2, QImage::Format_RGB32);
    quarters.setPixel(0, 0, qRgb(255, 0, 0));
    quarters.setPixel(1, 0, qRgb(0, 255, 0));
    quarters.setPixel(0, 1, qRgb(0, 0, 255));
    quarters.setPixel(1, 1, qRgb(255, 255, 0));
    TBitmap target;
    target.SetSize(60, 60);
    TCanvas canvas(&target);
    // The target is 40x20 from (10,20), so each source pixel covers a 20x10 quadrant.
    canvas.StretchDraw({10, 20, 50, 40}, TBitmap(quarters));
    const QImage& pixels = target.Image();
    EXPECT_EQ(InkBounds(pixels, qRgb(255, 255, 255)), QRect(10, 20, 40, 20));
    // Only pixels one step inside each corner are checked, because smooth scaling blends the
    // quadrants near their shared edges.
    EXPECT_EQ(pixels.pixel(11, 21), qRgb(255, 0, 0));
    EXPECT_EQ(pixels.pixel(48, 21), qRgb(0, 255, 0));
    EXPECT_EQ(pixels.pixel(11, 38), qRgb(0, 0, 255));
    EXPECT_EQ(pixels.pixel(48, 38), qRgb(255, 255, 0));
}

TEST(Canvas, StretchDrawResamplesSmoothly)
{
    TBitmap target;
    target.SetSize(40, 10);
    TCanvas canvas(&target);
    // Shrinking 1-pixel stripes tenfold: every pixel averages to grey.
    canvas.StretchDraw({0, 0, 10, 10}, TBitmap(Stripes(100, 10)));
    for (int x = 0; x < 10; ++x)
        EXPECT_TRUE(IsGrey(target.Image().pixel(x, 5))) << "shrunk, column " << x;
    // Enlarging two pixels: the edge between them blends.
    canvas.StretchDraw({10, 0, 40, 10}, TBitmap(Stripes(2, 1)));
    int blended = 0;
    for (int x = 10; x < 40; ++x)
        blended += IsGrey(target.Image().pixel(x, 5));
    EXPECT_GT(blended, 0);
}

TEST(Canvas, DegenerateStretchDrawsDrawNothing)
{
    TBitmap target;
    target.SetSize(20, 20);
    TCanvas canvas(&target);
    // An empty source bitmap.
    canvas.StretchDraw({0, 0, 20, 20}, TBitmap());
    // Right equals left: zero width.
    canvas.StretchDraw({5, 5, 5, 15}, TBitmap(Solid(4, 4, Qt::red)));
    // Right is left of left: negative width.
    canvas.StretchDraw({5, 5, 2, 15}, TBitmap(Solid(4, 4, Qt::red)));
    EXPECT_TRUE(InkBounds(target.Image(), qRgb(255, 255, 255)).isNull());
}

// ---- picture ----

TEST(Picture, EmptyBitmapAssignAndClear)
{
    TPicture picture;
    EXPECT_TRUE(picture.Empty());
    EXPECT_EQ(picture.Width(), 0);
    EXPECT_EQ(picture.Height(), 0);

    // Asking for the bitmap gives an empty one and keeps it.
    TBitmap& bitmap = picture.Bitmap();
    EXPECT_TRUE(picture.HasBitmap());
    EXPECT_TRUE(bitmap.Empty());
    bitmap.SetImage(Solid(30, 20, Qt::red));
    EXPECT_EQ(&picture.Bitmap(), &bitmap);
    EXPECT_EQ(picture.Width(), 30);
    EXPECT_EQ(picture.Height(), 20);

    // A copy is independent of its source.
    TPicture copy;
    copy.Assign(picture);
    EXPECT_EQ(copy.Width(), 30);
    // A canvas with its default brush fills the copy white, while the source stays red.
    TCanvas(&copy.Bitmap()).FillRect({0, 0, 30, 20});
    EXPECT_EQ(picture.Graphic().Image().pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(copy.Graphic().Image().pixel(0, 0), qRgb(255, 255, 255));

    // An empty source empties.
    copy.Assign(TPicture());
    EXPECT_TRUE(copy.Empty());
    EXPECT_FALSE(copy.HasBitmap());

    QSignalSpy changed(&picture, &TPicture::Changed);
    picture.Clear();
    EXPECT_TRUE(picture.Empty());
    EXPECT_EQ(picture.Width(), 0);
    // `Clear` emits `Changed` exactly once.
    EXPECT_EQ(changed.count(), 1);
}

class PictureLoading : public ::testing::Test
{
protected:
    // The image is saved in `format` whatever the extension of `name`, so cases can pair a name
    // with mismatching content.
    QString Write(const QString& name, const QImage& image, const char* format)
    {
        const QString path = FDir.filePath(name);
        EXPECT_TRUE(image.save(path, format)) << qPrintable(path);
        return path;
    }
    QString WriteText(const QString& name)
    {
        const QString path = FDir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a picture\n");
        return path;
    }
    // The temporary directory and its files are removed together with the fixture.
    QTemporaryDir FDir;
};

TEST_F(PictureLoading, LoadsByTheReaderOfTheExtension)
{
    TPicture picture;
    QSignalSpy changed(&picture, &TPicture::Changed);
    picture.LoadFromFile(Write(QStringLiteral("red.png"), Solid(37, 21, Qt::red), "png"));
    EXPECT_EQ(picture.Width(), 37);
    EXPECT_EQ(picture.Height(), 21);
    EXPECT_EQ(picture.Graphic().DevicePixelRatio(), 1.0);
    EXPECT_EQ(picture.Graphic().Image().pixel(5, 5), qRgb(255, 0, 0));
    // One load emits one `Changed`.
    EXPECT_EQ(changed.count(), 1);

    // An upper-case extension names the same reader.
    picture.LoadFromFile(Write(QStringLiteral("blue.BMP"), Solid(8, 9, Qt::blue), "bmp"));
    EXPECT_EQ(picture.Width(), 8);
}

TEST_F(PictureLoading, FailuresRaiseAndLeaveThePictureAsItWas)
{
    const QImage png = Solid(12, 12, Qt::green);
    // Each path is loaded into a picture already holding 5x6 red, so a failed load can be seen to
    // leave that picture untouched.
    const QString cases[] = {
        Write(QStringLiteral("png-named.jpg"), png, "png"), // wrong reader: no sniffing
        Write(QStringLiteral("picture.gif2"), png, "png"),  // no reader for the extension
        Write(QStringLiteral("noextension"), png, "png"),
        WriteText(QStringLiteral("text.png")),        // undecodable data
        FDir.filePath(QStringLiteral("missing.png")), // cannot be opened
    };
    for (const QString& path : cases) {
        TPicture picture;
        picture.Bitmap().SetImage(Solid(5, 6, Qt::red));
        QSignalSpy changed(&picture, &TPicture::Changed);
        // Each failure, whether a wrong reader, an unknown or missing extension, undecodable bytes
        // or a missing file, is raised as `EInvalidGraphic`.
        EXPECT_THROW(picture.LoadFromFile(path), EInvalidGraphic) << qPrintable(path);
        EXPECT_EQ(picture.Width(), 5) << qPrintable(path);
        EXPECT_EQ(picture.Height(), 6) << qPrintable(path);
        EXPECT_EQ(changed.count(), 0) << qPrintable(path);
    }
    try {
        TPicture().LoadFromFile(WriteText(QStringLiteral("words.png")));
    } catch (const EInvalidGraphic& error) {
        // The raised error carries a non-empty message.
        EXPECT_STRNE(error.what(), "");
    }
}

// The picture knows no decoder: it asks the loader it was handed, and with none it fails as
// for an unreadable file instead of crashing.
TEST_F(PictureLoading, AsksTheLoaderItIsHandedAndFailsWithoutOne)
{
    QString askedPath;
    QSize askedBox;
    // The loader is set for the class, not per picture, so it also affects pictures created later
    // in this process.
    TPicture::SetLoader([&](const QString& path, QSize fitWithin) {
        askedPath = path;
        askedBox = fitWithin;
        // Decoded image 8x4, picture size 16x8: the picture reports the second as its size and
        // keeps the first as its graphic.
        return TLoadedPicture{Solid(8, 4, Qt::blue), QString(), QSize(16, 8),
                              TFileIdentity{1, 2, 3, 4}};
    });
    TPicture picture;
    picture.LoadFromFile(QStringLiteral("any.png"), QSize(10, 10));
    EXPECT_EQ(askedPath, QStringLiteral("any.png"));
    EXPECT_EQ(askedBox, QSize(10, 10));
    EXPECT_EQ(picture.Width(), 16) << "the picture's own size, not the decoded one";
    EXPECT_EQ(picture.Graphic().Width(), 8);
    EXPECT_EQ(picture.Source(), (TFileIdentity{1, 2, 3, 4}));

    // With no loader set, loading fails the same way as an unreadable file.
    TPicture::SetLoader({});
    EXPECT_THROW(picture.LoadFromFile(QStringLiteral("any.png")), EInvalidGraphic);
    EXPECT_EQ(picture.Width(), 16) << "kept as it was";

    // Puts back a loader that forwards to the shared decoder client, so later loads in this
    // process decode real files again.
    TPicture::SetLoader([](const QString& path, QSize fitWithin) {
        return TDecoderClient::Shared().LoadPicture(path, fitWithin);
    });
}

// ---- the pane ----

TEST(Pane, AParentlessPaneMeasures90And90AndItsCanvasMakesTheBitmap)
{
    TImage image;
    // With no parent the pane measures 90x90.
    EXPECT_EQ(image.ClientWidth(), 90);
    EXPECT_EQ(image.ClientHeight(), 90);
    EXPECT_TRUE(image.Picture().Empty());

    TCanvas& canvas = image.Canvas();
    // Asking for the canvas gives an empty picture a bitmap of the pane's client size.
    EXPECT_EQ(image.Picture().Width(), 90);
    EXPECT_EQ(image.Picture().Height(), 90);
    canvas.SetBrushColor(Qt::blue);
    canvas.FillRect({0, 0, 60, 60});
    // Drawing on the canvas is drawing into the picture.
    const QImage& pixels = image.Picture().Graphic().Image();
    // `FillRect` excludes its right and bottom edges: (59,59) is blue and (60,60) is still white.
    EXPECT_EQ(pixels.pixel(59, 59), qRgb(0, 0, 255));
    EXPECT_EQ(pixels.pixel(60, 60), qRgb(255, 255, 255));
    // The canvas keeps its brush, and a held picture is not replaced.
    EXPECT_EQ(image.Canvas().BrushColor(), QColor(Qt::blue));
    EXPECT_EQ(&image.Canvas(), &canvas);
    EXPECT_EQ(image.Picture().Width(), 90);

    // The form sets the switches by name.
    EXPECT_TRUE(image.setProperty("Center", true));
    EXPECT_TRUE(image.Center());

    image.Picture().Clear();
    // After `Clear`, the next `Canvas()` call sizes the new bitmap to the pane as it is then,
    // 40x30.
    image.resize(40, 30);
    image.Canvas();
    EXPECT_EQ(image.Picture().Width(), 40);
    EXPECT_EQ(image.Picture().Height(), 30);
}

TEST(Pane, CanvasOnAHeldPictureDrawsIntoIt)
{
    TImage image;
    image.Picture().Bitmap().SetImage(Solid(30, 20, Qt::red));
    image.Canvas().SetBrushColor(Qt::green);
    image.Canvas().FillRect({0, 0, 1, 1});
    // A picture the pane already holds keeps its size when the canvas is taken.
    EXPECT_EQ(image.Picture().Width(), 30);
    EXPECT_EQ(image.Picture().Graphic().Image().pixel(0, 0), qRgb(0, 255, 0));
    EXPECT_EQ(image.Picture().Graphic().Image().pixel(1, 1), qRgb(255, 0, 0));
}

class PaneShown : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A green window colour makes every pixel the pane leaves undrawn read as green.
        FHolder.setAutoFillBackground(true);
        QPalette palette = FHolder.palette();
        palette.setColor(QPalette::Window, Qt::green);
        FHolder.setPalette(palette);
        FHolder.resize(450, 375);
        FPane = new TImage(&FHolder);
        FPane->setGeometry(0, 0, 450, 375);
        FPane->SetCenter(true);
        FHolder.show();
        // Grabbing before the window is exposed could capture pixels before the first paint.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&FHolder));
    }
    // Converted to RGB32 so pixels compare with `qRgb` values.
    QImage Shown() { return FHolder.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    void SetPicture(const QImage& image)
    {
        FPane->Picture().Bitmap().SetImage(image);
        // Runs the pending repaint caused by the new picture before any grab.
        QCoreApplication::processEvents();
    }

    QWidget FHolder;
    TImage* FPane = nullptr;
};

TEST_F(PaneShown, DrawsAShrunkPictureWhereThePlacementSays)
{
    FPane->SetProportional(true);
    SetPicture(Solid(900, 600, Qt::red));
    const QImage shown = Shown();
    // Same rectangle as the table row for 900x600; the bottom-right red pixel is at 37+300-1 =
    // 336.
    EXPECT_EQ(InkBounds(shown, qRgb(0, 255, 0)), QRect(0, 37, 450, 300));
    EXPECT_EQ(shown.pixel(225, 37), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(449, 336), qRgb(255, 0, 0));
}

TEST_F(PaneShown, DrawsALargerPictureAtNaturalSizeCentredAndClipped)
{
    QImage picture = Solid(900, 600, Qt::red);
    // Mark the pixel that must land in the pane's top-left corner: (225, 112) of the picture.
    picture.setPixel(225, 112, qRgb(0, 0, 255));
    picture.setPixel(224, 111, qRgb(0, 0, 255));
    SetPicture(picture);
    const QImage shown = Shown();
    EXPECT_EQ(shown.pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(shown.pixel(1, 1), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(449, 374), qRgb(255, 0, 0));
    // Natural size is drawn without resampling.
    EXPECT_EQ(FPane->RescaleCount(), 0);
}

TEST_F(PaneShown, ShrinksSmoothly)
{
    FPane->SetProportional(true);
    // Scaled by 450/4500 = 0.1 to 450x10, with its top at (375-10)/2 = 182, so row 187 lies
    // inside.
    SetPicture(Stripes(4500, 100));
    const QImage shown = Shown();
    for (int x = 0; x < 20; ++x)
        EXPECT_TRUE(IsGrey(shown.pixel(x, 187))) << "column " << x;
}

TEST_F(PaneShown, ShrinksATwoColourPictureInItsOwnColours)
{
    QImage picture(900, 600, QImage::Format_Mono);
    // All pixels use index 0, so after shrinking every pixel must keep the first table colour
    // rather than turning black or white.
    picture.setColorTable({qRgb(200, 30, 30), qRgb(30, 30, 200)});
    picture.fill(0);
    FPane->SetProportional(true);
    SetPicture(picture);
    EXPECT_EQ(Shown().pixel(225, 187), qRgb(200, 30, 30));
}

TEST_F(PaneShown, RepaintsReuseTheResampledPictureUntilSomethingChanges)
{
    FPane->SetProportional(true);
    SetPicture(Solid(900, 600, Qt::red));
    Shown();
    // One resample for the first paint; a repaint with nothing changed reuses it.
    EXPECT_EQ(FPane->RescaleCount(), 1);
    FPane->repaint();
    Shown();
    EXPECT_EQ(FPane->RescaleCount(), 1);

    // A new pane size,
    FPane->resize(300, 375);
    // 900x600 into 300x375 scales by 1/3 to 300x200, with its top at (375-200)/2 = 87.
    EXPECT_EQ(InkBounds(Shown(), qRgb(0, 255, 0)), QRect(0, 87, 300, 200));
    EXPECT_EQ(FPane->RescaleCount(), 2);
    // new pixels drawn on the picture,
    FPane->Canvas().SetBrushColor(Qt::blue);
    FPane->Canvas().FillRect({0, 0, 900, 600});
    QCoreApplication::processEvents();
    EXPECT_EQ(Shown().pixel(150, 187), qRgb(0, 0, 255));
    EXPECT_EQ(FPane->RescaleCount(), 3);
    // and a new picture each resample once more.
    TPicture other;
    other.Bitmap().SetImage(Solid(600, 900, Qt::yellow));
    // `Assign` of a different picture counts as a change and triggers another resample.
    FPane->Picture().Assign(other);
    QCoreApplication::processEvents();
    EXPECT_EQ(Shown().pixel(150, 187), qRgb(255, 255, 0));
    EXPECT_EQ(FPane->RescaleCount(), 4);
}

TEST_F(PaneShown, AnEmptyPictureShowsThePaneBackground)
{
    SetPicture(Solid(20, 20, Qt::red));
    FPane->Picture().Clear();
    QCoreApplication::processEvents();
    // After `Clear` the pane draws nothing, so only the holder's green remains.
    EXPECT_TRUE(InkBounds(Shown(), qRgb(0, 255, 0)).isNull());
}
