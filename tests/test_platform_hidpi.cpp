#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListView.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The whole program runs at a device pixel ratio of 2; this must happen before the test
// main makes the application.
const bool scaled = [] {
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    return true;
}();

// One-pixel columns, alternately red and blue.
QImage Columns(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            image.setPixel(x, y, x % 2 ? qRgb(0, 0, 255) : qRgb(255, 0, 0));
    return image;
}

bool Red(QRgb p)
{
    return qRed(p) > 200 && qBlue(p) < 55;
}
bool Blue(QRgb p)
{
    return qBlue(p) > 200 && qRed(p) < 55;
}

// How many red, blue, red runs one device pixel wide the image holds: detail that only
// survives when drawn at device resolution.
int SharpTriples(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 1; x + 1 < image.width(); ++x)
            count +=
                Red(image.pixel(x - 1, y)) && Blue(image.pixel(x, y)) && Red(image.pixel(x + 1, y));
    return count;
}

} // namespace

TEST(HiDpi, ThePaneCanvasDrawsInLogicalUnitsOnDevicePixels)
{
    ASSERT_TRUE(scaled);
    TImage image;
    ASSERT_EQ(image.devicePixelRatioF(), 2.0);
    TCanvas& canvas = image.Canvas();
    const TBitmap& bitmap = image.Picture().Graphic();
    EXPECT_EQ(bitmap.Width(), 90);
    EXPECT_EQ(bitmap.Height(), 90);
    EXPECT_EQ(bitmap.Image().size(), QSize(180, 180));
    EXPECT_EQ(image.Picture().Width(), 90);

    canvas.SetBrushColor(Qt::black);
    canvas.FillRect({0, 0, 1, 1});
    EXPECT_EQ(bitmap.Image().pixel(1, 1), qRgb(0, 0, 0));
    EXPECT_EQ(bitmap.Image().pixel(2, 2), qRgb(255, 255, 255));

    // A 120-pixel source stretched over 60 logical pixels lands 1:1 on the device pixels.
    canvas.StretchDraw({0, 0, 60, 60}, TBitmap(Columns(120, 120)));
    EXPECT_EQ(SharpTriples(bitmap.Image().copy(0, 0, 120, 120)), 118 / 2 * 120);
    EXPECT_GT(canvas.TextWidth(QStringLiteral("Please wait a moment ..")), 0);
}

TEST(HiDpi, ImageListKeepsDevicePixelsAndTheStripShowsThemAtTheLogicalEdge)
{
    TImage holder;
    holder.Canvas().StretchDraw({0, 0, 60, 60}, TBitmap(Columns(120, 120)));
    TImageList images;
    images.SetHeight(60);
    images.SetWidth(60);
    EXPECT_EQ(images.Add(holder.Picture().Graphic()), 0);
    ASSERT_EQ(images.Count(), 1);
    const QPixmap thumbnail = images.Pixmap(0);
    EXPECT_EQ(thumbnail.size(), QSize(120, 120));
    EXPECT_EQ(thumbnail.devicePixelRatio(), 2.0);

    TListView strip;
    strip.SetLargeImages(&images);
    strip.Add(QStringLiteral("columns.png"), 0);
    strip.resize(300, 120);
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    QCoreApplication::processEvents();
    EXPECT_EQ(strip.iconSize(), QSize(60, 60));
    EXPECT_LE(strip.visualItemRect(strip.item(0)).width(), strip.gridSize().width());
    const QImage shown = strip.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown.devicePixelRatio(), 2.0);
    EXPECT_GT(SharpTriples(shown), 50 * 100);
}

TEST(HiDpi, ThePaneShrinksAtDeviceResolution)
{
    TImage pane;
    pane.resize(100, 100);
    pane.SetCenter(true);
    pane.SetProportional(true);
    // 400 pixels into 100 logical, 200 device pixels: pairs of columns average to 1-pixel
    // runs, which a 100-pixel picture blown up could not show.
    QImage pairs(400, 400, QImage::Format_RGB32);
    for (int x = 0; x < 400; ++x)
        for (int y = 0; y < 400; ++y)
            pairs.setPixel(x, y, (x / 2) % 2 ? qRgb(0, 0, 255) : qRgb(255, 0, 0));
    pane.Picture().Bitmap().SetImage(pairs);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    EXPECT_EQ(pane.ClientWidth(), 100);
    const QImage shown = pane.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown.size(), QSize(200, 200));
    EXPECT_GT(SharpTriples(shown), 150 * 99);
    EXPECT_EQ(pane.RescaleCount(), 1);
}
