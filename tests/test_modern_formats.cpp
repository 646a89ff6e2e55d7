// HEIF (HEIC), AVIF and JPEG XL pictures through the real helper. The pictures are made here
// from known PNGs by the formats' own tools (heif-enc, avifenc, cjxl).

#include "decoding/DecoderClient.h"
#include "protocol/DecoderProtocol.h"
#include "support/FixturePictures.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRgba64>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

using namespace std::chrono_literals;
using DecoderProtocol::TThumbnailDrawing;
using DecoderProtocol::TThumbSource;

void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << " x " << size.height();
}

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;

// Four flat quadrants and a thin mark in the top-left corner's quadrant: a turn, a mirror or
// swapped channels shows in the quadrants' colours, and flat areas survive lossy coding.
const QColor kQuadrants[4] = {QColor(200, 40, 40), QColor(40, 170, 60), QColor(50, 60, 190),
                              QColor(220, 200, 90)};

QImage Quadrants(int width = kWidth, int height = kHeight, bool alpha = false)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QPainter p(&image);
    const int w = width / 2, h = height / 2;
    p.fillRect(0, 0, w, h, kQuadrants[0]);
    p.fillRect(w, 0, width - w, h, kQuadrants[1]);
    p.fillRect(0, h, w, height - h, kQuadrants[2]);
    QColor last = kQuadrants[3];
    if (alpha)
        last.setAlpha(128);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(w, h, width - w, height - h, last);
    return image;
}

// The colour at the centre of each quadrant, as 8-bit straight RGBA.
std::array<QColor, 4> Centres(const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_ARGB32);
    const int w = rgba.width(), h = rgba.height();
    return {rgba.pixelColor(w / 4, h / 4), rgba.pixelColor(3 * w / 4, h / 4),
            rgba.pixelColor(w / 4, 3 * h / 4), rgba.pixelColor(3 * w / 4, 3 * h / 4)};
}

int Difference(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
}

void ExpectCentres(const QImage& got, const QImage& expected, int within)
{
    const auto g = Centres(got), e = Centres(expected);
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(Difference(g[std::size_t(i)], e[std::size_t(i)]), within)
            << "quadrant " << i << ": got " << qPrintable(g[std::size_t(i)].name(QColor::HexArgb))
            << ", expected " << qPrintable(e[std::size_t(i)].name(QColor::HexArgb));
}

bool RunTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << qPrintable(program) << " " << qPrintable(arguments.join(' ')) << ":\n"
                      << process.readAll().constData();
        return false;
    }
    return true;
}

QString HelperPath()
{
    return TDecoderClient::DefaultHelperPath();
}

// How a case's file is made from its source PNG.
struct TCase
{
    const char* name;           // the file made, whose extension the tool goes by
    const char* tool;           // heif-enc, avifenc or cjxl
    const char* options;        // blank-separated
    bool deep = false;          // the source PNG has 16 bits per channel
    bool alpha = false;         // the source has a translucent quadrant
    bool p3 = false;            // the source PNG carries a Display P3 profile
    const char* turn = nullptr; // the same picture turned: the upright picture expected
    int within = 6;
};

QImage Expected(const TCase& c)
{
    QImage image = Quadrants(kWidth, kHeight, c.alpha);
    if (c.p3) {
        image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        image.convertToColorSpace(QColorSpace::SRgb);
    }
    if (c.turn && std::strcmp(c.turn, "rotate90") == 0)
        image = image.transformed(QTransform().rotate(-90)); // irot 1 turns anticlockwise
    if (c.turn && std::strcmp(c.turn, "mirror") == 0)
        image = image.mirrored(true, false);
    return image;
}

class ModernFormats : public ::testing::TestWithParam<TCase>
{
protected:
    QTemporaryDir FDir;

    QString Make(const TCase& c)
    {
        QImage source = Quadrants(kWidth, kHeight, c.alpha);
        if (c.deep)
            source.convertTo(c.alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        if (c.p3)
            source.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        const QString png = FDir.filePath(QStringLiteral("source.png"));
        EXPECT_TRUE(source.save(png, "PNG"));
        const QString out = FDir.filePath(QString::fromLatin1(c.name));
        QStringList arguments =
            QString::fromLatin1(c.options).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString tool = QString::fromLatin1(c.tool);
        if (tool == QLatin1String("heif-enc"))
            arguments << QStringLiteral("-o") << out << png;
        else
            arguments << png << out;
        return RunTool(tool, arguments) ? out : QString();
    }
};

TEST_P(ModernFormats, ShowInTheirColoursUprightAtTheirSize)
{
    const TCase c = GetParam();
    const QString path = Make(c);
    ASSERT_FALSE(path.isEmpty());
    TDecoderClient client(HelperPath());
    const TPlatformDecode pane = client.DecodePlatform(path);
    ASSERT_TRUE(pane.ok) << qPrintable(pane.error);
    const QImage expected = Expected(c);
    EXPECT_EQ(pane.size, expected.size());
    EXPECT_EQ(pane.image.size(), expected.size());
    EXPECT_EQ(pane.image.hasAlphaChannel(), c.alpha);
    ExpectCentres(pane.image, expected, c.within);

    // The strip's thumbnail: drawn into the picture's own rectangle, at its device size.
    const TThumbnailDrawing drawing{60, 90, 90, 1.0};
    const TPlatformDecode thumbnail = client.DecodePlatform(path, QSize(60, 60), drawing);
    ASSERT_TRUE(thumbnail.ok) << qPrintable(thumbnail.error);
    EXPECT_EQ(thumbnail.size, expected.size());
    // A wide picture spans 0 to 59 across and 10 to 50 down, a tall one the other way.
    const QSize drawn = expected.width() > expected.height() ? QSize(59, 40) : QSize(40, 59);
    EXPECT_EQ(thumbnail.image.size(), drawn);
    ExpectCentres(thumbnail.image, expected.scaled(drawn), c.within + 4);

    // Whatever the name says, the content chooses the reader.
    const QString renamed = FDir.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(QFile::copy(path, renamed));
    const TPlatformDecode misnamed = client.DecodePlatform(renamed);
    ASSERT_TRUE(misnamed.ok) << qPrintable(misnamed.error);
    EXPECT_EQ(misnamed.image.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, ModernFormats,
    ::testing::Values(TCase{"heic8.heic", "heif-enc", "-q 95"},
                      TCase{"heic10.heic", "heif-enc", "-q 95 -b 10", true},
                      TCase{"heic_alpha.heic", "heif-enc", "-q 95", false, true},
                      TCase{"heic_p3_icc.heic", "heif-enc", "-q 95", false, false, true},
                      TCase{"heic_p3_nclx.heic", "heif-enc",
                            "-q 95 --colour_primaries 12 --transfer_characteristic 13 "
                            "--matrix_coefficients 6",
                            false, false, true},
                      TCase{"avif8.avif", "avifenc", "-s 10 --min 0 --max 4"},
                      TCase{"avif10.avif", "avifenc", "-s 10 --min 0 --max 4 -d 10", true},
                      TCase{"avif_alpha.avif", "avifenc", "-s 10 --min 0 --max 4", false, true},
                      TCase{"avif_p3_nclx.avif", "avifenc",
                            "-s 10 --min 0 --max 4 --ignore-icc --cicp 12/13/6", false, false,
                            true},
                      TCase{"avif_turned.avif", "avifenc", "-s 10 --min 0 --max 4 --irot 1", false,
                            false, false, "rotate90"},
                      TCase{"avif_mirrored.avif", "avifenc", "-s 10 --min 0 --max 4 --imir 1",
                            false, false, false, "mirror"},
                      TCase{"lossy.jxl", "cjxl", "-d 0.5"}, TCase{"lossless.jxl", "cjxl", "-d 0"},
                      TCase{"deep.jxl", "cjxl", "-d 0", true},
                      TCase{"alpha.jxl", "cjxl", "-d 0", false, true},
                      TCase{"p3.jxl", "cjxl", "-d 0", false, false, true}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('.', '_').toStdString();
    });

void PrintTo(const TCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

namespace {

class ModernFiles : public ::testing::Test
{
protected:
    QTemporaryDir FDir;

    QString Png(const QString& name, const QImage& image)
    {
        const QString path = FDir.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
};

// A thumbnail comes from the file's own thumbnail image when it reaches the thumbnail's
// device edge, and from the picture otherwise; the rectangle is the picture's either way, and
// so are the colours (Display P3 here, which heif-enc gives the primary picture alone).
TEST_F(ModernFiles, AHeifThumbnailImageIsUsedOnlyWhenItIsLargeEnough)
{
    QImage photo = Quadrants(1200, 800);
    photo.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QString png = Png(QStringLiteral("photo.png"), photo);
    photo.convertToColorSpace(QColorSpace::SRgb);
    struct TRow
    {
        int thumbnailEdge;
        double ratio;
        TThumbSource source;
    };
    for (const TRow row :
         {TRow{320, 1.0, TThumbSource::Preview}, TRow{320, 2.0, TThumbSource::Preview},
          TRow{100, 2.0, TThumbSource::Decoded}, TRow{40, 1.0, TThumbSource::Decoded}}) {
        const QString heic = FDir.filePath(QStringLiteral("photo-%1.heic").arg(row.thumbnailEdge));
        ASSERT_TRUE(RunTool(QStringLiteral("heif-enc"),
                            {QStringLiteral("-q"), QStringLiteral("90"), QStringLiteral("-t"),
                             QString::number(row.thumbnailEdge), QStringLiteral("-o"), heic, png}));
        TDecoderClient client(HelperPath());
        const TThumbnailDrawing drawing{60, 90, 90, row.ratio};
        const QSize device =
            QSize(qRound(59 * row.ratio), qRound(50 * row.ratio) - qRound(10 * row.ratio));
        const TPlatformDecode got = client.DecodePlatform(heic, device, drawing);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        EXPECT_EQ(got.thumbSource, row.source) << row.thumbnailEdge << " at " << row.ratio;
        EXPECT_EQ(got.size, QSize(1200, 800));
        EXPECT_EQ(got.image.size(), device);
        ExpectCentres(got.image, photo.scaled(device), 10);
    }
}

TEST_F(ModernFiles, AnAnimationShowsItsFirstFrame)
{
    const QString first = Png(QStringLiteral("first.png"), Quadrants());
    const QString second =
        Png(QStringLiteral("second.png"), Fixture::Solid(kWidth, kHeight, Qt::black));
    const QString avif = FDir.filePath(QStringLiteral("animated.avif"));
    ASSERT_TRUE(RunTool(QStringLiteral("avifenc"),
                        {QStringLiteral("-s"), QStringLiteral("10"), QStringLiteral("--min"),
                         QStringLiteral("0"), QStringLiteral("--max"), QStringLiteral("4"), first,
                         second, avif}));
    const QString gif = FDir.filePath(QStringLiteral("animated.gif"));
    ASSERT_TRUE(RunTool(QStringLiteral("convert"),
                        {QStringLiteral("-delay"), QStringLiteral("10"), first, second, gif}));
    const QString jxl = FDir.filePath(QStringLiteral("animated.jxl"));
    ASSERT_TRUE(
        RunTool(QStringLiteral("cjxl"), {gif, jxl, QStringLiteral("-d"), QStringLiteral("0")}));
    TDecoderClient client(HelperPath());
    // The GIF's palette costs the JPEG XL a level or two.
    for (const QString& path : {avif, jxl}) {
        const TPlatformDecode got = client.DecodePlatform(path);
        ASSERT_TRUE(got.ok) << qPrintable(path) << ": " << qPrintable(got.error);
        EXPECT_EQ(got.image.size(), QSize(kWidth, kHeight));
        ExpectCentres(got.image, Quadrants(), 8);
    }
}

// A JPEG XL codestream whose size header declares 2^30 x 2^30 pixels, and nothing after its
// metadata: the size is read before anything is allocated for it.
QByteArray JxlClaiming(std::uint32_t side)
{
    QByteArray bits;
    auto put = [&](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bits.append(char((value >> i) & 1));
    };
    put(0, 1); // not a multiple of eight
    put(3, 2); // height: 30 bits follow
    put(side - 1, 30);
    put(0, 3); // no aspect ratio: the width follows
    put(3, 2);
    put(side - 1, 30);
    put(1, 1); // all metadata default
    QByteArray bytes("\xff\x0a", 2);
    for (qsizetype i = 0; i < bits.size(); i += 8) {
        char byte = 0;
        for (qsizetype j = 0; j < 8 && i + j < bits.size(); ++j)
            byte = char(byte | (bits[i + j] << j));
        bytes.append(byte);
    }
    return bytes + QByteArray(64, '\0');
}

// Broken and hostile files are each one unreadable picture; the helper goes on decoding.
TEST_F(ModernFiles, HostileFilesAreUnreadableAndTheHelperGoesOn)
{
    const QString png = Png(QStringLiteral("source.png"), Quadrants(640, 480));
    QStringList made;
    for (const auto& [tool, name] :
         {std::pair{"heif-enc", "good.heic"}, {"avifenc", "good.avif"}, {"cjxl", "good.jxl"}}) {
        const QString out = FDir.filePath(QString::fromLatin1(name));
        const QStringList arguments = QString::fromLatin1(tool) == QLatin1String("heif-enc")
                                          ? QStringList{QStringLiteral("-o"), out, png}
                                          : QStringList{png, out};
        ASSERT_TRUE(RunTool(QString::fromLatin1(tool), arguments));
        made << out;
    }
    QStringList hostile;
    for (const QString& good : made) {
        QFile file(good);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        hostile << Fixture::WriteBytes(good + QStringLiteral(".cut"), bytes.left(bytes.size() / 2));
        hostile << Fixture::WriteBytes(good + QStringLiteral(".head"), bytes.left(40));
        QByteArray flipped = bytes;
        for (qsizetype i = flipped.size() / 3; i < flipped.size(); i += 5)
            flipped[i] = char(~flipped[i]);
        hostile << Fixture::WriteBytes(good + QStringLiteral(".flipped"), flipped);
    }
    hostile << Fixture::WriteBytes(FDir.filePath(QStringLiteral("vast.jxl")),
                                   JxlClaiming(1u << 30));
    TDecoderClient client(HelperPath(), 20s);
    for (const QString& path : hostile) {
        const TPlatformDecode got = client.DecodePlatform(path);
        // A flipped byte that lands in the coded pixels alone may still decode; it must not
        // claim another size.
        if (got.ok) {
            EXPECT_EQ(got.image.size(), QSize(640, 480)) << qPrintable(path);
        } else {
            EXPECT_FALSE(got.error.isEmpty()) << qPrintable(path);
        }
        if (path.endsWith(QLatin1String("vast.jxl")) || path.endsWith(QLatin1String(".head"))) {
            EXPECT_FALSE(got.ok) << qPrintable(path);
        }
    }
    for (const QString& path : made) {
        const TPlatformDecode got = client.DecodePlatform(path);
        ASSERT_TRUE(got.ok) << qPrintable(path) << ": " << qPrintable(got.error);
        EXPECT_EQ(got.image.size(), QSize(640, 480));
    }
}

// A flat picture codes in a few kilobytes as HEIF or JPEG XL, and its decode still holds the
// whole picture: more than a JPEG of those bytes could ever take, so it is measured by what the
// file is, not by its size.
TEST_F(ModernFiles, ASmallFileOfALargePictureIsGrantedItsWorkingMemory)
{
    const QSize size(2400, 2000);
    const QSize box(400, 300);
    const QString png = Png(QStringLiteral("flat.png"), Quadrants(size.width(), size.height()));
    for (const auto& [tool, name] : {std::pair{"heif-enc", "flat.heic"}, {"cjxl", "flat.jxl"}}) {
        const QString out = FDir.filePath(QString::fromLatin1(name));
        const QStringList arguments = QString::fromLatin1(tool) == QLatin1String("heif-enc")
                                          ? QStringList{QStringLiteral("-q"), QStringLiteral("50"),
                                                        QStringLiteral("-o"), out, png}
                                          : QStringList{png, out};
        ASSERT_TRUE(RunTool(QString::fromLatin1(tool), arguments));
        const std::uint64_t asJpeg = DecoderProtocol::MaxWorkingBytes(
            DecoderProtocol::TKind::Platform, box.width(), box.height(),
            std::uint64_t(QFileInfo(out).size()), DecoderProtocol::TContent::Other);
        ASSERT_LT(asJpeg, std::uint64_t(size.width()) * size.height() * 11)
            << name << " is small enough that a JPEG of its bytes could not ask its memory";
        TDecoderClient client(HelperPath(), 20s);
        const TPlatformDecode got = client.DecodePlatform(out, box);
        ASSERT_TRUE(got.ok) << name << ": " << qPrintable(got.error);
        EXPECT_EQ(got.size, size) << name;
        EXPECT_EQ(got.image.size(), QSize(360, 300)) << name;
        ExpectCentres(got.image, Quadrants(360, 300), 8);
        EXPECT_EQ(client.WorkingMemoryAsks(), 1) << name;
    }
}

} // namespace

namespace {

// ISO base media file format boxes, as a HEIF writer lays them out.
QByteArray Be(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char(i < 8 ? (value >> (8 * i)) & 0xff : 0));
    return out;
}

QByteArray Box(const char* type, const QByteArray& payload)
{
    return Be(quint64(payload.size()) + 8, 4) + QByteArray(type, 4) + payload;
}

QByteArray FullBox(const char* type, int version, int flags, const QByteArray& payload)
{
    return Box(type, Be(quint64(version), 1) + Be(quint64(flags), 3) + payload);
}

quint64 ReadBe(const QByteArray& bytes, qsizetype at, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | quint8(bytes[at + i]);
    return v;
}

// The payload of the first box of the type among the boxes in [from, to); empty when none.
QByteArray Child(const QByteArray& bytes, qsizetype from, qsizetype to, const char* type,
                 qsizetype* at = nullptr)
{
    while (from + 8 <= to) {
        const qsizetype size = qsizetype(ReadBe(bytes, from, 4));
        if (size < 8 || from + size > to)
            break;
        if (bytes.mid(from + 4, 4) == type) {
            if (at)
                *at = from + 8;
            return bytes.mid(from + 8, size - 8);
        }
        from += size;
    }
    return {};
}

// One coded tile from a single-picture HEIC as heif-enc writes it: its decoder configuration
// box whole, and its coded data.
struct TTile
{
    QByteArray hvcC;
    QByteArray data;
    int width = 0;
    int height = 0;
};

TTile TileOf(const QByteArray& file, int width, int height)
{
    TTile tile;
    tile.width = width;
    tile.height = height;
    const QByteArray meta = Child(file, 0, file.size(), "meta").mid(4);
    const QByteArray iprp = Child(meta, 0, meta.size(), "iprp");
    const QByteArray ipco = Child(iprp, 0, iprp.size(), "ipco");
    const QByteArray hvcC = Child(ipco, 0, ipco.size(), "hvcC");
    tile.hvcC = Box("hvcC", hvcC);
    // The one item's one extent: iloc version 0 or 1, its sizes in two nibbles each.
    const QByteArray iloc = Child(meta, 0, meta.size(), "iloc");
    const int version = quint8(iloc[0]);
    const int offsetSize = quint8(iloc[4]) >> 4, lengthSize = quint8(iloc[4]) & 15;
    const int baseSize = quint8(iloc[5]) >> 4, indexSize = version >= 1 ? quint8(iloc[5]) & 15 : 0;
    qsizetype at = 6 + 2 + 2; // item count, then the first item's id
    if (version >= 1)
        at += 2; // construction method
    at += 2;     // data reference index
    const quint64 base = ReadBe(iloc, at, baseSize);
    at += baseSize + 2 + indexSize; // extent count, then the extent
    const quint64 offset = base + ReadBe(iloc, at, offsetSize);
    const quint64 length = ReadBe(iloc, at + offsetSize, lengthSize);
    tile.data = file.mid(qsizetype(offset), qsizetype(length));
    return tile;
}

// A HEIF grid picture of width x height pixels whose rows x columns cells show the tiles
// (cells[i] names the tile of cell i, row by row); the grid is the primary picture.
QByteArray GridHeif(int width, int height, int rows, int columns, const std::vector<TTile>& tiles,
                    const std::vector<int>& cells)
{
    const int grid = int(cells.size()) + 1;
    QByteArray infe, ipma, dimg, ipco;
    // Properties: each tile's configuration and size, then the grid's size.
    for (const TTile& t : tiles)
        ipco += t.hvcC + FullBox("ispe", 0, 0, Be(quint64(t.width), 4) + Be(quint64(t.height), 4));
    const int gridSize = int(tiles.size()) * 2 + 1;
    ipco += FullBox("ispe", 0, 0, Be(quint64(width), 4) + Be(quint64(height), 4));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const int id = int(i) + 1;
        infe +=
            FullBox("infe", 2, 1,
                    Be(quint64(id), 2) + Be(0, 2) + QByteArray("hvc1", 4) + QByteArray(1, '\0'));
        const int property = cells[i] * 2 + 1;
        ipma += Be(quint64(id), 2) + Be(2, 1) + Be(quint64(0x80 | property), 1) +
                Be(quint64(property + 1), 1);
        dimg += Be(quint64(id), 2);
    }
    infe += FullBox("infe", 2, 0,
                    Be(quint64(grid), 2) + Be(0, 2) + QByteArray("grid", 4) + QByteArray(1, '\0'));
    ipma += Be(quint64(grid), 2) + Be(1, 1) + Be(quint64(gridSize), 1);
    const QByteArray gridData = Be(0, 1) + Be(0, 1) + Be(quint64(rows - 1), 1) +
                                Be(quint64(columns - 1), 1) + Be(quint64(width), 2) +
                                Be(quint64(height), 2);
    const QByteArray ftyp = Box("ftyp", QByteArray("heic") + Be(0, 4) + QByteArray("mif1heic"));
    const auto metaWith = [&](quint64 mdatStart) {
        // iloc version 1: four-byte offsets and lengths, no base offset, no extent index.
        QByteArray items;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            quint64 offset = mdatStart;
            for (int t = 0; t < cells[i]; ++t)
                offset += quint64(tiles[std::size_t(t)].data.size());
            items += Be(quint64(i) + 1, 2) + Be(0, 2) + Be(0, 2) + Be(1, 2) + Be(offset, 4) +
                     Be(quint64(tiles[std::size_t(cells[i])].data.size()), 4);
        }
        // The grid's description lies in the meta box's own data (construction method 1).
        items += Be(quint64(grid), 2) + Be(1, 2) + Be(0, 2) + Be(1, 2) + Be(0, 4) +
                 Be(quint64(gridData.size()), 4);
        const QByteArray iloc =
            FullBox("iloc", 1, 0, Be(0x44, 1) + Be(0, 1) + Be(quint64(grid), 2) + items);
        const QByteArray hdlr =
            FullBox("hdlr", 0, 0, Be(0, 4) + QByteArray("pict") + Be(0, 12) + QByteArray(1, '\0'));
        const QByteArray iref =
            FullBox("iref", 0, 0, Box("dimg", Be(quint64(grid), 2) + Be(cells.size(), 2) + dimg));
        const QByteArray iprp =
            Box("iprp", Box("ipco", ipco) + FullBox("ipma", 0, 0, Be(quint64(grid), 4) + ipma));
        return FullBox("meta", 0, 0,
                       hdlr + FullBox("pitm", 0, 0, Be(quint64(grid), 2)) + iloc +
                           FullBox("iinf", 0, 0, Be(quint64(grid), 2) + infe) + iref + iprp +
                           Box("idat", gridData));
    };
    QByteArray mdat;
    for (const TTile& t : tiles)
        mdat += t.data;
    // The offsets depend on the meta box's size, which they do not change.
    const qsizetype metaSize = metaWith(0).size();
    const quint64 mdatStart = quint64(ftyp.size() + metaSize + 8);
    return ftyp + metaWith(mdatStart) + Box("mdat", mdat);
}

} // namespace

namespace {

// Two pictures of the same tile, each named the other's thumbnail; the first is primary.
QByteArray ThumbnailLoopHeif(const TTile& tile)
{
    const QByteArray ftyp = Box("ftyp", QByteArray("heic") + Be(0, 4) + QByteArray("mif1heic"));
    const QByteArray ipco =
        tile.hvcC + FullBox("ispe", 0, 0, Be(quint64(tile.width), 4) + Be(quint64(tile.height), 4));
    QByteArray infe, ipma;
    for (int id = 1; id <= 2; ++id) {
        infe +=
            FullBox("infe", 2, 0,
                    Be(quint64(id), 2) + Be(0, 2) + QByteArray("hvc1", 4) + QByteArray(1, '\0'));
        ipma += Be(quint64(id), 2) + Be(2, 1) + Be(0x81, 1) + Be(2, 1);
    }
    const auto meta = [&](quint64 mdatStart) {
        QByteArray items;
        for (int id = 1; id <= 2; ++id)
            items += Be(quint64(id), 2) + Be(0, 2) + Be(0, 2) + Be(1, 2) + Be(mdatStart, 4) +
                     Be(quint64(tile.data.size()), 4);
        return FullBox(
            "meta", 0, 0,
            FullBox("hdlr", 0, 0, Be(0, 4) + QByteArray("pict") + Be(0, 12) + QByteArray(1, '\0')) +
                FullBox("pitm", 0, 0, Be(1, 2)) +
                FullBox("iloc", 1, 0, Be(0x44, 1) + Be(0, 1) + Be(2, 2) + items) +
                FullBox("iinf", 0, 0, Be(2, 2) + infe) +
                FullBox("iref", 0, 0,
                        Box("thmb", Be(1, 2) + Be(1, 2) + Be(2, 2)) +
                            Box("thmb", Be(2, 2) + Be(1, 2) + Be(1, 2))) +
                Box("iprp", Box("ipco", ipco) + FullBox("ipma", 0, 0, Be(2, 4) + ipma)));
    };
    const quint64 mdatStart = quint64(ftyp.size() + meta(0).size() + 8);
    return ftyp + meta(mdatStart) + Box("mdat", tile.data);
}

} // namespace

namespace {

// One picture of the tile with further properties (rotation, mirror, colour), as a phone
// writes them beside its coded data.
QByteArray SingleHeif(const TTile& tile, const QByteArray& properties, int propertyCount)
{
    const QByteArray ftyp = Box("ftyp", QByteArray("heic") + Be(0, 4) + QByteArray("mif1heic"));
    const QByteArray ipco =
        tile.hvcC +
        FullBox("ispe", 0, 0, Be(quint64(tile.width), 4) + Be(quint64(tile.height), 4)) +
        properties;
    QByteArray ipma = Be(1, 2) + Be(quint64(2 + propertyCount), 1) + Be(0x81, 1) + Be(2, 1);
    for (int i = 0; i < propertyCount; ++i)
        ipma += Be(quint64(0x80 | (3 + i)), 1);
    const auto meta = [&](quint64 mdatStart) {
        return FullBox(
            "meta", 0, 0,
            FullBox("hdlr", 0, 0, Be(0, 4) + QByteArray("pict") + Be(0, 12) + QByteArray(1, '\0')) +
                FullBox("pitm", 0, 0, Be(1, 2)) +
                FullBox("iloc", 1, 0,
                        Be(0x44, 1) + Be(0, 1) + Be(1, 2) + Be(1, 2) + Be(0, 2) + Be(0, 2) +
                            Be(1, 2) + Be(mdatStart, 4) + Be(quint64(tile.data.size()), 4)) +
                FullBox("iinf", 0, 0,
                        Be(1, 2) + FullBox("infe", 2, 0,
                                           Be(1, 2) + Be(0, 2) + QByteArray("hvc1", 4) +
                                               QByteArray(1, '\0'))) +
                Box("iprp", Box("ipco", ipco) + FullBox("ipma", 0, 0, Be(1, 4) + ipma)));
    };
    const quint64 mdatStart = quint64(ftyp.size() + meta(0).size() + 8);
    return ftyp + meta(mdatStart) + Box("mdat", tile.data);
}

QByteArray Nclx(int primaries, int transfer, int matrix)
{
    return Box("colr", QByteArray("nclx") + Be(quint64(primaries), 2) + Be(quint64(transfer), 2) +
                           Be(quint64(matrix), 2) + Be(0x80, 1));
}

class HeifItems : public ModernFiles
{
protected:
    // The picture coded by heif-enc, and taken out of its file.
    TTile Tile(const QImage& image)
    {
        const QString png = Png(QStringLiteral("tile.png"), image);
        const QString heic = FDir.filePath(QStringLiteral("tile.heic"));
        if (!RunTool(QStringLiteral("heif-enc"),
                     {QStringLiteral("-q"), QStringLiteral("95"), QStringLiteral("-o"), heic, png}))
            return {};
        QFile file(heic);
        file.open(QIODevice::ReadOnly);
        return TileOf(file.readAll(), image.width(), image.height());
    }
};

// heif-enc keeps the code points of its colour options in the coded stream alone, where
// libheif does not look; a phone writes them as a property, as here.
TEST_F(HeifItems, RotationMirrorAndColourPropertiesAreAppliedOnce)
{
    const TTile tile = Tile(Quadrants());
    ASSERT_FALSE(tile.data.isEmpty());
    QImage p3 = Quadrants();
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    p3.convertToColorSpace(QColorSpace::SRgb);
    struct TRow
    {
        const char* name;
        QByteArray properties;
        int count;
        QImage expected;
    };
    const TRow rows[] = {
        {"turned", Box("irot", Be(1, 1)), 1, Quadrants().transformed(QTransform().rotate(-90))},
        // Mode 0 exchanges the top and the bottom, mode 1 the left and the right.
        {"mirrored", Box("imir", Be(0, 1)), 1, Quadrants().mirrored(false, true)},
        {"p3", Nclx(12, 13, 6), 1, p3},
        {"turned p3", Box("irot", Be(3, 1)) + Nclx(12, 13, 6), 2,
         p3.transformed(QTransform().rotate(90))},
    };
    TDecoderClient client(HelperPath());
    for (const TRow& row : rows) {
        const QString path = Fixture::WriteBytes(
            FDir.filePath(QString::fromLatin1(row.name) + QStringLiteral(".heic")),
            SingleHeif(tile, row.properties, row.count));
        const TPlatformDecode pane = client.DecodePlatform(path);
        ASSERT_TRUE(pane.ok) << row.name << ": " << qPrintable(pane.error);
        EXPECT_EQ(pane.size, row.expected.size()) << row.name;
        ExpectCentres(pane.image, row.expected, 6);
        const TThumbnailDrawing drawing{60, 90, 90, 1.0};
        const TPlatformDecode thumbnail = client.DecodePlatform(path, QSize(60, 60), drawing);
        ASSERT_TRUE(thumbnail.ok) << row.name << ": " << qPrintable(thumbnail.error);
        ExpectCentres(thumbnail.image, row.expected.scaled(thumbnail.image.size()), 10);
    }
}

// How phones store a large photo: a grid of tiles, each coded on its own.
TEST_F(HeifItems, AGridPictureIsShownWhole)
{
    std::vector<TTile> tiles;
    for (const QColor& colour : kQuadrants)
        tiles.push_back(Tile(Fixture::Solid(64, 64, colour)));
    ASSERT_FALSE(tiles.back().data.isEmpty());
    // 120 x 100 of the 128 x 128 the tiles cover: the grid crops its right and bottom edges.
    const QString path = Fixture::WriteBytes(FDir.filePath(QStringLiteral("grid.heic")),
                                             GridHeif(120, 100, 2, 2, tiles, {0, 1, 2, 3}));
    TDecoderClient client(HelperPath());
    const TPlatformDecode got = client.DecodePlatform(path);
    ASSERT_TRUE(got.ok) << qPrintable(got.error);
    EXPECT_EQ(got.size, QSize(120, 100));
    ASSERT_EQ(got.image.size(), QSize(120, 100));
    const QImage shown = got.image.convertToFormat(QImage::Format_RGB32);
    const QPoint centres[] = {{32, 32}, {92, 32}, {32, 82}, {92, 82}};
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(Difference(shown.pixelColor(centres[i]), kQuadrants[i]), 6) << "tile " << i;
}

// A grid that declares 50,000 x 50,000 pixels of one small tile, and two pictures that name
// each other their thumbnail: each is one unreadable picture, and the helper goes on.
TEST_F(HeifItems, AVastGridAndAThumbnailLoopAreUnreadable)
{
    const TTile tile = Tile(Fixture::Solid(512, 512, kQuadrants[1]));
    ASSERT_FALSE(tile.data.isEmpty());
    const std::vector<int> cells(98 * 98, 0);
    const QString vast = Fixture::WriteBytes(FDir.filePath(QStringLiteral("vast.heic")),
                                             GridHeif(50000, 50000, 98, 98, {tile}, cells));
    const QString loop =
        Fixture::WriteBytes(FDir.filePath(QStringLiteral("loop.heic")), ThumbnailLoopHeif(tile));
    TDecoderClient client(HelperPath(), 20s);
    const TThumbnailDrawing drawing{60, 90, 90, 1.0};
    for (const QString& path : {vast, loop}) {
        EXPECT_FALSE(client.DecodePlatform(path).ok) << qPrintable(path);
        EXPECT_FALSE(client.DecodePlatform(path, QSize(60, 60), drawing).ok) << qPrintable(path);
    }
    EXPECT_TRUE(client.DecodePlatform(Png(QStringLiteral("good.png"), Quadrants())).ok);
}

} // namespace

namespace {

// PQ's code for light of this many cd/m².
double PqCode(double nits)
{
    const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double y = std::pow(nits / 10000.0, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// An HDR picture of grey steps from black to 4000 cd/m² in PQ's curve and BT.2020's
// primaries: shown darker to brighter, none of the bright steps clipped into one, the
// reference white light but below the screen's white, grey staying grey.
TEST_F(ModernFiles, PqPicturesAreToneMappedNotClipped)
{
    const double steps[] = {0, 5, 50, 100, 203, 400, 1000, 4000};
    QImage source(8 * 16, 16, QImage::Format_RGBX64);
    for (int i = 0; i < 8; ++i) {
        const auto v = quint16(std::lround(PqCode(steps[i]) * 65535));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                reinterpret_cast<QRgba64*>(source.scanLine(y))[i * 16 + x] =
                    QRgba64::fromRgba64(v, v, v, 0xffff);
    }
    const QString png = Png(QStringLiteral("pq.png"), source);
    const QString avif = FDir.filePath(QStringLiteral("pq.avif"));
    ASSERT_TRUE(RunTool(QStringLiteral("avifenc"),
                        {QStringLiteral("-l"), QStringLiteral("-d"), QStringLiteral("12"),
                         QStringLiteral("--cicp"), QStringLiteral("9/16/0"), png, avif}));
    TDecoderClient client(HelperPath());
    const TPlatformDecode got = client.DecodePlatform(avif);
    ASSERT_TRUE(got.ok) << qPrintable(got.error);
    const QImage shown = got.image.convertToFormat(QImage::Format_RGB32);
    int previous = -1;
    for (int i = 0; i < 8; ++i) {
        const QColor c = shown.pixelColor(i * 16 + 8, 8);
        EXPECT_LE(std::abs(c.red() - c.green()) + std::abs(c.blue() - c.green()), 4) << steps[i];
        EXPECT_GT(c.green(), previous) << steps[i] << " cd/m²";
        previous = c.green();
        if (steps[i] == 0) {
            EXPECT_LE(c.green(), 2);
        } else if (steps[i] == 203) {
            EXPECT_GE(c.green(), 150);
            EXPECT_LE(c.green(), 235);
        }
    }
}

} // namespace
