#include "FreeBitmap.h"
#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Image.h"
#include "support/FixturePictures.h"
#include "support/ScriptedDialogs.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

using Kind = TScriptedDialogs::Kind;

namespace {

constexpr int kEdge = 60;
const QColor kBorder(0xF1, 0xF1, 0xF1);
const QColor kWhite(0xFF, 0xFF, 0xFF);
// A colour that neither the frame nor a fresh bitmap has.
const QColor kInk(200, 30, 60);

bool Near(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Compares every pixel of a rendered 90 x 90 target with what a thumbnail whose picture (of
// one colour) lies in `drawn` must look like: the picture inside the rectangle, the grey
// border line and the white inside wherever it does not reach, and outside the Edge square
// the untouched white of a new bitmap. Answers the first few differences, empty when none.
std::string Mismatches(const QImage& target, const TRect& drawn, const QColor& ink, int tolerance)
{
    std::ostringstream out;
    int found = 0;
    for (int y = 0; y < target.height(); ++y) {
        for (int x = 0; x < target.width(); ++x) {
            const bool inPicture =
                x >= drawn.Left && x < drawn.Right && y >= drawn.Top && y < drawn.Bottom;
            const bool inSquare = x < kEdge && y < kEdge;
            const bool onBorder =
                inSquare && (x == 0 || y == 0 || x == kEdge - 1 || y == kEdge - 1);
            const QColor want = inPicture ? ink : onBorder ? kBorder : kWhite;
            const QRgb got = target.pixel(x, y);
            if (!Near(got, want, inPicture ? tolerance : 0) && found++ < 5)
                out << "(" << x << "," << y << ") is " << qPrintable(QColor(got).name())
                    << ", wants " << qPrintable(want.name()) << "; ";
        }
    }
    if (found > 5)
        out << found << " pixels differ";
    return out.str();
}

class Thumbnail : public testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        TDecoderClient::SetObserver([this](const QString&, TDecodeKind kind) {
            (kind == TDecodeKind::Platform ? PlatformDecodes : FreeImageDecodes)++;
        });
    }
    void TearDown() override { TDecoderClient::SetObserver({}); }

    QString Path(const QString& name) const { return FDir.filePath(name); }

    static QImage Solid(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(kInk);
        return image;
    }

    // A new image control, as the strip's thumbnails are made: 90 by 90, nothing drawn yet.
    static QImage Render(const QString& file, bool fastPath = true)
    {
        TImage target;
        RenderThumbnail(TDecoderClient::Shared(), &target, file, kEdge, {.FastPath = fastPath});
        return target.Picture().Graphic().Image();
    }

    TScriptedDialogs dialogs;
    int PlatformDecodes = 0;
    int FreeImageDecodes = 0;

private:
    QTemporaryDir FDir;
};

struct TWorked
{
    int W;
    int H;
    TRect Drawn;
};

void PrintTo(const TWorked& c, std::ostream* os)
{
    *os << c.W << "x" << c.H;
}

class WorkedRectangles : public Thumbnail,
                         public testing::WithParamInterface<std::tuple<TWorked, bool>>
{
};

// The picture lands in the rectangle of the worked list whether it is decoded at the
// thumbnail's size or in full; 80 x 40 fits the target, so it is stretched over the top and
// left border lines and the border shows only in column 59 and row 59.
TEST_P(WorkedRectangles, PictureFrameAndUntouchedRestOnThePixels)
{
    const auto& [c, fastPath] = GetParam();
    // The first case is a camera's format; the others are lossless so every pixel is exact.
    const bool jpeg = c.W == 640 && c.H == 480;
    const QString file = Fixture::SaveWithQt(
        Path(QStringLiteral("p%1x%2.%3").arg(c.W).arg(c.H).arg(jpeg ? "jpg" : "png")),
        Solid(c.W, c.H), jpeg ? 95 : -1);
    ASSERT_FALSE(file.isEmpty());

    const QImage thumb = Render(file, fastPath);
    ASSERT_EQ(thumb.size(), QSize(90, 90));
    EXPECT_EQ(Mismatches(thumb, c.Drawn, kInk, jpeg ? 6 : 0), "");
    // Each call makes and drops its own holder and wrapper: a second one draws the same.
    EXPECT_EQ(Render(file, fastPath), thumb);
    EXPECT_EQ(PlatformDecodes, 2) << "one request per thumbnail";
    EXPECT_EQ(FreeImageDecodes, 0);
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Edge60, WorkedRectangles,
    testing::Combine(
        testing::Values(TWorked{640, 480, {0, 7, 59, 53}}, TWorked{480, 640, {7, 0, 53, 59}},
                        TWorked{120, 97, {0, 6, 59, 54}}, TWorked{120, 99, {0, 5, 59, 55}},
                        TWorked{97, 120, {6, 0, 54, 59}}, TWorked{91, 90, {0, 0, 59, 60}},
                        TWorked{1000, 10, {0, 29, 59, 31}}, TWorked{50, 200, {22, 0, 38, 59}},
                        TWorked{100, 100, {0, 0, 59, 59}}, TWorked{80, 40, {0, 0, 59, 59}}),
        testing::Bool()),
    [](const auto& info) {
        const TWorked& c = std::get<0>(info.param);
        return std::to_string(c.W) + "x" + std::to_string(c.H) +
               (std::get<1>(info.param) ? "_fast" : "_full");
    });

// XPM cannot tell its size before decoding; the fast path must still fit it by its real size.
TEST_F(Thumbnail, APictureWithoutSizeInItsHeaderIsFittedLikeAnyOther)
{
    const QString file = Fixture::SaveWithQt(Path("wide.xpm"), Solid(200, 100));
    ASSERT_FALSE(file.isEmpty());
    for (const bool fastPath : {true, false}) {
        EXPECT_EQ(Mismatches(Render(file, fastPath), {0, 15, 59, 45}, kInk, 0), "")
            << (fastPath ? "fast path" : "full path");
    }
}

// Pictures of few colours are stored with a palette; the fast path's scaled decode must keep
// their colours as the full decode does.
TEST_F(Thumbnail, PalettePicturesKeepTheirColours)
{
    for (const QImage::Format format : {QImage::Format_Indexed8, QImage::Format_Mono}) {
        const QImage image = format == QImage::Format_Mono
                                 ? [] {
                                       QImage mono(320, 240, QImage::Format_Mono);
                                       mono.setColorTable({kInk.rgb(), kWhite.rgb()});
                                       mono.fill(0);
                                       return mono;
                                   }()
                                 : Solid(320, 240).convertToFormat(format);
        const QString file =
            Fixture::SaveWithQt(Path(QStringLiteral("palette%1.png").arg(int(format))), image);
        ASSERT_FALSE(file.isEmpty());
        for (const bool fastPath : {true, false}) {
            EXPECT_EQ(Mismatches(Render(file, fastPath), {0, 7, 59, 53}, kInk, 0), "")
                << (format == QImage::Format_Mono ? "1 bit" : "8 bits") << ", "
                << (fastPath ? "fast path" : "full path");
        }
    }
}

// Qt has no reader for the extension, so FreeImage reads it, by content, and hands over an
// Edge-square that fits the target and is stretched over the whole square, aspect ratio lost.
TEST_F(Thumbnail, AFileOnlyFreeImageReadsArrivesAsTheEdgeSquare)
{
    const QString png = Fixture::SaveWithQt(Path("wide.png"), Solid(200, 100));
    ASSERT_FALSE(png.isEmpty());
    const QString file = Path("wide.kpic");
    ASSERT_TRUE(QFile::copy(png, file));

    EXPECT_EQ(Mismatches(Render(file), {0, 0, 59, 59}, kInk, 2), "");
    EXPECT_EQ(PlatformDecodes, 1);
    EXPECT_EQ(FreeImageDecodes, 1);
    EXPECT_TRUE(dialogs.Calls().isEmpty()) << "a file FreeImage reads shows no message";
}

// Whatever the platform's loader raises (here its request to the decoder) is dropped without
// a message, and FreeImage reads the file in its place.
TEST_F(Thumbnail, AnErrorOfThePlatformLoaderIsDroppedAndFreeImageGetsItsTurn)
{
    const QString file = Fixture::SaveWithQt(Path("wide.png"), Solid(200, 100));
    ASSERT_FALSE(file.isEmpty());
    TDecoderClient::SetObserver([this](const QString&, TDecodeKind kind) {
        if (kind == TDecodeKind::Platform)
            throw std::runtime_error("the decoder went away");
        ++FreeImageDecodes;
    });

    QImage thumb;
    EXPECT_NO_THROW(thumb = Render(file));
    EXPECT_EQ(Mismatches(thumb, {0, 0, 59, 59}, kInk, 2), "");
    EXPECT_EQ(FreeImageDecodes, 1);
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

// Neither loader reads a text file named like a picture; the thumbnail is the empty frame.
TEST_F(Thumbnail, ATextFileNamedLikeAPictureIsTheEmptyFrameWithoutAMessage)
{
    const QString file =
        Fixture::WriteBytes(Path("notes.jpg"), "These are notes, not a picture.\n");
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(Mismatches(Render(file), {0, 0, 0, 0}, kInk, 0), "");
    EXPECT_EQ(FreeImageDecodes, 1) << "FreeImage gets its turn";
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

// Whatever raises inside the FreeImage step (here its request to the decoder) is reported
// with the file's path, and the frame is still painted once the box is closed.
TEST_F(Thumbnail, AnErrorInsideTheFreeImageStepIsReportedAndTheFrameStillPainted)
{
    const QString file = Fixture::WriteBytes(Path("odd.kpic"), "no reader knows this\n");
    ASSERT_FALSE(file.isEmpty());
    TDecoderClient::SetObserver([](const QString&, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage)
            throw std::runtime_error("the decoder went away");
    });
    dialogs.AnswerMessageBox({});

    EXPECT_EQ(Mismatches(Render(file), {0, 0, 0, 0}, kInk, 0), "");
    const auto boxes = dialogs.CallsOf(Kind::MessageBox);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Error while trying to load file with  FreeImage.dll:\r") + file);
}

TEST_F(Thumbnail, ANilTargetDoesNothing)
{
    const QString file = Fixture::SaveWithQt(Path("a.png"), Solid(10, 10));
    ASSERT_FALSE(file.isEmpty());
    RenderThumbnail(TDecoderClient::Shared(), nullptr, file, kEdge);
    EXPECT_EQ(PlatformDecodes + FreeImageDecodes, 0);
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

} // namespace

// The helper brings a thumbnail's picture at the size the thumbnail draws it, scaled exactly
// as the canvas would have scaled the picture fitted into the square, or, for a picture no
// larger than the target, which is stretched, the whole picture: the same pixels, with the
// scaling done off the window's thread. One that fits the square exactly is not scaled at
// all, a 1-bit one is scaled at full depth.
TEST_F(Thumbnail, TheHelperScalesAThumbnailExactlyAsTheCanvasWould)
{
    QImage mono(320, 240, QImage::Format_Mono);
    mono.setColorTable({kInk.rgb(), kWhite.rgb()});
    for (int y = 0; y < mono.height(); ++y)
        for (int x = 0; x < mono.width(); ++x)
            mono.setPixel(x, y, (x / 7 + y / 5) % 2);
    const struct
    {
        const char* name;
        QImage image;
        int quality;
    } cases[] = {
        {"camera.jpg", Fixture::PatternImage(640, 480), 90},
        {"portrait.png", Fixture::PatternImage(97, 120), -1},
        {"small.png", Fixture::PatternImage(80, 40), -1},
        {"exact.png", Fixture::PatternImage(59, 59), -1},
        {"mono.png", mono, -1},
    };
    TImage target;
    const QSize box(kEdge, kEdge);
    const DecoderProtocol::TThumbnailDrawing drawing{kEdge, target.ClientWidth(),
                                                     target.ClientHeight(), 1.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = Fixture::SaveWithQt(Path(c.name), c.image, c.quality);
        ASSERT_FALSE(file.isEmpty());
        const TRect r = ThumbnailRect(c.image.width(), c.image.height(), kEdge,
                                      target.ClientWidth(), target.ClientHeight());
        const QSize drawnSize(r.Right - r.Left, r.Bottom - r.Top);

        const TPlatformDecode drawn = TDecoderClient::Shared().DecodePlatform(file, box, drawing);
        ASSERT_TRUE(drawn.ok) << qPrintable(drawn.error);
        EXPECT_EQ(drawn.size, c.image.size());
        EXPECT_EQ(drawn.image.size(), drawnSize);

        // What the canvas did with the picture fitted into the square, or with all of it.
        const bool stretched =
            c.image.width() <= target.ClientWidth() && c.image.height() <= target.ClientHeight();
        const TPlatformDecode fitted =
            TDecoderClient::Shared().DecodePlatform(file, stretched ? QSize() : box);
        ASSERT_TRUE(fitted.ok) << qPrintable(fitted.error);
        QImage scaled = fitted.image;
        if (scaled.depth() == 1)
            scaled.convertTo(QImage::Format_RGB32);
        if (scaled.size() != drawnSize)
            scaled = scaled.scaled(drawnSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

        const QImage thumb = Render(file);
        int differing = 0;
        for (int y = 0; y < drawnSize.height(); ++y)
            for (int x = 0; x < drawnSize.width(); ++x)
                differing += thumb.pixel(r.Left + x, r.Top + y) != scaled.pixel(x, y);
        EXPECT_EQ(differing, 0);
    }
}

namespace {

// A picture larger than the thumbnail's square but no larger than the target is stretched
// over the square from all of its pixels: fitted into the square first and stretched back, its
// one-pixel stripes would smear.
TEST_F(Thumbnail, APictureNoLargerThanTheTargetIsStretchedFromItsFullDecode)
{
    for (const QSize size : {QSize(80, 40), QSize(90, 30), QSize(30, 90), QSize(61, 61)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        QImage stripes(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                stripes.setPixel(x, y, qRgb(x % 2 ? 230 : 20, y % 2 ? 210 : 40, (x + y) % 3 * 120));
        const QString file = Fixture::SaveWithQt(
            Path(QStringLiteral("stripes%1x%2.png").arg(size.width()).arg(size.height())), stripes);
        ASSERT_FALSE(file.isEmpty());

        TImage canvas;
        const TRect r = ThumbnailRect(size.width(), size.height(), kEdge, canvas.ClientWidth(),
                                      canvas.ClientHeight());
        ASSERT_EQ(r.Right - r.Left, kEdge - 1) << "not stretched over the square";
        ASSERT_EQ(r.Bottom - r.Top, kEdge - 1) << "not stretched over the square";
        canvas.Canvas().StretchDraw({r.Left, r.Top, r.Right, r.Bottom}, TBitmap(stripes));
        const QImage want = canvas.Picture().Graphic().Image();

        const QImage thumb = Render(file);
        long long difference = 0;
        for (int y = r.Top; y < r.Bottom; ++y) {
            for (int x = r.Left; x < r.Right; ++x) {
                const QRgb a = thumb.pixel(x, y);
                const QRgb b = want.pixel(x, y);
                difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                              std::abs(qBlue(a) - qBlue(b));
            }
        }
        const double mean = double(difference) / (3.0 * (kEdge - 1) * (kEdge - 1));
        EXPECT_LE(mean, 2.0);
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

} // namespace
