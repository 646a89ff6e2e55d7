/*
 * Tests for the FreeImage wrapper classes, driven through their public calls and FreeImage's own
 * queries. TEventLog records the order of OnChanging and OnChange and can answer cancel. Hold
 * loads a pattern image of a chosen depth into a wrapper through Replace. Mismatches compares
 * pixels across formats. Most tests check three things: the held handle, the shape reported by
 * ShapeOf, and the exact event sequence, including that failing or no-op calls fire nothing.
 */
#include "FreeBitmap.h"
#include "platform/Bitmap.h"
#include "platform/Errors.h"
#include "support/FixturePictures.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <FreeImage.h>

// The wrapper over FreeImage bitmaps made in memory: construction, events, conversions,
// resampling and the hand-over to a platform bitmap. Loading files is in test_freebitmap_load.

namespace {

using Fixture::ShapeOf;
using Fixture::TShape;

// Every event a wrapper fires, in order, with the handles OnChanging saw.
struct TEventLog
{
    // Holds "changing" and "change" in the order fired; tests clear it after setup calls that fire
    // events of their own.
    QStringList events;
    // Only the last OnChanging call's handles are kept.
    FIBITMAP* oldDib = nullptr;
    FIBITMAP* newDib = nullptr;
    // Copied into the handler's Cancel argument on every OnChanging call.
    bool cancel = false;

    // The handlers capture this, so the log must outlive any event the bitmap fires.
    void Attach(TFreeBitmap& bitmap)
    {
        bitmap.SetOnChange([this](TFreeBitmap*) { events << QStringLiteral("change"); });
        bitmap.SetOnChanging([this](TFreeBitmap*, FIBITMAP* o, FIBITMAP* n, bool& Cancel) {
            events << QStringLiteral("changing");
            oldDib = o;
            newDib = n;
            Cancel = cancel;
        });
    }
};

// A wrapper holding the pattern at the given depth.
void Hold(TFreeBitmap& bitmap, int width, int height, int bpp)
{
    // release() hands ownership to the wrapper. The ASSERTs return only from this helper, not from
    // the calling test.
    TFreeImageHandle dib = Fixture::FreeImageFromImage(Fixture::PatternImage(width, height), bpp);
    ASSERT_TRUE(dib) << "fixture of depth " << bpp;
    ASSERT_TRUE(bitmap.Replace(dib.release()));
}

// Pixels whose colour differs. A 16-bit image holds 5 or 6 bits a channel, which Qt widens by
// shifting and FreeImage by scaling (31 is 248 to one, 255 to the other): those compare at
// the image's own precision. Alpha is not compared: a BMP carries none that Qt reads.
int Mismatches(const QImage& got, const QImage& expected, bool sixteenBits)
{
    // Both sides go to RGB32 so that indexed, 16-bit and 32-bit images compare alike. With
    // sixteenBits each channel drops its low 3 bits: 248 >> 3 and 255 >> 3 are both 31, so the two
    // widenings match. Otherwise alpha is forced to 0xff so it never counts. The loop walks the
    // expected image's size, so callers check that the sizes agree first.
    const QImage a = got.convertToFormat(QImage::Format_RGB32);
    const QImage b = expected.convertToFormat(QImage::Format_RGB32);
    auto key = [sixteenBits](QRgb p) {
        return sixteenBits ? qRgb(qRed(p) >> 3, qGreen(p) >> 3, qBlue(p) >> 3) : (p | 0xff000000u);
    };
    int count = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x)
            count += key(a.pixel(x, y)) != key(b.pixel(x, y));
    return count;
}

bool IsGreyscale(FIBITMAP* dib)
{
    // FIC_MINISBLACK is FreeImage's colour type for a palette that ramps up from black.
    return FreeImage_GetColorType(dib) == FIC_MINISBLACK;
}

} // namespace

// Each case has at least one of width, height or depth at zero or below. Both wrapper classes must
// then hold nothing, and the base object must also start invalid.
TEST(FreeBitmapCreate, NoPositiveSizeMakesAnEmptyWrapper)
{
    struct TCase
    {
        int width, height, bpp;
    };
    for (const TCase c : {TCase{0, 0, 0}, TCase{0, 16, 8}, TCase{16, 0, 8}, TCase{16, 16, 0},
                          TCase{-16, 16, 8}, TCase{16, -16, 8}, TCase{16, 16, -8}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
        TFreeWinBitmap win(1, c.width, c.height, c.bpp);
        EXPECT_FALSE(win.IsValid());
        EXPECT_EQ(win.Dib(), nullptr);
        TFreeBitmap plain(1, c.width, c.height, c.bpp);
        EXPECT_FALSE(plain.IsValid());
    }
    TFreeObject base;
    EXPECT_FALSE(base.IsValid());
}

TEST(FreeBitmapCreate, ASizeAllocatesAStandardBitmap)
{
    TFreeWinBitmap bitmap(1, 16, 12, 24);
    ASSERT_TRUE(bitmap.IsValid());
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{16, 12, 24}));
    EXPECT_EQ(FreeImage_GetImageType(bitmap.Dib()), FIT_BITMAP);
}

// Entry i is (i, i, i, 0) and is not spread over 0..255: depth 4 gives 16 entries valued 0 to 15.
// SetSize fires only "change", never "changing".
TEST(FreeBitmapSetSize, PaletteIsTheIndexRamp)
{
    struct TCase
    {
        int imageType, bpp;
        unsigned colours;
    };
    for (const TCase c : {TCase{1, 8, 256}, TCase{1, 4, 16}, TCase{1, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.bpp);
        TFreeBitmap bitmap;
        TEventLog log;
        log.Attach(bitmap);
        ASSERT_TRUE(bitmap.SetSize(c.imageType, 16, 16, c.bpp, 0, 0, 0));
        EXPECT_EQ(log.events, QStringList{"change"});
        ASSERT_EQ(FreeImage_GetColorsUsed(bitmap.Dib()), c.colours);
        const RGBQUAD* palette = FreeImage_GetPalette(bitmap.Dib());
        for (unsigned i = 0; i < c.colours; ++i) {
            EXPECT_EQ(palette[i].rgbRed, i);
            EXPECT_EQ(palette[i].rgbGreen, i);
            EXPECT_EQ(palette[i].rgbBlue, i);
            EXPECT_EQ(palette[i].rgbReserved, 0);
        }
    }
}

TEST(FreeBitmapSetSize, OtherImageTypeGetsNoRamp)
{
    TFreeBitmap bitmap;
    // The type only decides the ramp: the allocation is a standard bitmap all the same.
    ASSERT_TRUE(bitmap.SetSize(2, 16, 16, 1, 0, 0, 0));
    EXPECT_EQ(FreeImage_GetImageType(bitmap.Dib()), FIT_BITMAP);
    // With type 2, entry 1 stays 0 where the ramp would have set 1.
    EXPECT_EQ(FreeImage_GetPalette(bitmap.Dib())[1].rgbRed, 0);
}

TEST(FreeBitmapSetSize, FailedAllocationEmptiesWithoutAnEvent)
{
    // A zero width and a 2000000000 x 2000000000 allocation both fail. Either way the wrapper ends
    // empty, and no event fires even though its 8x8 image was dropped.
    for (const auto& [width, height] : {std::pair{0, 16}, std::pair{2000000000, 2000000000}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        TFreeBitmap bitmap(1, 8, 8, 24);
        TEventLog log;
        log.Attach(bitmap);
        EXPECT_FALSE(bitmap.SetSize(1, width, height, 32, 0, 0, 0));
        EXPECT_FALSE(bitmap.IsValid());
        EXPECT_TRUE(log.events.isEmpty());
    }
}

TEST(FreeBitmapReplace, NilChangesNothing)
{
    TFreeBitmap bitmap(1, 8, 8, 24);
    FIBITMAP* held = bitmap.Dib();
    TEventLog log;
    log.Attach(bitmap);
    EXPECT_FALSE(bitmap.Replace(nullptr));
    EXPECT_EQ(bitmap.Dib(), held);
    EXPECT_TRUE(log.events.isEmpty());
}

// Handing back the held handle fires no "changing" and does not unload it.
TEST(FreeBitmapReplace, TheHeldHandleIsKeptAndOnlyChangeFires)
{
    TFreeBitmap bitmap(1, 8, 8, 24);
    FIBITMAP* held = bitmap.Dib();
    TEventLog log;
    log.Attach(bitmap);
    EXPECT_TRUE(bitmap.Replace(held));
    EXPECT_EQ(log.events, QStringList{"change"});
    // Still alive: the sanitizer build catches a use after an unload here.
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{8, 8, 24}));
}

// OnChanging receives the old and incoming handles before the wrapper switches to the new one.
TEST(FreeBitmapReplace, ChangingSeesBothHandlesBeforeTheSwap)
{
    TFreeBitmap bitmap(1, 8, 8, 24);
    FIBITMAP* old = bitmap.Dib();
    FIBITMAP* incoming = FreeImage_Allocate(4, 4, 8);
    TEventLog log;
    log.Attach(bitmap);
    EXPECT_TRUE(bitmap.Replace(incoming));
    EXPECT_EQ(log.events, (QStringList{"changing", "change"}));
    EXPECT_EQ(log.oldDib, old);
    EXPECT_EQ(log.newDib, incoming);
    EXPECT_EQ(bitmap.Dib(), incoming);
    // The old image was unloaded; the sanitizer build would report it as a leak otherwise.
}

TEST(FreeBitmapReplace, CancelKeepsTheOldImageButStillSwaps)
{
    TFreeBitmap bitmap(1, 8, 8, 24);
    // With cancel set the wrapper leaves the old image alive, so this handle owns it and frees it
    // when the test ends.
    TFreeImageHandle old(bitmap.Dib()); // the handler's side takes it over
    FIBITMAP* incoming = FreeImage_Allocate(4, 4, 8);
    TEventLog log;
    log.cancel = true;
    log.Attach(bitmap);
    EXPECT_TRUE(bitmap.Replace(incoming));
    EXPECT_EQ(log.events, (QStringList{"changing", "change"}));
    EXPECT_EQ(bitmap.Dib(), incoming);
    EXPECT_EQ(ShapeOf(old.get()), (TShape{8, 8, 24}));
}

// An empty wrapper still fires "changing", with a null old handle.
TEST(FreeBitmapReplace, AnEmptyWrapperTakesTheHandle)
{
    TFreeWinBitmap bitmap(1, 0, 0, 0);
    TEventLog log;
    log.Attach(bitmap);
    FIBITMAP* incoming = FreeImage_Allocate(4, 4, 8);
    EXPECT_TRUE(bitmap.Replace(incoming));
    EXPECT_EQ(log.events, (QStringList{"changing", "change"}));
    EXPECT_EQ(log.oldDib, nullptr);
    EXPECT_TRUE(bitmap.IsValid());
}

// The handler's exception leaves Replace, and the wrapper still holds its old image.
TEST(FreeBitmapReplace, AThrowingHandlerLeaksNothing)
{
    TFreeBitmap bitmap(1, 8, 8, 24);
    FIBITMAP* old = bitmap.Dib();
    bitmap.SetOnChanging([](TFreeBitmap*, FIBITMAP*, FIBITMAP*, bool&) {
        throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(bitmap.Replace(FreeImage_Allocate(4, 4, 8)), std::runtime_error);
    EXPECT_EQ(bitmap.Dib(), old);
}

TEST(FreeBitmapClear, FiresOnlyWhenSomethingWasHeld)
{
    TFreeWinBitmap bitmap;
    TEventLog log;
    log.Attach(bitmap);
    bitmap.Clear();
    EXPECT_TRUE(log.events.isEmpty());

    Hold(bitmap, 8, 8, 24);
    // Hold's own Replace fired events; clearing them leaves only what Clear fires. The second
    // Clear on an empty wrapper must add nothing.
    log.events.clear();
    bitmap.Clear();
    EXPECT_EQ(log.events, QStringList{"change"});
    EXPECT_FALSE(bitmap.IsValid());
    bitmap.Clear();
    EXPECT_EQ(log.events, QStringList{"change"});
}

// With no image held, each conversion returns false and fires no event.
TEST(FreeBitmapConvert, EmptyWrapperAnswersFalse)
{
    TFreeWinBitmap bitmap;
    TEventLog log;
    log.Attach(bitmap);
    EXPECT_FALSE(bitmap.ConvertTo24Bits());
    EXPECT_FALSE(bitmap.ConvertToGreyscale());
    EXPECT_FALSE(bitmap.Rescale(10, 10, 0, nullptr));
    EXPECT_TRUE(log.events.isEmpty());
}

TEST(FreeBitmapConvert, ReplacesTheImageWithTheConvertedOne)
{
    TFreeWinBitmap bitmap;
    Hold(bitmap, 20, 10, 32);
    TEventLog log;
    log.Attach(bitmap);
    ASSERT_TRUE(bitmap.ConvertTo24Bits());
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{20, 10, 24}));
    ASSERT_TRUE(bitmap.ConvertToGreyscale());
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{20, 10, 8}));
    EXPECT_TRUE(IsGreyscale(bitmap.Dib()));
    // Each successful conversion fires one changing/change pair: 32 to 24 bits, then 24 to 8-bit
    // greyscale.
    EXPECT_EQ(log.events, (QStringList{"changing", "change", "changing", "change"}));
}

TEST(FreeBitmapConvert, AFailedConversionKeepsTheImage)
{
    // FreeImage has no 24-bit form of a 16-bit greyscale image.
    TFreeWinBitmap bitmap;
    // A FIT_UINT16 image cannot become 24 bits, and Rescale fails on it too; the test expects the
    // same handle and no events after both.
    ASSERT_TRUE(bitmap.Replace(FreeImage_AllocateT(FIT_UINT16, 8, 8, 16)));
    FIBITMAP* held = bitmap.Dib();
    TEventLog log;
    log.Attach(bitmap);
    EXPECT_FALSE(bitmap.ConvertTo24Bits());
    EXPECT_FALSE(bitmap.Rescale(4, 4, 0, nullptr));
    EXPECT_EQ(bitmap.Dib(), held);
    EXPECT_TRUE(log.events.isEmpty());
}

TEST(FreeBitmapRescale, ExactSizeAndTheDepthAfterPreConversion)
{
    struct TCase
    {
        int bpp;
        unsigned rescaledBpp;
        bool grey;
    };
    // 15 is a 16-bit 5-5-5 image, 16 a 5-6-5 one. FreeImage resamples an 8-bit colour
    // palette into 24 bits of its own accord.
    for (const TCase c :
         {TCase{1, 8, true}, TCase{4, 8, true}, TCase{8, 24, false}, TCase{15, 24, false},
          TCase{16, 24, false}, TCase{24, 24, false}, TCase{32, 32, false}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.bpp);
        TFreeWinBitmap bitmap(1, 0, 0, 0);
        Hold(bitmap, 640, 480, c.bpp);
        EXPECT_TRUE(bitmap.Rescale(60, 60, 0, nullptr));
        EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{60, 60, c.rescaledBpp}));
        if (c.grey) {
            EXPECT_TRUE(IsGreyscale(bitmap.Dib()));
        }
    }
}

TEST(FreeBitmapRescale, IntoDestLeavesTheSourceItsSize)
{
    struct TCase
    {
        int bpp;
        unsigned sourceBppAfter;
    };
    // The source keeps its 64x48 size but may keep the depth it was converted to first: 1 becomes
    // 8 and 16 becomes 24, while 24 is unchanged.
    for (const TCase c : {TCase{24, 24}, TCase{1, 8}, TCase{16, 24}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.bpp);
        TFreeWinBitmap source;
        Hold(source, 64, 48, c.bpp);
        // dest's 8x8 image is dropped when the resampled one arrives, and its log records one
        // changing/change pair.
        TFreeWinBitmap dest(1, 8, 8, 24); // its own image goes when the new one arrives
        TEventLog destLog;
        destLog.Attach(dest);
        EXPECT_TRUE(source.Rescale(30, 20, 0, &dest));
        EXPECT_EQ(ShapeOf(source.Dib()), (TShape{64, 48, c.sourceBppAfter}));
        EXPECT_EQ(ShapeOf(dest.Dib()).width, 30u);
        EXPECT_EQ(ShapeOf(dest.Dib()).height, 20u);
        EXPECT_EQ(destLog.events, (QStringList{"changing", "change"}));
    }
}

TEST(FreeBitmapRescale, FailedResamplingKeepsThePreConversion)
{
    TFreeWinBitmap bitmap;
    Hold(bitmap, 64, 48, 1);
    // A zero width makes resampling fail after the 1-bit image was already converted, and that
    // 8-bit result is kept.
    EXPECT_FALSE(bitmap.Rescale(0, 60, 0, nullptr));
    EXPECT_EQ(ShapeOf(bitmap.Dib()), (TShape{64, 48, 8}));
}

TEST(CopyToBitmap, NothingToHandOverLeavesTheTarget)
{
    TBitmap target;
    target.SetSize(5, 7);
    const QImage before = target.Image();
    TFreeWinBitmap empty;
    // Both an empty wrapper and a null pointer return -1 and leave the target's pixels as they
    // were.
    EXPECT_EQ(CopyToBitmap(&empty, target), -1);
    EXPECT_EQ(CopyToBitmap(nullptr, target), -1);
    EXPECT_EQ(target.Image(), before);
}

TEST(CopyToBitmap, TargetHoldsThePicturePixelForPixel)
{
    struct TCase
    {
        int width, height, bpp;
    };
    for (const TCase c :
         {TCase{640, 480, 24}, TCase{37, 23, 1}, TCase{37, 23, 4}, TCase{37, 23, 8},
          TCase{37, 23, 15}, TCase{37, 23, 16}, TCase{37, 23, 24}, TCase{37, 23, 32}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
        TFreeWinBitmap bitmap;
        Hold(bitmap, c.width, c.height, c.bpp);
        FIBITMAP* held = bitmap.Dib();
        const QImage expected = Fixture::ImageFromFreeImage(held);
        TBitmap target;
        target.SetSize(3, 3);

        ASSERT_EQ(CopyToBitmap(&bitmap, target), 0);

        ASSERT_EQ(target.Width(), c.width);
        ASSERT_EQ(target.Height(), c.height);
        // 15- and 16-bit images are compared at 5-bit precision, as Mismatches explains.
        EXPECT_EQ(Mismatches(target.Image(), expected, c.bpp == 15 || c.bpp == 16), 0);
        // The wrapper's own image is untouched.
        EXPECT_EQ(bitmap.Dib(), held);
        EXPECT_EQ(ShapeOf(held), (TShape{unsigned(c.width), unsigned(c.height),
                                         unsigned(c.bpp == 15 ? 16 : c.bpp)}));
        EXPECT_EQ(Fixture::ImageFromFreeImage(held), expected);
    }
}

TEST(CopyToBitmap, ThePlatformReadersErrorReachesTheCaller)
{
    // FreeImage writes a 96-bit floating-point image as a BMP that no BMP reader takes.
    TFreeWinBitmap bitmap;
    ASSERT_TRUE(bitmap.Replace(FreeImage_AllocateT(FIT_RGBF, 8, 8)));
    TBitmap target;
    target.SetSize(5, 7);
    const QImage before = target.Image();
    // The target keeps its former pixels when the platform reader throws, and the wrapper keeps
    // its image.
    EXPECT_THROW(CopyToBitmap(&bitmap, target), EInvalidGraphic);
    EXPECT_EQ(target.Image(), before);
    EXPECT_TRUE(bitmap.IsValid());
}

TEST(CopyToBitmap, APictureBeyondQtsDefaultImageLimit)
{
    // 5800x5800 decodes to 134 MB, above the 128 MB that Qt's readers allow by default.
    TFreeWinBitmap bitmap(1, 5800, 5800, 24);
    TBitmap target;
    ASSERT_EQ(CopyToBitmap(&bitmap, target), 0);
    EXPECT_EQ(target.Width(), 5800);
    EXPECT_EQ(target.Height(), 5800);
}

// A camera's picture; how long the copy takes is the benchmark's to measure.
TEST(CopyToBitmap, TwelveMegapixels)
{
    TFreeWinBitmap bitmap;
    // 4000 * 3000 at 3 bytes a pixel is 36,000,000 bytes of pixel data. The 12000-byte rows are
    // already 4-byte aligned.
    Hold(bitmap, 4000, 3000, 24);
    TBitmap target;
    ASSERT_EQ(CopyToBitmap(&bitmap, target), 0);
    EXPECT_EQ(target.Width(), 4000);
    EXPECT_EQ(target.Height(), 3000);
}
