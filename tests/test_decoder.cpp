#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "protocol/DecoderProtocol.h"
#include "support/FixturePictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

using namespace std::chrono_literals;
using Fixture::PatternImage;
using Fixture::PngChunk;

void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << " x " << size.height();
}

namespace {

QString HelperPath()
{
    return TDecoderClient::DefaultHelperPath();
}

QString Write(const QTemporaryDir& dir, const QString& name, const QImage& image,
              const char* format = nullptr)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, format)) << qPrintable(path);
    return path;
}

QString WriteBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = Fixture::WriteBytes(dir.filePath(name), bytes);
    EXPECT_FALSE(path.isEmpty()) << qPrintable(dir.filePath(name));
    return path;
}

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// What the same reader gives in this process, for comparison.
QImage DecodeHere(const QString& path, const QByteArray& format)
{
    QImageReader reader(path, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    return reader.read();
}

void ExpectSameBitmap(FIBITMAP* expected, FIBITMAP* actual)
{
    ASSERT_TRUE(expected && actual);
    ASSERT_EQ(FreeImage_GetImageType(actual), FIT_BITMAP);
    ASSERT_EQ(FreeImage_GetWidth(actual), FreeImage_GetWidth(expected));
    ASSERT_EQ(FreeImage_GetHeight(actual), FreeImage_GetHeight(expected));
    ASSERT_EQ(FreeImage_GetBPP(actual), FreeImage_GetBPP(expected));
    EXPECT_EQ(FreeImage_GetRedMask(actual), FreeImage_GetRedMask(expected));
    EXPECT_EQ(FreeImage_GetColorsUsed(actual), FreeImage_GetColorsUsed(expected));
    if (FreeImage_GetColorsUsed(expected) > 0) {
        EXPECT_EQ(std::memcmp(FreeImage_GetPalette(actual), FreeImage_GetPalette(expected),
                              FreeImage_GetColorsUsed(expected) * sizeof(RGBQUAD)),
                  0);
    }
    EXPECT_EQ(FreeImage_GetTransparencyCount(actual), FreeImage_GetTransparencyCount(expected));
    EXPECT_EQ(FreeImage_IsTransparent(actual), FreeImage_IsTransparent(expected));
    const unsigned line = FreeImage_GetLine(expected);
    for (unsigned y = 0; y < FreeImage_GetHeight(expected); ++y)
        ASSERT_EQ(std::memcmp(FreeImage_GetScanLine(actual, int(y)),
                              FreeImage_GetScanLine(expected, int(y)), line),
                  0)
            << "row " << y;
}

// A small file that inflates to a 1-bit greyscale picture of width x height.
QByteArray PngBomb(int width, int height)
{
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), header.data());
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
    header[8] = 1; // bit depth
    header[9] = 0; // greyscale
    const QByteArray rows(qsizetype(height) * (1 + (width + 7) / 8), '\0');
    const QByteArray zlib = qCompress(rows, 9).mid(4); // without Qt's length prefix
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", zlib) +
           PngChunk("IEND", {});
}

// A BMP file header and info header that claim a picture, and no pixels.
QByteArray BmpClaiming(int width, int height)
{
    QByteArray bmp(54, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    qToLittleEndian<quint32>(54, bmp.data() + 2);
    qToLittleEndian<quint32>(54, bmp.data() + 10);
    qToLittleEndian<quint32>(40, bmp.data() + 14);
    qToLittleEndian<qint32>(width, bmp.data() + 18);
    qToLittleEndian<qint32>(height, bmp.data() + 22);
    qToLittleEndian<quint16>(1, bmp.data() + 26);
    qToLittleEndian<quint16>(24, bmp.data() + 28);
    return bmp + QByteArray(8, '\x7f');
}

// A figure of this process's memory from /proc/self/status, in KiB: "VmRSS" now, "VmHWM" the
// peak since the last ResetPeakResident; -1 when the kernel does not say.
long long StatusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("%1:\\s+(\\d+)").arg(QLatin1String(field)))
            .match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Lowers the peak to the memory resident now, so that no earlier test's peak can hide what
// follows.
bool ResetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

class DecoderTest : public ::testing::Test
{
protected:
    QTemporaryDir FDir;
    TDecoderClient FClient{HelperPath()};

    // After any fault the same client must decode a good file again.
    void ExpectNextDecodes()
    {
        const QString path = Write(FDir, QStringLiteral("next.png"), PatternImage(9, 7));
        const TPlatformDecode next = FClient.DecodePlatform(path);
        EXPECT_TRUE(next.ok) << qPrintable(next.error);
        EXPECT_EQ(next.image.size(), QSize(9, 7));
        EXPECT_EQ(FClient.DecodeFreeImage(path, 0).status, TFreeImageLoad::Loaded);
    }
};

struct TGoodFile
{
    const char* name;
    QImage::Format format;
    const char* writer;
};

class GoodFiles : public DecoderTest, public ::testing::WithParamInterface<TGoodFile>
{
};

TEST_P(GoodFiles, BothKindsGiveWhatAnInProcessDecodeGives)
{
    const TGoodFile file = GetParam();
    const QString path =
        Write(FDir, QString::fromLatin1(file.name), PatternImage(97, 61, file.format), file.writer);

    const TPlatformDecode platform = FClient.DecodePlatform(path);
    ASSERT_TRUE(platform.ok) << qPrintable(platform.error);
    EXPECT_EQ(platform.size, QSize(97, 61));
    QImage expected = DecodeHere(path, QFileInfo(path).suffix().toLatin1());
    ASSERT_FALSE(expected.isNull());
    EXPECT_NE(platform.image.format(), QImage::Format_ARGB32); // drawn without converting
    EXPECT_EQ(platform.image, expected.convertToFormat(platform.image.format()));

    const TFreeImageDecode freeImage = FClient.DecodeFreeImage(path, 0);
    ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
    const QByteArray name = QFile::encodeName(path);
    FIBITMAP* here =
        FreeImage_Load(FreeImage_GetFileType(name.constData(), 0), name.constData(), 0);
    ExpectSameBitmap(here, freeImage.dib.get());
    FreeImage_Unload(here);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, GoodFiles,
    ::testing::Values(TGoodFile{"photo.jpg", QImage::Format_RGB32, "JPG"},
                      TGoodFile{"opaque.png", QImage::Format_RGB32, "PNG"},
                      TGoodFile{"alpha.png", QImage::Format_ARGB32, "PNG"},
                      TGoodFile{"palette.png", QImage::Format_Indexed8, "PNG"},
                      TGoodFile{"mono.png", QImage::Format_Mono, "PNG"},
                      TGoodFile{"scan.tif", QImage::Format_RGB32, "TIFF"},
                      TGoodFile{"scan.bmp", QImage::Format_RGB32, "BMP"}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('.', '_').toStdString();
    });

// The helper reads a file whole in one call up to 16 MiB; a larger one it reads as it goes.
TEST_F(DecoderTest, AFileTooLargeToReadWholeDecodesAsWell)
{
    const QString path = Write(FDir, QStringLiteral("large.bmp"), PatternImage(2800, 2100));
    ASSERT_GT(QFileInfo(path).size(), 16 << 20);
    const TPlatformDecode platform = FClient.DecodePlatform(path);
    ASSERT_TRUE(platform.ok) << qPrintable(platform.error);
    const QImage expected = DecodeHere(path, "bmp");
    EXPECT_EQ(platform.image, expected.convertToFormat(platform.image.format()));
}

TEST_F(DecoderTest, PngNamedJpgFailsThePlatformLoaderAndLoadsWithFreeImage)
{
    const QString path = Write(FDir, QStringLiteral("disguised.jpg"), PatternImage(20, 10), "PNG");
    const TPlatformDecode platform = FClient.DecodePlatform(path);
    EXPECT_FALSE(platform.ok);
    EXPECT_FALSE(platform.error.isEmpty());
    const TFreeImageDecode freeImage = FClient.DecodeFreeImage(path, 0);
    ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(FreeImage_GetWidth(freeImage.dib.get()), 20u);
}

TEST_F(DecoderTest, FreeImageAnswersNoFormatOnlyWhenNeitherContentNorNameGivesOne)
{
    const QString text = WriteBytes(FDir, QStringLiteral("notes.xyz"), "just some words\n");
    EXPECT_EQ(FClient.DecodeFreeImage(text, 0).status, TFreeImageLoad::NoReadableFormat);
    const QString namedJpg = WriteBytes(FDir, QStringLiteral("notes.jpg"), "just some words\n");
    EXPECT_EQ(FClient.DecodeFreeImage(namedJpg, 0).status, TFreeImageLoad::ReadFailed);
    EXPECT_FALSE(FClient.DecodePlatform(namedJpg).ok);
    const TPlatformDecode missing = FClient.DecodePlatform(FDir.filePath("absent.png"));
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.isEmpty());
}

// A FIFO blocks whoever opens it until a writer comes; a directory is no picture. Neither
// reaches the helper, so neither costs the time limit and a restart.
TEST_F(DecoderTest, SpecialFilesAndEmptyNamesAreRefusedWithoutAsking)
{
    const QString fifo = FDir.filePath(QStringLiteral("pipe.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = FDir.filePath(QStringLiteral("folder.png"));
    ASSERT_TRUE(QDir().mkdir(folder));
    int requests = 0;
    TDecoderClient::SetObserver([&](const QString&, TDecodeKind) { ++requests; });
    ASSERT_TRUE(FClient.Start());
    const long long pid = FClient.HelperPid();
    for (const QString& path : {fifo, folder}) {
        const TPlatformDecode platform = FClient.DecodePlatform(path);
        EXPECT_FALSE(platform.ok) << qPrintable(path);
        EXPECT_FALSE(platform.error.isEmpty());
        EXPECT_EQ(FClient.DecodeFreeImage(path, 0).status, TFreeImageLoad::ReadFailed);
    }
    EXPECT_EQ(FClient.DecodeFreeImage(QString(), 0).status, TFreeImageLoad::NoReadableFormat);
    EXPECT_FALSE(FClient.DecodePlatform(QString()).ok);
    TDecoderClient::SetObserver(nullptr);
    EXPECT_EQ(requests, 6);
    EXPECT_EQ(FClient.HelperPid(), pid);
    ExpectNextDecodes();
}

TEST_F(DecoderTest, TruncatedFilesAreFailedReads)
{
    const QByteArray png =
        ReadBytes(Write(FDir, QStringLiteral("whole.png"), PatternImage(64, 64)));
    const QString path = WriteBytes(FDir, QStringLiteral("cut.png"), png.left(60));
    EXPECT_FALSE(FClient.DecodePlatform(path).ok);
    EXPECT_EQ(FClient.DecodeFreeImage(path, 0).status, TFreeImageLoad::ReadFailed);
    ExpectNextDecodes();
}

// Qt's reader refuses the header; FreeImage's allocation for it fails under the helper's
// address-space limit at once. Either way the helper survives.
TEST_F(DecoderTest, BmpClaimingAHugePictureIsRefusedFromItsHeader)
{
    const QString path = WriteBytes(FDir, QStringLiteral("claims.bmp"), BmpClaiming(65535, 65535));
    ASSERT_TRUE(FClient.Start());
    const long long pid = FClient.HelperPid();
    const TPlatformDecode platform = FClient.DecodePlatform(path);
    EXPECT_FALSE(platform.ok);
    EXPECT_EQ(FClient.DecodeFreeImage(path, 0).status, TFreeImageLoad::ReadFailed);
    EXPECT_EQ(FClient.HelperPid(), pid);
    ExpectNextDecodes();
}

// Qt cannot size this XPM up front, and FreeImage's XPM reader crashes on it.
TEST_F(DecoderTest, XpmThatCrashesFreeImageIsOneFailedRead)
{
    const QString path = WriteBytes(FDir, QStringLiteral("claims.xpm"),
                                    "/* XPM */\nstatic char *x[] = {\n\"65535 65535 1 1\",\n"
                                    "\"a c #ff0000\",\n\"a\"\n};\n");
    EXPECT_FALSE(FClient.DecodePlatform(path).ok);
    const TFreeImageDecode decoded = FClient.DecodeFreeImage(path, 0);
    EXPECT_EQ(decoded.status, TFreeImageLoad::ReadFailed);
    EXPECT_FALSE(decoded.dib);
    ExpectNextDecodes();
}

TEST_F(DecoderTest, PngBombFailsAndTheProgramStaysSmall)
{
    const QString path = WriteBytes(FDir, QStringLiteral("bomb.png"), PngBomb(20000, 20000));
    ASSERT_TRUE(FClient.Start());
    ASSERT_TRUE(ResetPeakResident()) << "the kernel does not let the peak be measured afresh";
    const long long before = StatusKiB("VmRSS");
    ASSERT_GT(before, 0);
    EXPECT_FALSE(FClient.DecodePlatform(path).ok);
    EXPECT_EQ(FClient.DecodeFreeImage(path, 0).status, TFreeImageLoad::ReadFailed);
    EXPECT_LT(StatusKiB("VmHWM") - before, 64 * 1024);
    ExpectNextDecodes();
}

struct TFit
{
    QSize picture;
    QSize box;
    QSize decoded;
};

class FitWithin : public DecoderTest, public ::testing::WithParamInterface<TFit>
{
};

TEST_P(FitWithin, LargerPicturesAreScaledDownToTheBoxAndSmallerOnesKept)
{
    const TFit fit = GetParam();
    for (const char* name : {"fit.png", "fit.jpg"}) {
        const QString path = Write(FDir, QString::fromLatin1(name),
                                   PatternImage(fit.picture.width(), fit.picture.height()));
        const TPlatformDecode decoded = FClient.DecodePlatform(path, fit.box);
        ASSERT_TRUE(decoded.ok) << qPrintable(decoded.error);
        EXPECT_EQ(decoded.size, fit.picture) << name;
        EXPECT_EQ(decoded.image.size(), fit.decoded) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Decoder, FitWithin,
                         ::testing::Values(TFit{{400, 300}, {100, 100}, {100, 75}},
                                           TFit{{300, 400}, {100, 100}, {75, 100}},
                                           TFit{{100, 100}, {100, 100}, {100, 100}},
                                           TFit{{50, 40}, {100, 100}, {50, 40}},
                                           TFit{{101, 50}, {100, 100}, {100, 50}},
                                           TFit{{1000, 3}, {60, 60}, {60, 1}},
                                           TFit{{90, 90}, {}, {90, 90}}));

TEST_F(DecoderTest, ExifOrientationMakesBothKindsUpright)
{
    const QByteArray stored =
        ReadBytes(Write(FDir, QStringLiteral("stored.jpg"), PatternImage(40, 20), "JPG"));
    const QString path =
        WriteBytes(FDir, QStringLiteral("turned.jpg"), Fixture::WithExifOrientation(stored, 6));

    const TPlatformDecode full = FClient.DecodePlatform(path);
    ASSERT_TRUE(full.ok) << qPrintable(full.error);
    EXPECT_EQ(full.size, QSize(20, 40));
    EXPECT_EQ(full.image.size(), QSize(20, 40));
    const TPlatformDecode small = FClient.DecodePlatform(path, QSize(10, 10));
    EXPECT_EQ(small.size, QSize(20, 40));
    EXPECT_EQ(small.image.size(), QSize(5, 10));

    const TFreeImageDecode freeImage = FClient.DecodeFreeImage(path, 0);
    ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(FreeImage_GetWidth(freeImage.dib.get()), 20u);
    EXPECT_EQ(FreeImage_GetHeight(freeImage.dib.get()), 40u);

    // Other formats keep the flags given: a PNG is never turned.
    const QString png = Write(FDir, QStringLiteral("wide.png"), PatternImage(40, 20));
    EXPECT_EQ(FreeImage_GetWidth(FClient.DecodeFreeImage(png, 0).dib.get()), 40u);
}

TEST_F(DecoderTest, SixteenBitPicturesArriveAsStandardBitmaps)
{
    const QString path =
        Write(FDir, QStringLiteral("deep.png"), PatternImage(16, 8, QImage::Format_RGBX64), "PNG");
    const QByteArray name = QFile::encodeName(path);
    FIBITMAP* here = FreeImage_Load(FIF_PNG, name.constData(), 0);
    ASSERT_TRUE(here);
    ASSERT_EQ(FreeImage_GetImageType(here), FIT_RGB16); // the case the hand-over cannot carry
    FreeImage_Unload(here);

    const TFreeImageDecode decoded = FClient.DecodeFreeImage(path, 0);
    ASSERT_EQ(decoded.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(FreeImage_GetImageType(decoded.dib.get()), FIT_BITMAP);
    EXPECT_EQ(FreeImage_GetBPP(decoded.dib.get()), 24u);
    EXPECT_EQ(FreeImage_GetWidth(decoded.dib.get()), 16u);
}

TEST_F(DecoderTest, HelperRunsLimitedAndInheritsOnlyItsSocket)
{
    const QString strayPath = WriteBytes(FDir, QStringLiteral("stray"), "x");
    const int stray = ::open(QFile::encodeName(strayPath).constData(), O_RDONLY); // inheritable
    ASSERT_TRUE(FClient.Start());
    ::close(stray);
    const QString proc = QStringLiteral("/proc/%1/").arg(FClient.HelperPid());

    const QDir fds(proc + "fd");
    auto target = [&](const QString& fd) {
        char buffer[4096];
        const ssize_t n =
            ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buffer, sizeof buffer);
        return QString::fromLocal8Bit(buffer, n > 0 ? n : 0);
    };
    EXPECT_TRUE(target("3").startsWith("socket:")) << qPrintable(target("3"));
    const QString strayTarget = QFileInfo(strayPath).canonicalFilePath();
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        EXPECT_NE(target(fd), strayTarget) << qPrintable(fd);

    const QString limits = QString::fromLatin1(ReadBytes(proc + "limits"));
    EXPECT_TRUE(limits.contains(QRegularExpression("Max core file size +0 +0")))
        << qPrintable(limits);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(limits.contains(QRegularExpression("Max address space +2147483648 +2147483648")))
        << qPrintable(limits);
#endif
}

TEST_F(DecoderTest, ObserverSeesEveryRequest)
{
    QStringList seen;
    TDecoderClient::SetObserver([&](const QString& path, TDecodeKind kind) {
        seen << QStringLiteral("%1 %2").arg(kind == TDecodeKind::Platform ? "Qt" : "FI", path);
    });
    FClient.DecodePlatform(QStringLiteral("/a.png"));
    FClient.DecodeFreeImage(QStringLiteral("/b.png"), 0);
    TDecoderClient::SetObserver(nullptr);
    EXPECT_EQ(seen, QStringList({"Qt /a.png", "FI /b.png"}));
}

// The fake helper misbehaves as the requested name says and answers any other name with a
// valid 2 x 2 picture.
QString FakePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/fake_decoder");
}

// The fake helper reads no file, but the program opens each one before it asks: the names
// must exist.
class FakeFiles
{
public:
    QString Make(const QString& name)
    {
        const QString path = FDir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("any bytes");
        return path;
    }

private:
    QTemporaryDir FDir;
};

class Faults : public ::testing::Test, public ::testing::WithParamInterface<const char*>
{
protected:
    FakeFiles files;
};

// Every fault costs one failed read, and the file that caused it is not asked for again:
// neither the FreeImage step nor a later display pays for it a second time. A crash or a
// garbled answer is tried once more on a fresh helper (the helper may have been killed from
// outside); a request that ran out of time is not.
TEST_P(Faults, CostOneFailedReadAndTheFileIsNotAskedForAgain)
{
    const std::string kind = GetParam();
    TDecoderClient client(FakePath(), 1s); // the hang ends at this limit
    const QString fault = files.Make(QStringLiteral("%1.png").arg(QString::fromStdString(kind)));
    const QString good = files.Make(QStringLiteral("fine.png"));

    ASSERT_TRUE(client.Start());
    const long long firstPid = client.HelperPid();
    const TPlatformDecode failed = client.DecodePlatform(fault);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.image.isNull());
    EXPECT_FALSE(failed.error.isEmpty());
    EXPECT_EQ(client.HelperPid(), 0); // killed and reaped
    EXPECT_EQ(client.RequestsSent(), kind == "hang" ? 1 : 2);
    const TPlatformDecode next = client.DecodePlatform(good);
    EXPECT_TRUE(next.ok) << qPrintable(next.error);
    EXPECT_EQ(next.image.size(), QSize(2, 2));
    EXPECT_EQ(next.image.pixel(1, 1), qRgb(0x80, 0x80, 0x80));
    EXPECT_NE(client.HelperPid(), firstPid);

    const int sent = client.RequestsSent();
    const TFreeImageDecode failedFi = client.DecodeFreeImage(fault, 0);
    EXPECT_EQ(failedFi.status, TFreeImageLoad::ReadFailed);
    EXPECT_FALSE(failedFi.dib);
    EXPECT_FALSE(client.DecodePlatform(fault).ok);
    EXPECT_EQ(client.RequestsSent(), sent) << "the bad file is failed at once";
    const TFreeImageDecode nextFi = client.DecodeFreeImage(good, 0);
    EXPECT_EQ(nextFi.status, TFreeImageLoad::Loaded);
}

INSTANTIATE_TEST_SUITE_P(Decoder, Faults,
                         ::testing::Values("crash", "hang", "garbage", "partial", "exit",
                                           "oversize", "shortmap", "unsealed", "badformat",
                                           "wrongkind", "wrongid", "bigmap", "nogrowseal",
                                           "inlineshort", "inlinefd", "inlinesize", "inlinehuge",
                                           "ownfile", "askthrice", "keepsmap", "askmemorytwice",
                                           "askmemoryzero", "askmemoryhuge"));

struct TSizedAnswer
{
    const char* name; // what the fake answers: "size-WxH", and "full-WxH" when not the same
    QSize fit;
    DecoderProtocol::TThumbnailDrawing thumbnail;
    bool taken;
};

class AnswerSizes : public ::testing::TestWithParam<TSizedAnswer>
{
protected:
    FakeFiles files;
};

// An answer larger than its request asked for is the helper's fault: the program would hold
// pixels nobody wanted. What the honest helper makes is taken.
TEST_P(AnswerSizes, NoLargerThanAskedIsTaken)
{
    const TSizedAnswer given = GetParam();
    TDecoderClient client(FakePath(), 5s, 1);
    ASSERT_TRUE(client.Start());
    const QString path = files.Make(QString::fromLatin1(given.name) + QStringLiteral(".png"));
    const TPlatformDecode decoded = client.DecodePlatform(path, given.fit, given.thumbnail);
    EXPECT_EQ(decoded.ok, given.taken) << qPrintable(decoded.error);
    EXPECT_EQ(client.HelperPid() != 0, given.taken);
    if (given.taken) {
        EXPECT_EQ(decoded.size, QSize(900, 600));
    }
}

// A thumbnail of edge 50 at ratio 1.5 draws a 900 x 600 picture at 74 x 51 device pixels.
constexpr DecoderProtocol::TThumbnailDrawing kThumb{50, 50, 50, 1.5};

INSTANTIATE_TEST_SUITE_P(
    Decoder, AnswerSizes,
    ::testing::Values(TSizedAnswer{"size-60x40-full-900x600", {60, 60}, {}, true},
                      TSizedAnswer{"size-61x41-full-900x600", {60, 40}, {}, true},
                      TSizedAnswer{"size-62x40-full-900x600", {60, 60}, {}, false},
                      TSizedAnswer{"size-60x62-full-900x600", {60, 60}, {}, false},
                      TSizedAnswer{"size-74x51-full-900x600", {75, 75}, kThumb, true},
                      TSizedAnswer{"size-75x51-full-900x600", {75, 75}, kThumb, false},
                      TSizedAnswer{"size-73x50-full-900x600", {75, 75}, kThumb, false},
                      TSizedAnswer{"size-2x2-full-2147483647x2", {}, {}, false},
                      TSizedAnswer{"size-2x2-full-2x250000001", {}, {}, false},
                      // Each side within the pixel limit, the picture far beyond it.
                      TSizedAnswer{"size-2x2-full-250000000x250000000", {}, {}, false},
                      // A thumbnail without its full size cannot say it is drawn at its size.
                      TSizedAnswer{"size-74x51-full-0x0", {75, 75}, kThumb, false},
                      TSizedAnswer{"size-60x40-full-900x600-deep", {60, 60}, {}, false}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('-', '_').toStdString();
    });

// A FreeImage answer is held to the pixel limit in the formats FreeImage answers, its rows
// padded as FreeImage pads them: an oversized one costs no memory file and kills its helper.
TEST(DecoderAnswers, FreeImageAnswersAreBoundedLikeTheOthers)
{
    struct TCase
    {
        const char* name;
        bool taken;
    };
    for (const TCase c : {TCase{"fisize-300x200.png", true}, TCase{"fisize-16000x16000.png", false},
                          TCase{"fisize-300x200-pitch-1264.png", false}}) {
        SCOPED_TRACE(c.name);
        FakeFiles files;
        TDecoderClient client(FakePath(), 5s, 1);
        ASSERT_TRUE(client.Start());
        const long long before = StatusKiB("VmRSS");
        const TFreeImageDecode decoded =
            client.DecodeFreeImage(files.Make(QString::fromLatin1(c.name)), 0);
        EXPECT_EQ(decoded.status == TFreeImageLoad::Loaded, c.taken);
        EXPECT_EQ(client.HelperPid() != 0, c.taken);
        EXPECT_LT(StatusKiB("VmRSS") - before, 64 * 1024);
    }
}

// A cache entry comes scaled to the thumbnail's drawn size; one larger than any thumbnail is
// drawn at is refused, and the picture itself is decoded instead.
TEST(DecoderAnswers, ACacheEntryLargerThanTheThumbnailIsRefused)
{
    QTemporaryDir cache;
    const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    FakeFiles files;
    const QString picture = files.Make(QStringLiteral("cache-size-1024x1024-full-900x600.png"));
    ASSERT_FALSE(Fixture::WriteCacheEntry(cache.path(), picture, Fixture::PatternImage(256, 171),
                                          QSize(900, 600))
                     .isEmpty());
    TDecoderClient client(FakePath(), 5s, 1);
    ASSERT_TRUE(client.Start());
    const long long pid = client.HelperPid();
    const TPlatformDecode decoded = client.DecodePlatform(picture, {75, 75}, kThumb);
    qputenv("XDG_CACHE_HOME", oldCache);
    ASSERT_TRUE(decoded.ok) << qPrintable(decoded.error);
    EXPECT_EQ(decoded.image.size(), ThumbnailDeviceSize(2, 2, 50, 50, 50, 1.5))
        << "the fake's own 2 x 2 picture, decoded in its place";
    EXPECT_EQ(decoded.thumbSource, DecoderProtocol::TThumbSource::Decoded);
    EXPECT_NE(client.HelperPid(), pid) << "the helper that sent it was replaced";
}

// Events for a while, as the window's idle loop runs them.
void RunEventsFor(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// A helper serves a bounded number of files, and its successor is started as it goes, so the
// next request finds it ready; an idle helper ends, the last one replaced by a fresh one.
TEST(DecoderLifetime, AHelperIsReplacedAfterItsAnswersAndEndsWhenIdle)
{
    FakeFiles files;
    TDecoderClient client(FakePath(), 5s, 1);
    client.SetHelperLifetime(3, 600ms);
    ASSERT_TRUE(client.Start());
    const long long first = client.HelperPid();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.HelperPid(), first);
        EXPECT_TRUE(client.DecodePlatform(files.Make(QStringLiteral("a%1.png").arg(i))).ok);
    }
    const long long second = client.HelperPid();
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0) << "the successor runs before it is asked";
    EXPECT_EQ(client.StartCount(), 2);
    EXPECT_TRUE(client.DecodePlatform(files.Make(QStringLiteral("b.png"))).ok);
    EXPECT_EQ(client.HelperPid(), second);

    RunEventsFor(1500ms);
    const long long fresh = client.HelperPid();
    EXPECT_NE(fresh, second) << "the idle helper ended";
    EXPECT_GT(fresh, 0);
    EXPECT_EQ(client.StartCount(), 3);
    EXPECT_TRUE(client.DecodePlatform(files.Make(QStringLiteral("c.png"))).ok);
    EXPECT_EQ(client.HelperPid(), fresh);
    RunEventsFor(1500ms);
    EXPECT_EQ(client.StartCount(), 4) << "one that decoded is replaced again";
}

// This process's children, as the kernel lists them for each of its threads.
std::vector<pid_t> Children()
{
    std::vector<pid_t> pids;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks.filePath(task) + QStringLiteral("/children"));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : list.readAll().split(' '))
            if (!pid.trimmed().isEmpty())
                pids.push_back(pid_t(pid.trimmed().toInt()));
    }
    return pids;
}

// A pool that goes away kills every helper, busy ones too, and reaps each: none is left
// running or as a zombie.
TEST(DecoderLifetime, APoolThatGoesAwayReapsEveryHelperBusyOrNot)
{
    FakeFiles files;
    const std::vector<pid_t> before = Children();
    std::vector<pid_t> helpers;
    {
        TDecoderClient client(FakePath(), 20s, 3);
        ASSERT_TRUE(client.Start());
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(client.DecodeAhead(files.Make(QStringLiteral("hang-%1.png").arg(i))));
        for (int waited = 0; client.RequestsSent() < 2 && waited < 5000; waited += 10)
            RunEventsFor(10ms);
        ASSERT_EQ(client.RequestsSent(), 2);
        for (const pid_t pid : Children())
            if (std::find(before.begin(), before.end(), pid) == before.end())
                helpers.push_back(pid);
        EXPECT_GE(helpers.size(), 2u);
    }
    for (const pid_t pid : helpers) {
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
        EXPECT_EQ(errno, ECHILD) << pid << " was left unreaped";
    }
}

// Helpers start as work needs them: one at the start, none more for pictures that one helper
// answers as fast as they are asked for, and another as soon as a request somebody waits for
// has waited about a start's time for a helper (here behind one that hangs), long before the
// hanging request's limit.
TEST(DecoderLifetime, HelpersStartWhileRequestsWaitForOne)
{
    FakeFiles files;
    TDecoderClient client(FakePath(), 20s, 4);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.StartCount(), 1);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(client.DecodePlatform(files.Make(QStringLiteral("a%1.png").arg(i))).ok);
    EXPECT_EQ(client.StartCount(), 1) << "nothing waited for a helper";
    // A walk's thumbnails asked ahead at one go, each answered in a moment.
    const DecoderProtocol::TThumbnailDrawing drawing{60, 90, 90, 1.0};
    QStringList thumbnails;
    for (int i = 0; i < 12; ++i) {
        thumbnails << files.Make(QStringLiteral("t%1.png").arg(i));
        ASSERT_TRUE(
            client.DecodeAhead(thumbnails.back(), QSize(60, 60), TAheadGroup::Thumbnails, drawing));
    }
    for (const QString& path : thumbnails)
        EXPECT_TRUE(client.DecodePlatform(path, QSize(60, 60), drawing).ok);
    EXPECT_EQ(client.StartCount(), 1) << "quick thumbnails need no second helper";

    const QString hang = files.Make(QStringLiteral("hang.png"));
    ASSERT_TRUE(client.DecodeAhead(hang));
    RunEventsFor(100ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.DecodePlatform(files.Make(QStringLiteral("b.png"))).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(client.StartCount(), 2);
    EXPECT_EQ(client.AheadState(hang), TDecoderClient::TAheadState::Waiting)
        << "the request that hangs keeps its helper";
}

// Large decodes take turns within the helpers' memory budget: a second one is granted once
// the first has answered, or once the helper holding the grant has died; one larger than
// the whole budget still decodes when it is alone.
TEST(DecoderMemoryBudget, LargeDecodesTakeTurnsAndAGrantGoesWithItsHelper)
{
    constexpr std::uint64_t kAsked = std::uint64_t(40) << 20;
    struct TCase
    {
        const char* first;
        bool firstDecodes;
    };
    for (const TCase& c :
         {TCase{"askmemory-40-hold-a.png", true}, TCase{"askmemory-40-die-a.png", false}}) {
        SCOPED_TRACE(c.first);
        FakeFiles files;
        TDecoderClient client(FakePath(), 10s, 2);
        client.SetMemoryBudget(kAsked + kAsked / 2);
        const QString first = files.Make(QString::fromLatin1(c.first));
        const QString second = files.Make(QStringLiteral("askmemory-40-hold-b.png"));
        ASSERT_TRUE(client.DecodeAhead(first));
        ASSERT_TRUE(client.DecodeAhead(second));
        // Left ahead until both are answered: one waited for would not wait long for the other.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while ((client.AheadState(first) == TDecoderClient::TAheadState::Waiting ||
                client.AheadState(second) == TDecoderClient::TAheadState::Waiting) &&
               std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const TPlatformDecode a = client.DecodePlatform(first);
        const TPlatformDecode b = client.DecodePlatform(second);
        EXPECT_EQ(a.ok, c.firstDecodes) << qPrintable(a.error);
        ASSERT_TRUE(b.ok) << qPrintable(b.error);
        EXPECT_EQ(b.image.size(), QSize(2, 2));
        EXPECT_EQ(b.image.pixel(1, 1), qRgb(0x80, 0x80, 0x80));
        EXPECT_GE(client.WorkingMemoryAsks(), 2);
        EXPECT_EQ(client.PeakWorkingMemory(), kAsked) << "never both at once";
    }

    FakeFiles files;
    TDecoderClient client(FakePath(), 10s, 2);
    client.SetMemoryBudget(1 << 20);
    const TPlatformDecode lone =
        client.DecodePlatform(files.Make(QStringLiteral("askmemory-40.png")));
    EXPECT_TRUE(lone.ok) << qPrintable(lone.error);
    EXPECT_EQ(client.PeakWorkingMemory(), kAsked);
}

// A picture asked for ahead that has to wait for memory held by another hands its helper
// back to pictures that are ready, and decodes once the memory is free: the small pictures
// behind it are answered while the large ones still take their turns.
TEST(DecoderMemoryBudget, AWaitForMemoryLetsReadyPicturesPass)
{
    constexpr std::uint64_t kAsked = std::uint64_t(40) << 20;
    FakeFiles files;
    TDecoderClient client(FakePath(), 10s, 2);
    client.SetMemoryBudget(kAsked + kAsked / 2);
    const QStringList large{files.Make(QStringLiteral("askmemory-40-hold-a.png")),
                            files.Make(QStringLiteral("askmemory-40-hold-b.png"))};
    const QStringList small{files.Make(QStringLiteral("c.png")),
                            files.Make(QStringLiteral("d.png"))};
    for (const QString& path : large + small)
        ASSERT_TRUE(client.DecodeAhead(path));
    const auto answered = [&](const QString& path) {
        return client.AheadState(path) == TDecoderClient::TAheadState::Answered;
    };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(answered(small[0]) && answered(small[1])) && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(answered(large[0]) || answered(large[1]))
        << "the small pictures waited for a large one's decode";
    // Left ahead until both are answered: waited for, the one whose helper asked second would
    // wait only a moment for the other's memory and then be granted beside it.
    while (!(answered(large[0]) && answered(large[1])) && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (const QString& path : large + small) {
        const TPlatformDecode got = client.DecodePlatform(path);
        ASSERT_TRUE(got.ok) << qPrintable(path) << ": " << qPrintable(got.error);
        EXPECT_EQ(got.image.size(), QSize(2, 2));
    }
    EXPECT_EQ(client.PeakWorkingMemory(), kAsked) << "never both at once";
    EXPECT_EQ(client.WorkingMemoryAsks(), 3) << "the one handed back asks again";
}

// The real helper asks before decoding a large progressive JPEG, for its coefficients and
// its pixels, and decodes it as it would without a budget; a small one asks nothing.
TEST_F(DecoderTest, ProgressiveJpegsAskForTheirWorkingMemoryInTurn)
{
    const QImage picture = PatternImage(3000, 2000);
    QStringList large;
    for (const char* name : {"a.jpg", "b.jpg"}) {
        const QString path = FDir.filePath(QString::fromLatin1(name));
        QImageWriter writer(path, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(picture)) << qPrintable(writer.errorString());
        large << path;
    }
    const QString small = FDir.filePath(QStringLiteral("small.jpg"));
    {
        QImageWriter writer(small, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(PatternImage(640, 480)));
    }
    TDecoderClient client(HelperPath(), 20s, 2);
    client.SetMemoryBudget(1 << 20);
    EXPECT_TRUE(client.DecodePlatform(small).ok);
    EXPECT_EQ(client.WorkingMemoryAsks(), 0);

    for (const QString& path : large)
        ASSERT_TRUE(client.DecodeAhead(path));
    const QImage expected = QImage(large.front()).convertToFormat(QImage::Format_RGB32);
    for (const QString& path : large) {
        const TPlatformDecode got = client.DecodePlatform(path);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        EXPECT_EQ(got.image.convertToFormat(QImage::Format_RGB32), expected);
    }
    EXPECT_EQ(client.WorkingMemoryAsks(), 2);
    // One decode's: the coefficients of its 4:2:0 components (376 x 250 and twice 188 x 125
    // blocks of 128 bytes) and its pixels.
    EXPECT_EQ(client.PeakWorkingMemory(), 18'048'000u + 24'000'000u);
    const TFreeImageDecode viaFreeImage = client.DecodeFreeImage(large.front(), 0);
    EXPECT_EQ(viaFreeImage.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(client.WorkingMemoryAsks(), 3);
}

long long ResidentKiB()
{
    return StatusKiB("VmRSS");
}

// A 2 x 2 answer carried by a sparse 2 GiB file is refused before anything is mapped.
TEST(DecoderAnswers, AnOversizedMemoryFileCostsNoMemory)
{
    FakeFiles files;
    TDecoderClient client(FakePath(), 5s, 1);
    const QString path = files.Make(QStringLiteral("bigmap.png"));
    const long long before = ResidentKiB();
    EXPECT_FALSE(client.DecodePlatform(path).ok);
    EXPECT_LT(ResidentKiB() - before, 64 * 1024);
}

// A small answer's pixels come behind its record, and make the same picture.
TEST(DecoderAnswers, PixelsBehindTheRecordMakeThePicture)
{
    FakeFiles files;
    TDecoderClient client(FakePath(), 5s, 1);
    const TPlatformDecode decoded = client.DecodePlatform(files.Make(QStringLiteral("inline.png")));
    ASSERT_TRUE(decoded.ok) << qPrintable(decoded.error);
    EXPECT_EQ(decoded.image.size(), QSize(2, 2));
    EXPECT_EQ(decoded.image.pixel(1, 1), qRgb(0x80, 0x80, 0x80));
}

// An answer nobody asked for, right behind a real one, is never taken for the next request's.
TEST(DecoderAnswers, AnUnsolicitedAnswerShiftsNothing)
{
    FakeFiles files;
    TDecoderClient client(FakePath(), 5s, 1);
    const TPlatformDecode first = client.DecodePlatform(files.Make(QStringLiteral("extra.png")));
    EXPECT_TRUE(first.ok);
    const long long pid = client.HelperPid();
    for (int i = 0; i < 3; ++i) {
        const TPlatformDecode next =
            client.DecodePlatform(files.Make(QStringLiteral("fine%1.png").arg(i)));
        EXPECT_TRUE(next.ok) << qPrintable(next.error);
    }
    EXPECT_NE(client.HelperPid(), pid) << "the helper that spoke out of turn was replaced";
}

TEST(DecoderStart, AHelperThatCannotStartIsReported)
{
    for (const QString& path : {QStringLiteral("/nonexistent/kestrava-decoder"),
                                QCoreApplication::applicationDirPath() + "/fake_decoder_dies"}) {
        TDecoderClient client(path, 2s);
        QString error;
        EXPECT_FALSE(client.Start(&error)) << qPrintable(path);
        EXPECT_TRUE(error.contains(path)) << qPrintable(error);
        EXPECT_EQ(client.HelperPid(), 0);
        FakeFiles files;
        const QString fine = files.Make(QStringLiteral("fine.png"));
        const TPlatformDecode decoded = client.DecodePlatform(fine);
        EXPECT_FALSE(decoded.ok);
        EXPECT_TRUE(decoded.error.contains(path)) << "the message says what failed";
        EXPECT_EQ(client.DecodeFreeImage(fine, 0).status, TFreeImageLoad::ReadFailed);
    }
}

} // namespace
