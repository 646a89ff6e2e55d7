/*
 * Tests how TFreeWinBitmap::Load reads files that the fixture helpers write into a temporary
 * folder. Most cases first give the wrapper an 8x8 image of its own and install callbacks that
 * record events in FEvents. After each load they check the result, the picture's shape, whether
 * the held pointer changed, and which events fired. Unreadable or absent files must leave the held
 * image and events untouched. Broken files must empty the wrapper yet allow the next load to
 * succeed.
 */
#include "FreeBitmap.h"
#include "platform/Bitmap.h"
#include "support/FixturePictures.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <functional>

// Loading files through the guarded decoder: format from the content, then from the name;
// what stays and what goes when a file cannot be read.

namespace {

using Fixture::ShapeOf;
using Fixture::TShape;

class FreeBitmapLoad : public testing::Test
{
protected:
    // An ASSERT in SetUp ends the test at once if the temporary folder could not be created, so
    // Path never names a file in a missing folder.
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

    QString Path(const QString& name) const { return FDir.filePath(name); }

    // A 640x480 JPEG as a camera would write it.
    QString Jpeg(const QString& name) const
    {
        return Fixture::SaveWithQt(Path(name), Fixture::PatternImage(640, 480), 90);
    }

    // A wrapper that holds an image of its own and counts its events.
    void HoldSomething(TFreeBitmap& bitmap)
    {
        // Holding a real image first lets the tests tell a kept image (same pointer, no events)
        // from an emptied one. The callbacks are installed after Replace, so Replace's own events
        // never reach FEvents.
        ASSERT_TRUE(bitmap.Replace(FreeImage_Allocate(8, 8, 24)));
        bitmap.SetOnChange([this](TFreeBitmap*) { FEvents << QStringLiteral("change"); });
        bitmap.SetOnChanging([this](TFreeBitmap*, FIBITMAP*, FIBITMAP*, bool&) {
            FEvents << QStringLiteral("changing");
        });
    }

    QTemporaryDir FDir;
    QStringList FEvents;
};

} // namespace

TEST_F(FreeBitmapLoad, ReadsByContentThenByName)
{
    const QImage pattern = Fixture::PatternImage(64, 48);
    struct TCase
    {
        const char* what;
        std::function<QString()> write;
        TShape shape;
    };
    const TCase cases[] = {
        {"24-bit JPEG", [&] { return Jpeg("photo.jpg"); }, {640, 480, 24}},
        {"JPEG named .bmp", [&] { return Jpeg("photo.bmp"); }, {640, 480, 24}},
        {"1-bit PNG",
         [&] { return Fixture::SaveWithFreeImage(Path("p1.png"), pattern, 1); },
         {64, 48, 1}},
        {"4-bit PNG",
         [&] { return Fixture::SaveWithFreeImage(Path("p4.png"), pattern, 4); },
         {64, 48, 4}},
        {"8-bit PNG",
         [&] { return Fixture::SaveWithFreeImage(Path("p8.png"), pattern, 8); },
         {64, 48, 8}},
        {"16-bit BMP",
         [&] { return Fixture::SaveWithFreeImage(Path("p16.bmp"), pattern, 16); },
         {64, 48, 16}},
        {"32-bit TIFF",
         [&] { return Fixture::SaveWithFreeImage(Path("p32.tif"), pattern, 32); },
         {64, 48, 32}},
        // WBMP carries no signature: only its name tells FreeImage what it is.
        {"WBMP, known by name only",
         [&] { return Fixture::SaveWithFreeImage(Path("mono.wbmp"), pattern, 1); },
         {64, 48, 1}},
        {"name with spaces and non-ASCII letters",
         [&] { return Jpeg(QStringLiteral("Ferien Ærø 2019 – Straße.jpg")); },
         {640, 480, 24}},
    };
    // One fixture serves every case, so FEvents is cleared at the end of each pass. That keeps
    // each expected event list to its own single load.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = c.write();
        ASSERT_FALSE(path.isEmpty());
        TFreeWinBitmap bitmap(1, 0, 0, 0);
        HoldSomething(bitmap);
        EXPECT_TRUE(bitmap.Load(path, 0));
        EXPECT_EQ(ShapeOf(bitmap.Dib()), c.shape);
        EXPECT_EQ(FreeImage_GetImageType(bitmap.Dib()), FIT_BITMAP);
        // Load replaces without asking: no OnChanging, one OnChange.
        EXPECT_EQ(FEvents, QStringList{"change"});
        FEvents.clear();
    }
}

TEST_F(FreeBitmapLoad, NoReadableFormatKeepsTheImageSilently)
{
    const QString path = Fixture::WriteBytes(Path("notes.qqq"), "Shopping: bread, milk.\n");
    // The three names are a text file whose content and suffix match no format, a path that does
    // not exist, and an empty string. Each must fail with the held pointer unchanged and no event.
    for (const QString& name : {path, Path("missing.qqq"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        TFreeWinBitmap bitmap;
        HoldSomething(bitmap);
        FIBITMAP* held = bitmap.Dib();
        EXPECT_FALSE(bitmap.Load(name, 0));
        EXPECT_EQ(bitmap.Dib(), held);
        EXPECT_TRUE(FEvents.isEmpty());
    }
}

TEST_F(FreeBitmapLoad, AFailedReadEmptiesAndTheNextLoadWorks)
{
    const QString good = Jpeg("good.jpg");
    const QString png = Fixture::SaveWithQt(Path("whole.png"), Fixture::PatternImage(640, 480));
    const QString tif = Fixture::SaveWithQt(Path("whole.tif"), Fixture::PatternImage(640, 480));
    ASSERT_FALSE(png.isEmpty());
    ASSERT_FALSE(tif.isEmpty());
    // The first two entries are a PNG cut to a third of its size and a TIFF cut to its first 200
    // bytes, so each header is recognised but its data is short.
    const QStringList broken = {
        Fixture::WriteTruncatedCopy(png, Path("truncated.png"), QFile(png).size() / 3),
        Fixture::WriteTruncatedCopy(tif, Path("truncated.tif"), 200),
        // Recognised by its name only, and then unreadable.
        Fixture::WriteBytes(Path("text.png"), "not a picture at all\n"),
        // FreeImage's XPM reader tries to allocate what the header claims.
        Fixture::WriteXpmClaimingSize(Path("huge.xpm"), 65535, 65535),
    };
    for (const QString& path : broken) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_FALSE(path.isEmpty());
        TFreeWinBitmap bitmap;
        HoldSomething(bitmap);
        EXPECT_FALSE(bitmap.Load(path, 0));
        EXPECT_FALSE(bitmap.IsValid());
        // A failed read still replaces the held image. It raises one change event and no changing
        // event, and the wrapper is left invalid.
        EXPECT_EQ(FEvents, QStringList{"change"});

        // The same wrapper then loads a good 640x480 JPEG. This shows the failed read left it able
        // to take a new image.
        EXPECT_TRUE(bitmap.Load(good, 0));
        EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{640, 480, 24}));
        FEvents.clear();
    }
}

TEST_F(FreeBitmapLoad, FlagsReachTheReader)
{
    TFreeWinBitmap bitmap;
    // The flag reaches FreeImage's JPEG reader, so a 24-bit file comes back as 8 bits per pixel.
    ASSERT_TRUE(bitmap.Load(Jpeg("photo.jpg"), JPEG_GREYSCALE));
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{640, 480, 8}));
}

TEST_F(FreeBitmapLoad, ALoadedPictureRescalesAndHandsOver)
{
    TFreeWinBitmap bitmap;
    ASSERT_TRUE(bitmap.Load(Jpeg("photo.jpg"), 0));
    ASSERT_TRUE(bitmap.Rescale(60, 60, 0, nullptr));
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{60, 60, 24}));
    TBitmap target;
    // After rescaling to 60x60, the test expects CopyToBitmap to return 0 and the platform bitmap
    // to take on that same size.
    EXPECT_EQ(CopyToBitmap(&bitmap, target), 0);
    EXPECT_EQ(target.Width(), 60);
    EXPECT_EQ(target.Height(), 60);
}
