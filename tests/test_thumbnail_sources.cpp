#include "FreeBitmap.h"
#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "helper/JpegScans.h"
#include "platform/Image.h"
#include "support/FixturePictures.h"
#include "system/FileNames.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

using DecoderProtocol::TThumbnailDrawing;
using DecoderProtocol::TThumbSource;

namespace {

constexpr int kEdge = 60;

// Four flat quadrants: a turn, a mirror or a swap of any two shows in their order.
QImage Quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    const QRgb colours[] = {qRgb(200, 40, 40), qRgb(40, 170, 60), qRgb(40, 60, 190),
                            qRgb(220, 200, 60)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, colours[(y >= height / 2) * 2 + (x >= width / 2)]);
    return image;
}

int Distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// The largest difference at the middle of each quadrant of two images of one size.
int QuadrantDistance(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (const double fy : {0.25, 0.75})
        for (const double fx : {0.25, 0.75}) {
            const int x = int(a.width() * fx), y = int(a.height() * fy);
            worst = std::max(worst, Distance(a.pixel(x, y), b.pixel(x, y)));
        }
    return worst;
}

const char* SourceName(TThumbSource source)
{
    switch (source) {
    case TThumbSource::Preview:
        return "preview";
    case TThumbSource::Cache:
        return "cache";
    default:
        return "decoded";
    }
}

class ThumbnailSources : public testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // An empty cache of the test's own unless a test fills it.
        FCache = FDir.filePath(QStringLiteral("cache"));
        ASSERT_TRUE(QDir().mkpath(FCache + "/thumbnails"));
        FOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(FCache));
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", FOldCache); }

    QString Path(const QString& name) const { return FDir.filePath(name); }
    QString Cache() const { return FCache; }

    static TPlatformDecode Thumb(const QString& file, double ratio = 1.0)
    {
        TImage target;
        const TThumbnailDrawing drawing{kEdge, target.ClientWidth(), target.ClientHeight(), ratio};
        const int box = int(std::ceil(kEdge * ratio));
        return TDecoderClient::Shared().DecodePlatform(file, QSize(box, box), drawing);
    }

    // The device size a thumbnail draws a picture of this upright size at.
    static QSize DrawnSize(QSize picture, double ratio)
    {
        const TRect r = ThumbnailRect(picture.width(), picture.height(), kEdge, 90, 90);
        return {qRound(r.Right * ratio) - qRound(r.Left * ratio),
                qRound(r.Bottom * ratio) - qRound(r.Top * ratio)};
    }

private:
    QTemporaryDir FDir;
    QString FCache;
    QByteArray FOldCache;
};

enum class TPreview
{
    Scaled,  // the picture scaled down, as a camera makes it
    Stale,   // of the picture before it was cropped to another aspect
    Garbage, // bytes that are no JPEG
    Cut,     // its second half missing
    PastEnd, // its offset points beyond the EXIF block
    TooLong, // its length runs beyond the EXIF block
    None     // no EXIF block at all
};

struct TPreviewCase
{
    const char* name;
    QSize stored; // the picture as stored, before its orientation is applied
    quint16 orientation;
    TPreview kind;
    QSize preview; // as stored
    double ratio;
    TThumbSource want;
    bool profiled = false;
};

} // namespace

// A JPEG thumbnail comes from the camera's embedded preview exactly when the preview is large
// enough for the device edge, of the picture's own aspect and sound; it lands in the
// rectangle of the picture's own size, turned and colour-converted as the picture, and within
// a few levels of the decoded thumbnail's colours. Every other JPEG is decoded as before.
TEST_F(ThumbnailSources, AJpegThumbnailUsesItsEmbeddedPreviewOnlyWhenItIsFaithful)
{
    const TPreviewCase cases[] = {
        {"landscape", {640, 480}, 1, TPreview::Scaled, {160, 120}, 1.0, TThumbSource::Preview},
        {"portrait", {480, 640}, 1, TPreview::Scaled, {120, 160}, 1.0, TThumbSource::Preview},
        {"turned", {640, 480}, 6, TPreview::Scaled, {160, 120}, 1.0, TThumbSource::Preview},
        {"transposed", {640, 480}, 5, TPreview::Scaled, {160, 120}, 1.0, TThumbSource::Preview},
        {"turned-back", {640, 480}, 8, TPreview::Scaled, {160, 120}, 2.0, TThumbSource::Preview},
        {"phone", {1024, 768}, 1, TPreview::Scaled, {512, 384}, 2.0, TThumbSource::Preview},
        {"profiled", {640, 480}, 1, TPreview::Scaled, {160, 120}, 1.0, TThumbSource::Preview, true},
        {"small", {640, 480}, 1, TPreview::Scaled, {56, 42}, 1.0, TThumbSource::Decoded},
        {"small-hidpi", {640, 480}, 1, TPreview::Scaled, {100, 75}, 2.0, TThumbSource::Decoded},
        {"cropped", {640, 400}, 1, TPreview::Stale, {160, 120}, 1.0, TThumbSource::Decoded},
        {"garbage", {640, 480}, 1, TPreview::Garbage, {}, 1.0, TThumbSource::Decoded},
        {"cut", {640, 480}, 1, TPreview::Cut, {160, 120}, 1.0, TThumbSource::Decoded},
        {"past-end", {640, 480}, 1, TPreview::PastEnd, {160, 120}, 1.0, TThumbSource::Decoded},
        {"too-long", {640, 480}, 1, TPreview::TooLong, {160, 120}, 1.0, TThumbSource::Decoded},
        {"no-exif", {640, 480}, 1, TPreview::None, {}, 1.0, TThumbSource::Decoded},
    };
    for (const TPreviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture = Quadrants(c.stored.width(), c.stored.height());
        if (c.profiled)
            picture.setColorSpace(QColorSpace::AdobeRgb);
        QByteArray preview;
        switch (c.kind) {
        case TPreview::Scaled:
        case TPreview::Cut:
        case TPreview::PastEnd:
        case TPreview::TooLong:
            // The camera's preview has no profile of its own: the picture's applies.
            preview = Fixture::JpegBytes(
                Quadrants(c.stored.width(), c.stored.height())
                    .scaled(c.preview, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            break;
        case TPreview::Stale:
            preview = Fixture::JpegBytes(Quadrants(640, 480).scaled(c.preview));
            break;
        case TPreview::Garbage:
            preview = QByteArray(3000, 'x');
            break;
        case TPreview::None:
            break;
        }
        const QByteArray plain = Fixture::JpegBytes(picture);
        QByteArray bytes;
        switch (c.kind) {
        case TPreview::None:
            bytes = plain;
            break;
        case TPreview::Cut:
            bytes =
                Fixture::WithExifPreview(plain, c.orientation, preview.left(preview.size() / 2));
            break;
        case TPreview::PastEnd:
            bytes = Fixture::WithExifPreview(plain, c.orientation, preview, 70000);
            break;
        case TPreview::TooLong:
            bytes = Fixture::WithExifPreview(plain, c.orientation, preview, 0,
                                             quint32(preview.size() + 200000));
            break;
        default:
            bytes = Fixture::WithExifPreview(plain, c.orientation, preview);
            break;
        }
        const QString file = Fixture::WriteBytes(Path(QString::fromLatin1(c.name) + ".jpg"), bytes);
        // The same picture without a preview, decoded as every thumbnail was before.
        const QString reference =
            Fixture::WriteBytes(Path(QString::fromLatin1(c.name) + "-plain.jpg"),
                                Fixture::WithExifOrientation(plain, c.orientation));

        const TPlatformDecode got = Thumb(file, c.ratio);
        const TPlatformDecode decoded = Thumb(reference, c.ratio);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        ASSERT_TRUE(decoded.ok) << qPrintable(decoded.error);
        EXPECT_STREQ(SourceName(got.thumbSource), SourceName(c.want));
        EXPECT_EQ(decoded.thumbSource, TThumbSource::Decoded);
        const bool turned = c.orientation >= 5;
        const QSize upright = turned ? c.stored.transposed() : c.stored;
        EXPECT_EQ(got.size, upright);
        EXPECT_EQ(got.image.size(), DrawnSize(upright, c.ratio));
        ASSERT_EQ(got.image.size(), decoded.image.size());
        EXPECT_LE(QuadrantDistance(got.image, decoded.image), 6);
        if (c.profiled) {
            // The profile matters here: unconverted, the preview's colours would be far off.
            const QImage raw =
                Quadrants(upright.width(), upright.height()).scaled(got.image.size());
            EXPECT_GT(QuadrantDistance(raw, decoded.image), 12);
        }
    }
}

// A camera's photo with a usable preview costs the helper one read of the file's head, not
// the file: a few dozen kilobytes of a file of megabytes.
TEST_F(ThumbnailSources, APreviewCostsOnlyTheFilesHead)
{
    QImage noise(3000, 2000, QImage::Format_RGB32);
    std::srand(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = qRgb(std::rand() & 255, std::rand() & 255, std::rand() & 255);
    }
    const QByteArray preview = Fixture::JpegBytes(noise.scaled(160, 107));
    const QString file = Fixture::WriteBytes(
        Path("camera.jpg"), Fixture::WithExifPreview(Fixture::JpegBytes(noise, 95), 1, preview));
    ASSERT_GT(QFileInfo(file).size(), 4 << 20);

    TDecoderClient client(TDecoderClient::DefaultHelperPath(), std::chrono::seconds(20), 1);
    ASSERT_TRUE(client.Start());
    const auto readBytes = [&] {
        QFile io(QStringLiteral("/proc/%1/io").arg(client.HelperPid()));
        if (!io.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray& line : io.readAll().split('\n'))
            if (line.startsWith("rchar:"))
                return line.mid(6).trimmed().toLongLong();
        return qint64(-1);
    };
    TImage target;
    const TThumbnailDrawing drawing{kEdge, target.ClientWidth(), target.ClientHeight(), 1.0};
    qint64 before = readBytes();
    ASSERT_GE(before, 0);
    const TPlatformDecode got = client.DecodePlatform(file, QSize(kEdge, kEdge), drawing);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.thumbSource, TThumbSource::Preview);
    // The head, and the request's own record.
    EXPECT_LT(readBytes() - before, 80 * 1024);

    // Without a preview the picture is decoded, and its head is not read twice for that.
    const QString plain = Fixture::WriteBytes(Path("plain.jpg"), Fixture::JpegBytes(noise, 95));
    before = readBytes();
    const TPlatformDecode decoded = client.DecodePlatform(plain, QSize(kEdge, kEdge), drawing);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.thumbSource, TThumbSource::Decoded);
    EXPECT_LT(readBytes() - before, QFileInfo(plain).size() + 16 * 1024);
}

namespace {

// An entry of the desktop's cache as file managers write it.
struct TEntry
{
    QByteArray uri;
    QByteArray mtime;
    QSize given; // Thumb::Image::Width and Height; none when empty
    QSize size = {128, 96};
    QRgb colour = qRgb(30, 60, 200);
};

QByteArray EntryPng(const TEntry& entry)
{
    QImage image(entry.size, QImage::Format_RGB32);
    image.fill(entry.colour);
    image.setText(QStringLiteral("Thumb::URI"), QString::fromLatin1(entry.uri));
    image.setText(QStringLiteral("Thumb::MTime"), QString::fromLatin1(entry.mtime));
    if (!entry.given.isEmpty()) {
        image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(entry.given.width()));
        image.setText(QStringLiteral("Thumb::Image::Height"),
                      QString::number(entry.given.height()));
    }
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG");
    return bytes;
}

QByteArray Md5Name(const QByteArray& uri)
{
    return QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png";
}

// Written by the name's own bytes, which need be no UTF-8.
void WriteRaw(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    ASSERT_EQ(::write(fd, bytes.constData(), std::size_t(bytes.size())), bytes.size());
    ::close(fd);
}

QByteArray MTimeOf(const QByteArray& path)
{
    struct stat info;
    if (::stat(path.constData(), &info) != 0)
        return {};
    return QByteArray::number(qint64(info.st_mtim.tv_sec));
}

// Every name under the folder with its size and modification time.
std::map<QString, QString> Listing(const QString& folder)
{
    std::map<QString, QString> listing;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        listing[it.filePath()] =
            QStringLiteral("%1 %2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    }
    QFileInfo self(folder);
    listing[folder] = QString::number(self.lastModified().toMSecsSinceEpoch());
    return listing;
}

} // namespace

// An entry of the desktop's thumbnail cache stands in for the decode only when its URI and
// modification time are the file's exactly, with the URI built from the file name's bytes
// (spaces, percent signs and bytes that are no UTF-8 escaped); an entry that cannot be read,
// is no regular file or describes another file is passed over, and the cache is never
// written to.
TEST_F(ThumbnailSources, ACacheEntryIsUsedOnlyWhenItDescribesTheFileExactly)
{
    // The folder's own name needs no escaping, so each URI below is spelled out whole.
    const QString folder = Path(QStringLiteral("pictures"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray base = "file://" + QFile::encodeName(folder) + "/";
    ASSERT_EQ(QFile::encodeName(folder).toPercentEncoding("/"), QFile::encodeName(folder));
    const QString normal = Cache() + "/thumbnails/normal/";
    const QString large = Cache() + "/thumbnails/large/";
    ASSERT_TRUE(QDir().mkpath(normal));
    ASSERT_TRUE(QDir().mkpath(large));

    enum class TMake
    {
        Valid,
        OtherMTime,
        OtherUri,
        Truncated,
        Fifo,
        LinkToFifo,
        WithoutSize,
        OnlyLarge,
        Turned // a photo taken turned, its entry upright but its size as stored
    };
    const struct
    {
        QByteArray name; // bytes
        QByteArray uriName;
        TMake make;
        QSize picture;
        TThumbSource want;
    } cases[] = {
        {"valid.jpg", "valid.jpg", TMake::Valid, {640, 480}, TThumbSource::Cache},
        {"with space%.jpg", "with%20space%25.jpg", TMake::Valid, {640, 480}, TThumbSource::Cache},
        {"caf\xe9 #1.png", "caf%E9%20%231.png", TMake::Valid, {480, 640}, TThumbSource::Cache},
        {"no size.png", "no%20size.png", TMake::WithoutSize, {640, 480}, TThumbSource::Cache},
        {"large.png", "large.png", TMake::OnlyLarge, {640, 480}, TThumbSource::Cache},
        {"turned.jpg", "turned.jpg", TMake::Turned, {480, 640}, TThumbSource::Cache},
        {"older.png", "older.png", TMake::OtherMTime, {640, 480}, TThumbSource::Decoded},
        // As a writer that escapes nothing would spell it: another file's entry.
        {"a b.png", "a b.png", TMake::OtherUri, {640, 480}, TThumbSource::Decoded},
        {"cut.png", "cut.png", TMake::Truncated, {640, 480}, TThumbSource::Decoded},
        {"fifo.png", "fifo.png", TMake::Fifo, {640, 480}, TThumbSource::Decoded},
        {"link.png", "link.png", TMake::LinkToFifo, {640, 480}, TThumbSource::Decoded},
    };
    const QRgb pictureColour = qRgb(210, 40, 40);
    const QRgb entryColour = qRgb(30, 60, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.constData());
        const QString file = NameFromBytes(QFile::encodeName(folder) + "/" + c.name);
        const bool turned = c.make == TMake::Turned;
        const QSize stored = turned ? c.picture.transposed() : c.picture;
        QImage picture(stored, QImage::Format_RGB32);
        picture.fill(pictureColour);
        // A JPEG costs what a photo's grain costs to decode, more than its entry.
        if (c.name.endsWith(".jpg")) {
            quint32 seed = 1;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    picture.setPixel(x, y, qRgb(int(seed >> 24), 40, 40));
                }
            }
        }
        QByteArray encoded;
        QBuffer out(&encoded);
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&out, c.name.endsWith(".jpg") ? "JPEG" : "PNG"));
        if (turned)
            encoded = Fixture::WithExifOrientation(encoded, 6);
        WriteRaw(QFile::encodeName(folder) + "/" + c.name, encoded);

        const QByteArray uri = base + c.uriName;
        const QByteArray raw = QFile::encodeName(folder) + "/" + c.name;
        TEntry entry{uri, MTimeOf(raw), stored};
        entry.size = c.picture.width() > c.picture.height() ? QSize(128, 96) : QSize(96, 128);
        if (c.make == TMake::OtherMTime)
            entry.mtime = QByteArray::number(MTimeOf(raw).toLongLong() - 1);
        if (c.make == TMake::WithoutSize)
            entry.given = QSize();
        // The entry is found under the right name but speaks of another file.
        const QByteArray md5 = Md5Name(c.make == TMake::OtherUri ? base + "a%20b.png" : uri);
        const QByteArray png = EntryPng(entry);
        const QByteArray at = QFile::encodeName(normal) + md5;
        switch (c.make) {
        case TMake::Truncated:
            WriteRaw(at, png.left(png.size() / 2));
            break;
        case TMake::Fifo:
            ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
            break;
        case TMake::LinkToFifo:
            ASSERT_EQ(::mkfifo((at + ".fifo").constData(), 0600), 0);
            ASSERT_EQ(::symlink((at + ".fifo").constData(), at.constData()), 0);
            break;
        case TMake::OnlyLarge:
            WriteRaw(QFile::encodeName(large) + md5, png);
            break;
        default:
            WriteRaw(at, png);
            break;
        }
    }

    const auto before = Listing(Cache());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.constData());
        const QString file = NameFromBytes(QFile::encodeName(folder) + "/" + c.name);
        const TPlatformDecode got = Thumb(file);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        EXPECT_STREQ(SourceName(got.thumbSource), SourceName(c.want));
        EXPECT_EQ(got.size, c.picture);
        const QRgb middle = got.image.pixel(got.image.width() / 2, got.image.height() / 2);
        EXPECT_LE(Distance(middle, c.want == TThumbSource::Cache ? entryColour : pictureColour), 4);

        // Drawn into the rectangle of the picture's own size, framed as ever.
        TImage target;
        RenderThumbnail(TDecoderClient::Shared(), &target, file, kEdge);
        const QImage thumb = target.Picture().Graphic().Image();
        const TRect r = ThumbnailRect(c.picture.width(), c.picture.height(), kEdge, 90, 90);
        const QRgb ink = c.want == TThumbSource::Cache ? entryColour : pictureColour;
        EXPECT_LE(Distance(thumb.pixel(r.Left + 1, r.Top + 1), ink), 4);
        EXPECT_LE(Distance(thumb.pixel(r.Right - 2, r.Bottom - 2), ink), 4);
        if (r.Top > 1) {
            EXPECT_EQ(thumb.pixel(30, r.Top - 1), qRgb(255, 255, 255));
        }
        if (r.Left > 1) {
            EXPECT_EQ(thumb.pixel(r.Left - 1, 30), qRgb(255, 255, 255));
        }
    }
    EXPECT_EQ(Listing(Cache()), before);
    // Qt's removal of the temporary folder cannot name a file whose name is no UTF-8.
    for (const auto& c : cases)
        ::unlink((QFile::encodeName(folder) + "/" + c.name).constData());
}

// The desktop's cache entry stands in for the decode only where it costs less: a JPEG, decoded
// scaled down at a cost that follows its bytes, is decoded itself when it is cheaper than the
// entry's PNG, and a larger entry is passed over sooner; a picture decoded whole (a PNG) takes
// the entry whatever its bytes.
TEST_F(ThumbnailSources, ACacheEntryIsReadOnlyWhereItCostsLessThanThePicture)
{
    // Noise that JPEG cannot squeeze, at a quality that lands between what a 128 px and a
    // 256 px entry cost.
    QImage noise(320, 240, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y,
                           qRgb(int(seed >> 24), int(seed >> 16) & 255, int(seed >> 8) & 255));
        }
    }
    QByteArray medium;
    for (const int quality : {90, 75, 60, 45, 30, 20, 10}) {
        medium = Fixture::JpegBytes(noise, quality);
        if (medium.size() <= 60'000)
            break;
    }
    ASSERT_GT(medium.size(), 25'000);
    ASSERT_LE(medium.size(), 60'000);
    QImage flat(320, 240, QImage::Format_RGB32);
    flat.fill(qRgb(210, 40, 40));
    const QByteArray small = Fixture::JpegBytes(flat, 90);
    ASSERT_LT(small.size(), 10'000);
    QImage big = noise.scaled(1600, 1200);
    const QByteArray dear = Fixture::JpegBytes(big, 95);

    const struct
    {
        const char* name;
        QByteArray bytes; // empty: a PNG of the flat picture
        QSize size;
        const char* folder;
        TThumbSource want;
    } cases[] = {
        {"small.jpg", small, {320, 240}, "normal", TThumbSource::Decoded},
        {"medium.jpg", medium, {320, 240}, "normal", TThumbSource::Cache},
        {"medium-large.jpg", medium, {320, 240}, "large", TThumbSource::Decoded},
        {"dear-large.jpg", dear, {1600, 1200}, "large", TThumbSource::Cache},
        {"flat-large.png", {}, {320, 240}, "large", TThumbSource::Cache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = Path(QString::fromLatin1(c.name));
        if (c.bytes.isEmpty())
            ASSERT_TRUE(flat.save(file, "PNG"));
        else
            Fixture::WriteBytes(file, c.bytes);
        const int edge = QByteArray(c.folder) == "large" ? 256 : 128;
        ASSERT_FALSE(Fixture::WriteCacheEntry(Cache(), file,
                                              Fixture::PatternImage(edge, edge * 3 / 4), c.size,
                                              true, QString::fromLatin1(c.folder))
                         .isEmpty());
        const TPlatformDecode got = Thumb(file);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        EXPECT_STREQ(SourceName(got.thumbSource), SourceName(c.want));
        EXPECT_EQ(got.size, c.size);
    }
}

namespace {

// A scan script with successive approximation on the DC and the AC of every component.
constexpr const char* kRefiningScans = "0,1,2: 0 0 0 1;\n"
                                       "0: 1 5 0 2;\n"
                                       "2: 1 63 0 1;\n"
                                       "1: 1 63 0 1;\n"
                                       "0: 6 63 0 2;\n"
                                       "0: 1 63 2 1;\n"
                                       "0,1,2: 0 0 1 0;\n"
                                       "2: 1 63 1 0;\n"
                                       "1: 1 63 1 0;\n"
                                       "0: 1 63 1 0;\n";

// A script that never sends the luma's highest coefficients.
constexpr const char* kIncompleteScans = "0,1,2: 0 0 0 0;\n"
                                         "0: 1 20 0 0;\n"
                                         "1: 1 63 0 0;\n"
                                         "2: 1 63 0 0;\n";

// What Qt's reader passes on of libjpeg's warnings while the scope lasts.
class TWarnings
{
public:
    TWarnings() { FPrevious = qInstallMessageHandler(&TWarnings::Keep); }
    ~TWarnings() { qInstallMessageHandler(FPrevious); }
    static QStringList Take() { return std::exchange(Kept(), {}); }

private:
    static QStringList& Kept()
    {
        static QStringList kept;
        return kept;
    }
    static void Keep(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        Kept().append(message);
    }
    QtMessageHandler FPrevious;
};

struct TScanCase
{
    const char* name;
    QSize size;
    QStringList options; // cjpeg's; none for Qt's own progressive writer
    const char* scans = nullptr;
    quint16 orientation = 1;
    bool profiled = false;
};

} // namespace

// A thumbnail of a progressive JPEG decoded at 1/8 reads only the DC of most components;
// the stream without their AC scans decodes to exactly the file's pixels, for every sampling,
// scan script, restart interval and size the decoder meets.
TEST_F(ThumbnailSources, AProgressiveJpegWithoutItsUnseenScansDecodesAlikeAtOneEighth)
{
    const QStringList progressive{QStringLiteral("-quality"), QStringLiteral("90"),
                                  QStringLiteral("-progressive")};
    const TScanCase cases[] = {
        {"qt-420", {640, 480}, {}},
        {"422", {640, 480}, progressive + QStringList{"-sample", "2x1"}},
        {"444", {640, 480}, progressive + QStringList{"-sample", "1x1"}},
        {"440", {640, 480}, progressive + QStringList{"-sample", "1x2"}},
        {"411", {640, 480}, progressive + QStringList{"-sample", "4x1"}},
        {"grey", {640, 480}, progressive + QStringList{"-grayscale"}},
        {"restarts", {640, 480}, progressive + QStringList{"-restart", "3B"}},
        {"restart-rows", {643, 485}, progressive + QStringList{"-restart", "1"}},
        {"refining", {640, 480}, {"-quality", "90"}, kRefiningScans},
        {"refining-444", {647, 493}, {"-quality", "90", "-sample", "1x1"}, kRefiningScans},
        {"odd", {1001, 757}, progressive},
        {"odd-qt", {999, 601}, {}},
        {"turned", {640, 480}, {}, nullptr, 6},
        {"transposed", {600, 800}, progressive, nullptr, 5},
        {"profiled", {640, 480}, {}, nullptr, 1, true},
    };
    const QSize box(kEdge, kEdge);
    for (const TScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture = Fixture::Textured(c.size.width(), c.size.height());
        if (c.profiled)
            picture.setColorSpace(QColorSpace::AdobeRgb);
        QByteArray original = c.options.isEmpty() && !c.scans
                                  ? Fixture::ProgressiveJpegBytes(picture)
                                  : Fixture::Cjpeg(Path(QString()), picture, c.options, c.scans);
        ASSERT_FALSE(original.isEmpty());
        if (c.orientation != 1)
            original = Fixture::WithExifOrientation(original, c.orientation);

        const std::optional<QByteArray> lean = WithoutUnseenScans(original);
        ASSERT_TRUE(lean.has_value());
        const QImage want = Fixture::ScaledJpegDecode(original, box);
        QImage got;
        {
            // A scan that miscounts its blocks still decodes, with a warning of corrupt data.
            TWarnings warnings;
            got = Fixture::ScaledJpegDecode(*lean, box);
            EXPECT_EQ(TWarnings::Take(), QStringList());
        }
        ASSERT_FALSE(want.isNull());
        const QSize stored = c.orientation >= 5 ? want.size().transposed() : want.size();
        EXPECT_TRUE(DecodesAtOneEighth(c.size, stored));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_EQ(got.colorSpace(), want.colorSpace());
        EXPECT_TRUE(got == want) << "pixels differ";
    }
}

// Through the helper, a thumbnail of such a JPEG is the one it made before: the reference is
// the same file with a stray byte after its start, which libjpeg skips with a warning but
// which keeps the stream from being rewritten. The files are coded in RGB, whose thumbnails
// do not come from their DC scans alone.
TEST_F(ThumbnailSources, AProgressiveJpegsThumbnailIsUnchangedByItsLeanerStream)
{
    const struct
    {
        const char* name;
        QSize size;
        quint16 orientation;
        bool profiled;
        double ratio;
    } cases[] = {
        {"plain", {1024, 768}, 1, false, 1.0},
        {"turned", {1024, 768}, 6, false, 1.0},
        {"profiled", {800, 600}, 1, true, 1.0},
        {"hidpi", {1600, 1200}, 8, false, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList options{"-quality", "90", "-progressive", "-rgb"};
        if (c.profiled)
            options << "-icc"
                    << Fixture::WriteBytes(Path("adobe.icc"),
                                           QColorSpace(QColorSpace::AdobeRgb).iccProfile());
        QByteArray bytes = Fixture::Cjpeg(
            Path(QString()), Fixture::Textured(c.size.width(), c.size.height()), options);
        if (c.orientation != 1)
            bytes = Fixture::WithExifOrientation(bytes, c.orientation);
        QByteArray stray = bytes;
        stray.insert(2, '\0');
        ASSERT_TRUE(WithoutUnseenScans(bytes).has_value());
        ASSERT_FALSE(WithoutUnseenScans(stray).has_value());
        const QString name = QString::fromLatin1(c.name);
        const TPlatformDecode got = Thumb(Fixture::WriteBytes(Path(name + ".jpg"), bytes), c.ratio);
        const TPlatformDecode want =
            Thumb(Fixture::WriteBytes(Path(name + "-stray.jpg"), stray), c.ratio);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        ASSERT_TRUE(want.ok) << qPrintable(want.error);
        EXPECT_EQ(got.thumbSource, TThumbSource::Decoded);
        EXPECT_EQ(got.size, want.size);
        ASSERT_EQ(got.image.size(), want.image.size());
        EXPECT_TRUE(got.image.convertToFormat(QImage::Format_RGB32) ==
                    want.image.convertToFormat(QImage::Format_RGB32))
            << "pixels differ";
    }
}

// Whatever a 1/8 decode would not read alike, or that is not a sound progressive Huffman
// stream, is decoded as it stands; and the scale Qt's reader picks is told exactly.
TEST_F(ThumbnailSources, OnlySoundProgressiveStreamsAreRewritten)
{
    const QImage picture = Fixture::Textured(320, 240);
    const QString dir = Path(QString());
    const QByteArray progressive = Fixture::ProgressiveJpegBytes(picture);
    ASSERT_TRUE(WithoutUnseenScans(progressive).has_value());
    const struct
    {
        const char* name;
        QByteArray bytes;
    } alone[] = {
        {"baseline", Fixture::JpegBytes(picture)},
        {"arithmetic", Fixture::Cjpeg(dir, picture, {"-progressive", "-arithmetic"})},
        {"incomplete", Fixture::Cjpeg(dir, picture, {}, kIncompleteScans)},
        {"cut-mid-scan", progressive.left(progressive.size() * 3 / 5)},
        {"no-end", progressive.left(progressive.size() - 2)},
        {"empty", {}},
    };
    for (const auto& c : alone) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WithoutUnseenScans(c.bytes).has_value());
    }

    const struct
    {
        QSize stored, scaled;
        bool eighth;
    } scales[] =
        {
            {{4000, 3000}, {60, 45}, true}, {{640, 480}, {60, 45}, true},
            {{480, 360}, {60, 45}, true},   {{479, 360}, {60, 45}, false},
            {{320, 240}, {60, 45}, false}, // small for its box: decoded at 2/8
            {{3000, 4000}, {45, 60}, true}, {{640, 480}, {}, false},
            {{}, {60, 45}, false},
        };
    for (const auto& s : scales)
        EXPECT_EQ(DecodesAtOneEighth(s.stored, s.scaled), s.eighth)
            << s.stored.width() << "x" << s.stored.height() << " at " << s.scaled.width() << "x"
            << s.scaled.height();
}

// The rewrite reads bytes from any file: broken streams of every kind answer nothing and are
// never read past their end (the sanitizer build checks the last).
TEST_F(ThumbnailSources, TheScanRewriteRefusesMalformedStreams)
{
    const QByteArray sound = Fixture::ProgressiveJpegBytes(Fixture::Textured(48, 40));
    ASSERT_TRUE(WithoutUnseenScans(sound).has_value());
    const qsizetype sof = sound.indexOf("\xFF\xC2");
    const qsizetype sos = sound.indexOf("\xFF\xDA");
    ASSERT_GT(sof, 0);
    ASSERT_GT(sos, sof);
    const auto patched = [&](qsizetype at, QByteArray with) {
        QByteArray bytes = sound;
        bytes.replace(at, with.size(), with);
        return bytes;
    };
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"start only", QByteArray("\xFF\xD8", 2)},
        {"marker only", QByteArray("\xFF\xD8\xFF", 3)},
        {"fill to the end", QByteArray("\xFF\xD8") + QByteArray(64, '\xFF')},
        {"length past the end", QByteArray("\xFF\xD8\xFF\xE0\x40\x00", 6)},
        {"zero-length segment", QByteArray("\xFF\xD8\xFF\xFE\x00\x00\xFF\xD9", 8)},
        {"no frame", QByteArray("\xFF\xD8\xFF\xD9", 4)},
        {"frame too short", patched(sof + 2, QByteArray("\x00\x05", 2))},
        {"frame of no components", patched(sof + 9, QByteArray(1, '\0'))},
        {"scan count too high", patched(sos + 4, QByteArray(1, '\x04'))},
        {"scan count zero", patched(sos + 4, QByteArray(1, '\0'))},
        {"scan length past the end", patched(sos + 2, QByteArray("\xFF\xF0", 2))},
        {"scan of an unknown component", patched(sos + 5, QByteArray(1, '\x7F'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WithoutUnseenScans(c.bytes).has_value());
    }
    // Every stream cut short, and the sound one with any one byte of its head changed: none
    // may crash or read out of bounds, and no cut stream is taken for whole.
    // Each stream is an allocation of its own exact size (a QByteArray would hide a read of
    // one byte past its end in its terminating zero).
    for (qsizetype n = 0; n < sound.size(); ++n) {
        const std::vector<char> cut(sound.begin(), sound.begin() + n);
        ASSERT_FALSE(WithoutUnseenScans(QByteArrayView(cut.data(), n)).has_value())
            << "cut at " << n;
    }
    for (qsizetype at = 0; at < std::min<qsizetype>(sound.size(), 1200); ++at)
        for (const char value : {'\x00', '\x01', '\x7F', '\xFF'}) {
            std::vector<char> bytes(sound.begin(), sound.end());
            bytes[std::size_t(at)] = value;
            const std::optional<QByteArray> lean =
                WithoutUnseenScans(QByteArrayView(bytes.data(), sound.size()));
            if (lean) {
                EXPECT_TRUE(lean->endsWith("\xFF\xD9"));
            }
        }
}
