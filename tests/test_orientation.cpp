#include "FreeBitmap.h"
#include "decoding/DecoderClient.h"
#include "platform/Image.h"
#include "support/FixturePictures.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTransform>

#include <gtest/gtest.h>

namespace {

// What the camera saw: four solid quadrants, so every turn and mirror moves a known colour
// into each corner, and JPEG's loss cannot blur a corner into its neighbour.
const QRgb kTopLeft = qRgb(230, 20, 20);
const QRgb kTopRight = qRgb(20, 200, 20);
const QRgb kBottomLeft = qRgb(20, 20, 230);
const QRgb kBottomRight = qRgb(240, 240, 20);

QImage Scene()
{
    QImage scene(96, 64, QImage::Format_RGB32);
    for (int y = 0; y < scene.height(); ++y)
        for (int x = 0; x < scene.width(); ++x)
            scene.setPixel(x, y,
                           y < 32 ? (x < 48 ? kTopLeft : kTopRight)
                                  : (x < 48 ? kBottomLeft : kBottomRight));
    return scene;
}

QImage Rotated(const QImage& image, int degrees)
{
    return image.transformed(QTransform().rotate(degrees));
}

// The pixels a camera stores for the scene under each orientation value, which a viewer
// turns back upright.
QImage StoredFor(const QImage& scene, int orientation)
{
    switch (orientation) {
    case 2:
        return scene.mirrored(true, false);
    case 3:
        return Rotated(scene, 180);
    case 4:
        return scene.mirrored(false, true);
    case 5:
        return Rotated(scene, 90).mirrored(true, false); // transposed
    case 6:
        return Rotated(scene, 270); // shown turned 90° clockwise
    case 7:
        return Rotated(scene, 90).mirrored(false, true); // transversed
    case 8:
        return Rotated(scene, 90); // shown turned 90° anticlockwise
    default:
        return scene;
    }
}

bool Near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 48 && std::abs(qGreen(a) - qGreen(b)) < 48 &&
           std::abs(qBlue(a) - qBlue(b)) < 48;
}

// The corners of the rectangle inside the image, a little in from its edges.
void ExpectUpright(const QImage& image, QRect area, int orientation, const char* where)
{
    const int in = std::max(2, area.width() / 8);
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const struct
    {
        QPoint at;
        QRgb colour;
    } corners[] = {
        {area.topLeft() + QPoint(in, in), kTopLeft},
        {area.topRight() + QPoint(-in, in), kTopRight},
        {area.bottomLeft() + QPoint(in, -in), kBottomLeft},
        {area.bottomRight() + QPoint(-in, -in), kBottomRight},
    };
    for (const auto& corner : corners)
        EXPECT_TRUE(Near(rgb.pixel(corner.at), corner.colour))
            << where << ", orientation " << orientation << ", at " << corner.at.x() << ","
            << corner.at.y() << ": #" << std::hex << rgb.pixel(corner.at);
}

class Orientation : public ::testing::TestWithParam<int>
{
protected:
    // The photo, named .jpg for Qt's reader, and a copy FreeImage alone reads (by content).
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        const QString plain = FDir.filePath(QStringLiteral("plain.jpg"));
        ASSERT_FALSE(Fixture::SaveWithQt(plain, StoredFor(Scene(), GetParam()), 95).isEmpty());
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray photo = Fixture::WithExifOrientation(file.readAll(), quint16(GetParam()));
        FPhoto = Fixture::WriteBytes(FDir.filePath(QStringLiteral("photo.jpg")), photo);
        FOnlyFreeImage = Fixture::WriteBytes(FDir.filePath(QStringLiteral("photo.kpic")), photo);
    }

    QTemporaryDir FDir;
    QString FPhoto;
    QString FOnlyFreeImage;
};

TEST_P(Orientation, BothDecodersShowThePhotoUpright)
{
    const TPlatformDecode platform = TDecoderClient::Shared().DecodePlatform(FPhoto);
    ASSERT_TRUE(platform.ok) << qPrintable(platform.error);
    EXPECT_EQ(platform.size, QSize(96, 64));
    ExpectUpright(platform.image, platform.image.rect(), GetParam(), "platform reader");

    const TFreeImageDecode freeImage = TDecoderClient::Shared().DecodeFreeImage(FPhoto, 0);
    ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
    const QImage fromFreeImage = Fixture::ImageFromFreeImage(freeImage.dib.get());
    EXPECT_EQ(fromFreeImage.size(), QSize(96, 64));
    ExpectUpright(fromFreeImage, fromFreeImage.rect(), GetParam(), "FreeImage");
}

// The strip and the pane never disagree: the thumbnail is upright through either decoder,
// and fitted by the upright size (96 by 64 gives the rectangle (0, 10, 59, 50)).
TEST_P(Orientation, ThumbnailsAreUprightThroughEitherDecoder)
{
    TImage fitted;
    RenderThumbnail(TDecoderClient::Shared(), &fitted, FPhoto, 60);
    ExpectUpright(fitted.Picture().Graphic().Image(), QRect(QPoint(0, 10), QPoint(58, 49)),
                  GetParam(), "thumbnail, platform reader");

    TImage stretched;
    RenderThumbnail(TDecoderClient::Shared(), &stretched, FOnlyFreeImage, 60);
    ExpectUpright(stretched.Picture().Graphic().Image(), QRect(QPoint(0, 0), QPoint(58, 58)),
                  GetParam(), "thumbnail, FreeImage");
}

INSTANTIATE_TEST_SUITE_P(ExifValues, Orientation, ::testing::Range(1, 9));

} // namespace
