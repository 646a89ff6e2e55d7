#include "FreeBitmap.h"
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ListBox.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowFixture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

// The colours a picture reaches the pane and the strip in: what its values mean, whatever
// the depth they are stored at.

using Fixture::PngChunk;

namespace {

constexpr int kEdge = 60;

// Every test picture is a grid of flat patches, so the pane can be compared pixel by pixel
// and a thumbnail, however it was resampled, patch by patch at the patches' centres. Patches
// of 32 pixels keep JPEG's 16-pixel blocks within one patch each.
constexpr int kPatch = 32;
constexpr int kColumns = 4;
constexpr int kRows = 2;
constexpr int kPatches = kColumns * kRows;

int PatchAt(int x, int y)
{
    return (y / kPatch) * kColumns + x / kPatch;
}

// Where patch p's centre lies in a rectangle of width x height that the picture was drawn
// into.
QPoint PatchCentre(int p, QRect drawn)
{
    const double cx = ((p % kColumns) * kPatch + kPatch / 2.0) / (kColumns * kPatch);
    const double cy = ((p / kColumns) * kPatch + kPatch / 2.0) / (kRows * kPatch);
    return {drawn.left() + int(cx * drawn.width()), drawn.top() + int(cy * drawn.height())};
}

std::string Hex(QRgb c)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x/%02x", qRed(c), qGreen(c), qBlue(c), qAlpha(c));
    return text;
}

bool Near(QRgb a, QRgb b, int tolerance, bool withAlpha)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance &&
           (!withAlpha || std::abs(qAlpha(a) - qAlpha(b)) <= tolerance);
}

// The first few pixels of `actual` farther than `tolerance` from `expected`; empty when
// none is.
std::string Differences(const QImage& expected, const QImage& actual, int tolerance, bool withAlpha)
{
    if (expected.size() != actual.size())
        return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height());
    std::ostringstream out;
    int found = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb want = expected.pixel(x, y);
            const QRgb got = actual.pixel(x, y);
            if (!Near(want, got, tolerance, withAlpha) && found++ < 4)
                out << "(" << x << "," << y << ") is " << Hex(got) << ", wants " << Hex(want)
                    << "; ";
        }
    }
    if (found > 4)
        out << found << " pixels differ";
    return out.str();
}

// The picture on a 90 x 90 thumbnail target, as the strip makes them.
QImage Thumbnail(const QString& path)
{
    TImage target;
    RenderThumbnail(TDecoderClient::Shared(), &target, path, kEdge);
    return target.Picture().Graphic().Image().convertToFormat(QImage::Format_ARGB32);
}

// Each patch's centre in the thumbnail against the expected picture's colour there.
std::string ThumbnailDifferences(const QImage& expected, const QImage& thumbnail, QRect drawn,
                                 int tolerance)
{
    std::ostringstream out;
    for (int p = 0; p < kPatches; ++p) {
        const QRgb want = expected.pixel(PatchCentre(p, expected.rect()));
        const QPoint at = PatchCentre(p, drawn);
        const QRgb got = thumbnail.pixel(at);
        if (!Near(want, got, tolerance, false))
            out << "patch " << p << " at (" << at.x() << "," << at.y() << ") is " << Hex(got)
                << ", wants " << Hex(want) << "; ";
    }
    return out.str();
}

// The main window, for what ShowPicture puts into the pane.
class Colours : public TWindowFixture
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
    }
    void TearDown() override
    {
        TWindowFixture::TearDown();
        EXPECT_TRUE(dialogs.Calls().isEmpty());
    }

    QString Path(const QString& name) const { return FDir.filePath(name); }

    // The picture ShowPicture leaves in the pane, with its alpha.
    QImage Pane(const QString& path)
    {
        form->FileListBox->Add(path);
        TMainFormTestAccess::ShowPicture(*form, form->FileListBox->Count() - 1);
        return form->Image->Picture().Graphic().Image().convertToFormat(QImage::Format_ARGB32);
    }

private:
    QTemporaryDir FDir;
};

// --- FreeImage's deep types ----------------------------------------------------------------

double ToSrgb(double linear)
{
    const double v = std::clamp(std::isnan(linear) ? 0.0 : linear, 0.0, 1.0);
    return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

int Level(double value)
{
    return std::clamp(int(std::lround(value)), 0, 255);
}

QRgb Grey(double level)
{
    return qRgb(Level(level), Level(level), Level(level));
}

// What one pixel of each type means, from the values the file holds.
QRgb MeaningOfUint16(const BYTE* p)
{
    return Grey(*reinterpret_cast<const std::uint16_t*>(p) / 257.0);
}
QRgb MeaningOfRgb16(const BYTE* p)
{
    const auto* c = reinterpret_cast<const FIRGB16*>(p);
    return qRgb(Level(c->red / 257.0), Level(c->green / 257.0), Level(c->blue / 257.0));
}
QRgb MeaningOfRgba16(const BYTE* p)
{
    const auto* c = reinterpret_cast<const FIRGBA16*>(p);
    return qRgba(Level(c->red / 257.0), Level(c->green / 257.0), Level(c->blue / 257.0),
                 Level(c->alpha / 257.0));
}
QRgb MeaningOfFloat(const BYTE* p)
{
    return Grey(ToSrgb(*reinterpret_cast<const float*>(p)));
}
QRgb MeaningOfDouble(const BYTE* p)
{
    return Grey(ToSrgb(*reinterpret_cast<const double*>(p)));
}
QRgb MeaningOfRgbf(const BYTE* p)
{
    const auto* c = reinterpret_cast<const FIRGBF*>(p);
    return qRgb(Level(ToSrgb(c->red)), Level(ToSrgb(c->green)), Level(ToSrgb(c->blue)));
}
QRgb MeaningOfRgbaf(const BYTE* p)
{
    const auto* c = reinterpret_cast<const FIRGBAF*>(p);
    return qRgba(Level(ToSrgb(c->red)), Level(ToSrgb(c->green)), Level(ToSrgb(c->blue)),
                 Level(std::clamp(double(c->alpha), 0.0, 1.0) * 255));
}
QRgb MeaningOfInt16(const BYTE* p)
{
    return Grey((*reinterpret_cast<const std::int16_t*>(p) + 32768.0) / 257.0);
}
QRgb MeaningOfUint32(const BYTE* p)
{
    return Grey(*reinterpret_cast<const std::uint32_t*>(p) / 16843009.0);
}
QRgb MeaningOfInt32(const BYTE* p)
{
    return Grey((*reinterpret_cast<const std::int32_t*>(p) + 2147483648.0) / 16843009.0);
}

// Patch p's value, f running from 0 to 1 over the patches.
void FillPatch(FREE_IMAGE_TYPE type, BYTE* p, int patch)
{
    const double f = patch / double(kPatches - 1);
    switch (type) {
    case FIT_UINT16: // a dim picture of little contrast: 30 % to 40 % grey
        *reinterpret_cast<std::uint16_t*>(p) = std::uint16_t(65535 * (0.30 + 0.10 * f));
        break;
    case FIT_RGB16:
        *reinterpret_cast<FIRGB16*>(p) = {std::uint16_t(65535 * f),
                                          std::uint16_t(40000 - 30000 * f),
                                          std::uint16_t(0x8080 + 1000 * patch)};
        break;
    case FIT_RGBA16:
        *reinterpret_cast<FIRGBA16*>(p) = {std::uint16_t(65535 * f), std::uint16_t(50000),
                                           std::uint16_t(9000 * patch),
                                           std::uint16_t(65535 - 8000 * patch)};
        break;
    case FIT_FLOAT: // beyond white and below black too
        *reinterpret_cast<float*>(p) = float(-0.1 + 1.3 * f * f);
        break;
    case FIT_DOUBLE:
        *reinterpret_cast<double*>(p) = 0.9 * f * f * f;
        break;
    case FIT_RGBF:
        *reinterpret_cast<FIRGBF*>(p) = {float(f * f), float(0.2), float(1.5 - 1.4 * f)};
        break;
    case FIT_RGBAF:
        *reinterpret_cast<FIRGBAF*>(p) = {float(0.02 + f * f), float(0.5 * (1 - f)), float(0.18),
                                          float(1 - 0.1 * patch)};
        break;
    case FIT_INT16:
        *reinterpret_cast<std::int16_t*>(p) = std::int16_t(-30000 + 60000 * f);
        break;
    case FIT_UINT32:
        *reinterpret_cast<std::uint32_t*>(p) = std::uint32_t(4e9 * f);
        break;
    case FIT_INT32:
        *reinterpret_cast<std::int32_t*>(p) = std::int32_t(-2e9 + 4e9 * f);
        break;
    default:
        break;
    }
}

int BitsOf(FREE_IMAGE_TYPE type)
{
    switch (type) {
    case FIT_UINT16:
    case FIT_INT16:
        return 16;
    case FIT_RGB16:
        return 48;
    case FIT_RGBA16:
    case FIT_DOUBLE:
        return 64;
    case FIT_RGBF:
        return 96;
    case FIT_RGBAF:
        return 128;
    default:
        return 32;
    }
}

struct TDeepFile
{
    const char* name; // an extension whose reader Qt lacks or which names other content
    FREE_IMAGE_FORMAT format;
    FREE_IMAGE_TYPE type;
    QRgb (*meaning)(const BYTE* pixel);
    bool alpha;
};

void PrintTo(const TDeepFile& file, std::ostream* os)
{
    *os << file.name;
}

// The picture as FreeImage writes it, and what it means, computed from the values the file
// holds as read back (HDR's shared exponents and EXR's half floats round what was written).
QImage WriteDeepFile(const TDeepFile& file, const QString& path)
{
    const int width = kColumns * kPatch;
    const int height = kRows * kPatch;
    TFreeImageHandle dib(FreeImage_AllocateT(file.type, width, height, BitsOf(file.type)));
    if (!dib)
        return {};
    const unsigned bytes = FreeImage_GetBPP(dib.get()) / 8;
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib.get(), height - 1 - y);
        for (int x = 0; x < width; ++x)
            FillPatch(file.type, line + x * bytes, PatchAt(x, y));
    }
    const QByteArray name = QFile::encodeName(path);
    if (!FreeImage_Save(file.format, dib.get(), name.constData(), 0))
        return {};
    TFreeImageHandle back(FreeImage_Load(file.format, name.constData(), 0));
    if (!back || FreeImage_GetImageType(back.get()) != file.type)
        return {};
    QImage meaning(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const BYTE* line = FreeImage_GetScanLine(back.get(), height - 1 - y);
        for (int x = 0; x < width; ++x)
            meaning.setPixel(x, y, file.meaning(line + x * bytes));
    }
    return meaning;
}

class DeepPictures : public Colours, public testing::WithParamInterface<TDeepFile>
{
};

// Within 2 levels: FreeImage takes the high byte of 16-bit values, where the meaning rounds.
TEST_P(DeepPictures, ShowTheirOwnColoursInThePaneAndTheStrip)
{
    const TDeepFile file = GetParam();
    const QString path = Path(QString::fromLatin1(file.name));
    const QImage meaning = WriteDeepFile(file, path);
    ASSERT_FALSE(meaning.isNull()) << "FreeImage did not write " << file.name;
    ASSERT_FALSE(TDecoderClient::Shared().DecodePlatform(path).ok) << "Qt reads it";

    const TFreeImageDecode decoded = TDecoderClient::Shared().DecodeFreeImage(path, 0);
    ASSERT_EQ(decoded.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(bool(FreeImage_IsTransparent(decoded.dib.get())), file.alpha);
    EXPECT_EQ(Differences(meaning, Fixture::ImageFromFreeImage(decoded.dib.get()), 2, true), "")
        << "the helper's answer";

    // The hand-over to the platform's bitmap (a BMP) carries the colours, not the alpha.
    EXPECT_EQ(Differences(meaning, Pane(path), 2, false), "") << "the pane";
    EXPECT_EQ(ThumbnailDifferences(meaning, Thumbnail(path), QRect(0, 0, 59, 59), 2), "")
        << "the thumbnail";
}

INSTANTIATE_TEST_SUITE_P(
    FreeImageTypes, DeepPictures,
    testing::Values(TDeepFile{"grey16.jpg", FIF_PNG, FIT_UINT16, MeaningOfUint16, false},
                    TDeepFile{"rgb16.jpg", FIF_PNG, FIT_RGB16, MeaningOfRgb16, false},
                    TDeepFile{"rgb16.psd", FIF_PSD, FIT_RGB16, MeaningOfRgb16, false},
                    TDeepFile{"rgba16.jpg", FIF_PNG, FIT_RGBA16, MeaningOfRgba16, true},
                    TDeepFile{"grey.pfm", FIF_PFM, FIT_FLOAT, MeaningOfFloat, false},
                    TDeepFile{"light.hdr", FIF_HDR, FIT_RGBF, MeaningOfRgbf, false},
                    TDeepFile{"light.exr", FIF_EXR, FIT_RGBAF, MeaningOfRgbaf, true},
                    TDeepFile{"double.jpg", FIF_TIFF, FIT_DOUBLE, MeaningOfDouble, false},
                    TDeepFile{"signed16.jpg", FIF_TIFF, FIT_INT16, MeaningOfInt16, false},
                    TDeepFile{"unsigned32.jpg", FIF_TIFF, FIT_UINT32, MeaningOfUint32, false},
                    TDeepFile{"signed32.jpg", FIF_TIFF, FIT_INT32, MeaningOfInt32, false}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('.', '_').toStdString();
    });

// --- embedded colour profiles --------------------------------------------------------------

// What the photographer saw, in sRGB: the green and red of a reported photo, and more of the
// cube. No channel sits near 0 in a saturated colour: there one level of an 8-bit ProPhoto
// picture spans 5 or more levels of sRGB, beyond any tolerance a JPEG's rounding can keep.
const QRgb kScene[kPatches] = {qRgb(40, 170, 60),  qRgb(210, 40, 40),   qRgb(128, 128, 128),
                               qRgb(30, 60, 150),  qRgb(230, 220, 200), qRgb(90, 40, 120),
                               qRgb(235, 190, 70), qRgb(24, 24, 24)};

QImage Scene()
{
    QImage scene(kColumns * kPatch, kRows * kPatch, QImage::Format_RGB32);
    for (int y = 0; y < scene.height(); ++y)
        for (int x = 0; x < scene.width(); ++x)
            scene.setPixel(x, y, kScene[PatchAt(x, y)]);
    scene.setColorSpace(QColorSpace::SRgb);
    return scene;
}

// The scene's colours around each patch's centre in `drawn`, `spread` pixels either way.
std::string SceneDifferences(const QImage& image, QRect drawn, int spread, int tolerance)
{
    std::ostringstream out;
    for (int p = 0; p < kPatches; ++p) {
        const QPoint centre = PatchCentre(p, drawn);
        for (int dy = -spread; dy <= spread; ++dy) {
            for (int dx = -spread; dx <= spread; ++dx) {
                const QPoint at = centre + QPoint(dx, dy);
                const QRgb got = image.pixel(at);
                if (!Near(kScene[p], got, tolerance, false)) {
                    out << "patch " << p << " at (" << at.x() << "," << at.y() << ") is "
                        << Hex(got) << ", wants " << Hex(kScene[p]) << "; ";
                    dy = dx = spread; // one per patch
                }
            }
        }
    }
    return out.str();
}

// A Radiance file written from an sRGB picture holds the sRGB values themselves and says so
// in its header's GAMMA= line; with GAMMA=1, as FreeImage writes it, or with no such line, its
// values are linear light. Each shows the scene.
TEST_F(Colours, ARadianceFileIsReadAsItsGammaLineSays)
{
    const QImage scene = Scene();
    const struct
    {
        const char* name;
        QByteArray gammaLine; // in place of FreeImage's own
        bool encoded;
    } rows[] = {
        {"encoded.hdr", "GAMMA=0.45455\n", true},
        {"linear.hdr", "GAMMA=1\n", false},
        {"unsaid.hdr", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TFreeImageHandle dib(FreeImage_AllocateT(FIT_RGBF, scene.width(), scene.height(), 96));
        ASSERT_TRUE(dib);
        const auto value = [&row](int level) {
            const double v = level / 255.0;
            return float(row.encoded    ? v
                         : v <= 0.04045 ? v / 12.92
                                        : std::pow((v + 0.055) / 1.055, 2.4));
        };
        for (int y = 0; y < scene.height(); ++y) {
            auto* line =
                reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(dib.get(), scene.height() - 1 - y));
            for (int x = 0; x < scene.width(); ++x) {
                const QRgb c = scene.pixel(x, y);
                line[x] = {value(qRed(c)), value(qGreen(c)), value(qBlue(c))};
            }
        }
        const QString path = Path(QString::fromLatin1(row.name));
        ASSERT_TRUE(FreeImage_Save(FIF_HDR, dib.get(), QFile::encodeName(path).constData(), 0));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        ASSERT_TRUE(bytes.contains("\nGAMMA=1\n"));
        bytes.replace("\nGAMMA=1\n", "\n" + row.gammaLine);
        ASSERT_FALSE(Fixture::WriteBytes(path, bytes).isEmpty());

        EXPECT_EQ(Differences(scene, Pane(path), 3, false), "") << "the pane";
        EXPECT_EQ(ThumbnailDifferences(scene, Thumbnail(path), QRect(0, 0, 59, 59), 3), "")
            << "the thumbnail";
    }
}

QByteArray Encode(const QImage& image, const char* format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

QByteArray BigEndian(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

// The PNG with its colour chunks (iCCP, sRGB, gAMA, cHRM) replaced by `chunks`.
QByteArray WithColourChunks(const QByteArray& png, const QByteArray& chunks)
{
    QByteArray out = png.left(8);
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + at);
        const QByteArray type = png.mid(at + 4, 4);
        if (type != "iCCP" && type != "sRGB" && type != "gAMA" && type != "cHRM")
            out += png.mid(at, 12 + length);
        if (type == "IHDR")
            out += chunks;
        at += 12 + length;
    }
    return out;
}

// gAMA 1/2.2 and cHRM with sRGB's primaries and white, in PNG's units of 1/100000: what
// ImageMagick writes into a plain sRGB PNG.
QByteArray SrgbGammaChunks()
{
    QByteArray chromaticities;
    for (const quint32 v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
        chromaticities += BigEndian(v);
    return PngChunk("gAMA", BigEndian(45455)) + PngChunk("cHRM", chromaticities);
}

enum class TRoad
{
    Qt,        // Qt's reader takes it
    FreeImage, // named so that Qt's reader fails and FreeImage reads it by content
};

struct TProfiled
{
    const char* name;
    const char* format; // Qt's writer, or "psd"
    QColorSpace::NamedColorSpace space;
    QImage::Format depth; // of the stored picture
    TRoad road;
};

void PrintTo(const TProfiled& file, std::ostream* os)
{
    *os << file.name;
}

QByteArray BigEndian16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian<quint16>(value, bytes.data());
    return bytes;
}

// An 8-bit RGB Photoshop file with the picture's profile as image resource 1039, as Photoshop
// stores one. Written here: FreeImage's own PSD writer leaks a row buffer on 8-bit pictures.
QByteArray Psd(const QImage& image)
{
    const QByteArray icc = image.colorSpace().iccProfile();
    QByteArray psd = QByteArray("8BPS") + BigEndian16(1) + QByteArray(6, '\0') + BigEndian16(3) +
                     BigEndian(quint32(image.height())) + BigEndian(quint32(image.width())) +
                     BigEndian16(8) + BigEndian16(3) + BigEndian(0);
    QByteArray resource = QByteArray("8BIM") + BigEndian16(1039) + QByteArray(2, '\0') +
                          BigEndian(quint32(icc.size())) + icc;
    if (resource.size() % 2)
        resource += '\0';
    psd += BigEndian(quint32(resource.size())) + resource + BigEndian(0) + BigEndian16(0);
    for (const int shift : {16, 8, 0}) // red, green and blue planes
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                psd += char(image.pixel(x, y) >> shift);
    return psd;
}

// The picture as the named writer stores it, its profile embedded.
QString WriteProfiled(const TProfiled& file, const QImage& stored, const QString& path)
{
    return Fixture::WriteBytes(
        path, qstrcmp(file.format, "psd") == 0 ? Psd(stored) : Encode(stored, file.format, 100));
}

class ProfiledPictures : public Colours, public testing::WithParamInterface<TProfiled>
{
};

// The scene converted into the profile's colours and stored with the profile, as cameras,
// phones and editors store it.
TEST_P(ProfiledPictures, ShowWhatThePhotoMeansInThePaneAndTheStrip)
{
    const TProfiled file = GetParam();
    const QImage stored = Scene().convertToFormat(file.depth).convertedToColorSpace(file.space);
    const QString path = WriteProfiled(file, stored, Path(QString::fromLatin1(file.name)));
    ASSERT_FALSE(path.isEmpty());
    const TPlatformDecode platform = TDecoderClient::Shared().DecodePlatform(path);
    ASSERT_EQ(platform.ok, file.road == TRoad::Qt) << qPrintable(platform.error);

    EXPECT_EQ(SceneDifferences(Pane(path), stored.rect(), 4, 3), "") << "the pane";
    const QRect drawn = file.road == TRoad::Qt ? QRect(0, 15, 59, 30) : QRect(0, 0, 59, 59);
    EXPECT_EQ(SceneDifferences(Thumbnail(path), drawn, 1, 3), "") << "the thumbnail";
}

// FreeImage 3.18 as Debian builds it reads no PNG's profile (png_get_iCCP answers nothing),
// so the FreeImage rows are JPEG, TIFF and PSD.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfiledPictures,
    testing::Values(
        TProfiled{"prophoto.jpg", "jpg", QColorSpace::ProPhotoRgb, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"adobe.jpg", "jpg", QColorSpace::AdobeRgb, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"prophoto.png", "png", QColorSpace::ProPhotoRgb, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"p3.png", "png", QColorSpace::DisplayP3, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"prophoto_palette.png", "png", QColorSpace::ProPhotoRgb, QImage::Format_Indexed8,
                  TRoad::Qt},
        TProfiled{"prophoto_deep.png", "png", QColorSpace::ProPhotoRgb, QImage::Format_RGBX64,
                  TRoad::Qt},
        TProfiled{"adobe.tif", "tiff", QColorSpace::AdobeRgb, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"p3.tif", "tiff", QColorSpace::DisplayP3, QImage::Format_RGB32, TRoad::Qt},
        TProfiled{"p3_jpeg.kpic", "jpg", QColorSpace::DisplayP3, QImage::Format_RGB32,
                  TRoad::FreeImage},
        TProfiled{"adobe_tiff.jpg", "tiff", QColorSpace::AdobeRgb, QImage::Format_RGB32,
                  TRoad::FreeImage},
        TProfiled{"prophoto_palette_tiff.jpg", "tiff", QColorSpace::ProPhotoRgb,
                  QImage::Format_Indexed8, TRoad::FreeImage},
        TProfiled{"prophoto_deep_tiff.jpg", "tiff", QColorSpace::ProPhotoRgb, QImage::Format_RGBX64,
                  TRoad::FreeImage},
        TProfiled{"adobe.psd", "psd", QColorSpace::AdobeRgb, QImage::Format_RGB32,
                  TRoad::FreeImage}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('.', '_').toStdString();
    });

// A PNG whose gAMA chunk says its values are linear light is converted like any profile.
TEST_F(Colours, APngOfLinearLightIsConvertedToo)
{
    const QImage linear = Scene()
                              .convertToFormat(QImage::Format_RGBX64)
                              .convertedToColorSpace(QColorSpace::SRgbLinear);
    const QString path = Fixture::WriteBytes(
        Path(QStringLiteral("linear.png")),
        WithColourChunks(Encode(linear, "png"), PngChunk("gAMA", BigEndian(100000))));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(SceneDifferences(Pane(path), linear.rect(), 4, 3), "") << "the pane";
    EXPECT_EQ(SceneDifferences(Thumbnail(path), QRect(0, 15, 59, 30), 1, 3), "") << "the thumbnail";
}

// What the reader gives in this process, unconverted.
QImage DecodeHere(const QString& path, QSize scaledTo = QSize())
{
    QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    if (scaledTo.isValid())
        reader.setScaledSize(scaledTo);
    return reader.read();
}

struct TControl
{
    const char* what;
    const char* name;
    std::function<QByteArray()> bytes;
};

// Pictures that mean sRGB arrive bit for bit as their reader decodes them: in the pane, in
// the thumbnail's scaled decode, and through FreeImage.
TEST_F(Colours, PicturesThatMeanSrgbArriveExactlyAsDecoded)
{
    QImage untagged = Scene();
    untagged.setColorSpace(QColorSpace());
    const QByteArray png = Encode(untagged, "png");
    // An sRGB profile whose curves are tables, as most sRGB profiles in the wild store them.
    QList<uint16_t> curve;
    for (int i = 0; i < 1024; ++i) {
        const double v = i / 1023.0;
        curve << uint16_t(
            std::lround(65535 * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4))));
    }
    QImage tabled = Scene();
    tabled.setColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, curve));
    const TControl controls[] = {
        {"untagged JPEG", "plain.jpg", [&] { return Encode(untagged, "jpg", 90); }},
        {"PNG with an sRGB chunk", "chunk.png",
         [&] { return WithColourChunks(png, PngChunk("sRGB", QByteArray(1, '\0'))); }},
        {"PNG with sRGB's gAMA and cHRM", "gamma.png",
         [&] { return WithColourChunks(png, SrgbGammaChunks()); }},
        {"PNG with only sRGB's gAMA", "gamma_only.png",
         [&] { return WithColourChunks(png, PngChunk("gAMA", BigEndian(45455))); }},
        {"JPEG with an sRGB profile", "srgb.jpg", [&] { return Encode(Scene(), "jpg", 90); }},
        {"JPEG with an sRGB profile of curve tables", "tables.jpg",
         [&] { return Encode(tabled, "jpg", 90); }},
    };
    for (const TControl& control : controls) {
        SCOPED_TRACE(control.what);
        const QString path =
            Fixture::WriteBytes(Path(QString::fromLatin1(control.name)), control.bytes());
        ASSERT_FALSE(path.isEmpty());
        const QImage here = DecodeHere(path);
        ASSERT_FALSE(here.isNull());
        EXPECT_EQ(Differences(here.convertToFormat(QImage::Format_ARGB32), Pane(path), 0, true), "")
            << "the pane";
        const TPlatformDecode small =
            TDecoderClient::Shared().DecodePlatform(path, QSize(kEdge, kEdge));
        ASSERT_TRUE(small.ok) << qPrintable(small.error);
        EXPECT_EQ(
            Differences(DecodeHere(path, QSize(60, 30)).convertToFormat(QImage::Format_ARGB32),
                        small.image.convertToFormat(QImage::Format_ARGB32), 0, true),
            "")
            << "the thumbnail's decode";

        const QString disguised = Fixture::WriteBytes(path + ".kpic", control.bytes());
        const TFreeImageDecode freeImage = TDecoderClient::Shared().DecodeFreeImage(disguised, 0);
        ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
        const QByteArray name = QFile::encodeName(disguised);
        TFreeImageHandle inProcess(
            FreeImage_Load(FreeImage_GetFileType(name.constData(), 0), name.constData(), 0));
        EXPECT_EQ(Differences(Fixture::ImageFromFreeImage(inProcess.get()),
                              Fixture::ImageFromFreeImage(freeImage.dib.get()), 0, true),
                  "")
            << "through FreeImage";
    }
}

} // namespace
