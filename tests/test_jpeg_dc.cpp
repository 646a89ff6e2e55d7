#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "helper/JpegDcThumbnail.h"
#include "helper/JpegScans.h"
#include "helper/WorkingMemory.h"
#include "platform/Image.h"
#include "support/FixturePictures.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <vector>

using namespace std::chrono_literals;
using DecoderProtocol::TThumbnailDrawing;

namespace {

constexpr int kEdge = 60;

// How far libjpeg's 1/8 decode of 4:2:0 chroma, which reads each block's lowest AC too, may
// stray from the guess made from the DC around it, in levels of any channel, at most and at
// the median pixel, for a picture of a photo's gentle slopes.
constexpr int kChromaLargest = 10;
constexpr int kChromaMedian = 2;

struct TDifference
{
    int largest = 0;
    int median = 0;
};

// Per pixel the largest difference of any channel, over two pictures of one size.
TDifference Difference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    std::vector<int> all;
    all.reserve(std::size_t(x.width()) * std::size_t(x.height()));
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            all.push_back(std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))}));
        }
    if (all.empty())
        return {};
    std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(all.size() / 2), all.end());
    const int median = all[all.size() / 2];
    return {*std::max_element(all.begin(), all.end()), median};
}

// libjpeg's own decode of the stream at 1/8, as djpeg makes it with the settings Qt's reader
// uses (the slow exact inverse DCT, smooth upsampling). Qt's reader gives it unscaled only for
// sides divisible by eight, so djpeg stands in; a null image when djpeg fails.
QImage DjpegEighth(const QString& dir, const QByteArray& bytes)
{
    const QString in = Fixture::WriteBytes(dir + "/djpeg-in.jpg", bytes);
    QProcess djpeg;
    djpeg.start(QStringLiteral("djpeg"), {QStringLiteral("-scale"), QStringLiteral("1/8"),
                                          QStringLiteral("-dct"), QStringLiteral("int"), in});
    if (in.isEmpty() || !djpeg.waitForFinished(30000) || djpeg.exitCode() != 0)
        return {};
    return QImage::fromData(djpeg.readAllStandardOutput());
}

// Gentle slopes and a soft ring, as most of a photo is: where its chroma's lowest AC is
// small, the guess from the DC around a block is close.
QImage Smooth(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x - width / 2.0, y - height / 2.0) / width;
            const int ring = int(60 * std::cos(r * 12));
            line[x] = qRgb(std::clamp(x * 200 / width + 30 + ring / 2, 0, 255),
                           std::clamp(y * 200 / height + 20 - ring / 3, 0, 255),
                           std::clamp(180 - x * 120 / width + ring, 0, 255));
        }
    }
    return image;
}

// Successive approximation of the DC, two bits held back and sent in two refinements, the
// last after the AC.
constexpr const char* kDcRefined = "0,1,2: 0 0 0 2;\n"
                                   "0: 1 63 0 0;\n"
                                   "1: 1 63 0 0;\n"
                                   "0,1,2: 0 0 2 1;\n"
                                   "2: 1 63 0 0;\n"
                                   "0,1,2: 0 0 1 0;\n";
// Every component's DC in a scan of its own, the first refined later.
constexpr const char* kDcApart = "0: 0 0 0 1;\n"
                                 "2: 0 0 0 0;\n"
                                 "1: 0 0 0 0;\n"
                                 "1: 1 63 0 0;\n"
                                 "2: 1 63 0 0;\n"
                                 "0: 1 63 0 0;\n"
                                 "0: 0 0 1 0;\n";
constexpr const char* kGreyRefined = "0: 0 0 0 1;\n"
                                     "0: 1 63 0 0;\n"
                                     "0: 0 0 1 0;\n";
// The DC's lowest bit never sent.
constexpr const char* kDcUnfinished = "0,1,2: 0 0 0 1;\n"
                                      "0: 1 63 0 0;\n"
                                      "1: 1 63 0 0;\n"
                                      "2: 1 63 0 0;\n";

struct TStream
{
    const char* name;
    QSize size;
    QStringList options; // cjpeg's; none for Qt's own progressive writer
    const char* scans = nullptr;
    bool chromaAtTwo = false; // 4:2:0, whose chroma libjpeg reads at two pixels per block
    bool profiled = false;
};

QStringList Progressive(QStringList more)
{
    return QStringList{QStringLiteral("-quality"), QStringLiteral("90"),
                       QStringLiteral("-progressive")} +
           more;
}

const std::vector<TStream>& Streams()
{
    static const std::vector<TStream> streams = {
        {"qt-420", {640, 480}, {}, nullptr, true},
        {"444", {640, 480}, Progressive({"-sample", "1x1"})},
        {"422", {640, 480}, Progressive({"-sample", "2x1"})},
        {"420", {640, 480}, Progressive({"-sample", "2x2"}), nullptr, true},
        {"411", {640, 480}, Progressive({"-sample", "4x1"})},
        {"440", {640, 480}, Progressive({"-sample", "1x2"})},
        {"grey", {640, 480}, Progressive({"-grayscale"})},
        {"grey-refined", {513, 389}, {"-grayscale"}, kGreyRefined},
        {"restarts", {640, 480}, Progressive({"-restart", "3B"}), nullptr, true},
        {"restart-rows-444", {643, 485}, Progressive({"-restart", "1", "-sample", "1x1"})},
        {"dc-refined", {640, 480}, {"-sample", "1x1"}, kDcRefined},
        {"dc-refined-restarts", {647, 493}, {"-restart", "2B"}, kDcRefined, true},
        {"dc-apart-422", {600, 400}, {"-sample", "2x1"}, kDcApart},
        {"odd", {1001, 757}, Progressive({}), nullptr, true},
        {"odd-411", {997, 13}, Progressive({"-sample", "4x1"})},
        {"tiny", {9, 7}, Progressive({"-sample", "1x1"})},
        {"profiled", {640, 480}, {}, nullptr, true, true},
    };
    return streams;
}

// Noise in every pixel for the samplings libjpeg reduces to the DC alone, where any fault
// shows; a photo's slopes for 4:2:0, whose chroma the DC gives only approximately.
QByteArray StreamBytes(const QString& dir, const TStream& s)
{
    QImage picture = s.chromaAtTwo ? Smooth(s.size.width(), s.size.height())
                                   : Fixture::Textured(s.size.width(), s.size.height());
    if (s.profiled)
        picture.setColorSpace(QColorSpace::AdobeRgb);
    return s.options.isEmpty() && !s.scans ? Fixture::ProgressiveJpegBytes(picture)
                                           : Fixture::Cjpeg(dir, picture, s.options, s.scans);
}

class JpegDc : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    QString Path(const QString& name) const { return FDir.filePath(name); }

    QTemporaryDir FDir;
};

} // namespace

// The DC scans alone give libjpeg's 1/8 picture: to the level for every sampling whose
// blocks it reduces to one pixel, within a few levels where it reads the chroma of 4:2:0 at
// two pixels per block; the same size and colour space, for every scan script, restart
// interval and size.
TEST_F(JpegDc, TheDcScansGiveLibjpegsOneEighthPicture)
{
    for (const TStream& s : Streams()) {
        SCOPED_TRACE(s.name);
        const QByteArray bytes = StreamBytes(Path(QString()), s);
        ASSERT_FALSE(bytes.isEmpty());
        const QImage want = DjpegEighth(Path(QString()), bytes);
        ASSERT_FALSE(want.isNull());
        const std::optional<QImage> got = DcThumbnail(bytes);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), want.size());
        EXPECT_EQ(got->isGrayscale(), want.isGrayscale());
        // The profile as Qt's reader tags the picture with it.
        QBuffer device;
        device.setData(bytes);
        device.open(QIODevice::ReadOnly);
        EXPECT_EQ(got->colorSpace(), QImageReader(&device, "jpeg").read().colorSpace());
        if (got->size() != want.size())
            continue;
        const TDifference d = Difference(*got, want);
        if (s.chromaAtTwo) {
            EXPECT_LE(d.largest, kChromaLargest);
            EXPECT_LE(d.median, kChromaMedian);
        } else {
            EXPECT_EQ(d.largest, 0);
        }
        std::cout << "[ levels   ] " << s.name << ": largest " << d.largest << ", median "
                  << d.median << "\n";
    }
}

namespace {

TPlatformDecode Thumbnail(TDecoderClient& client, const QString& path, double ratio = 1.0)
{
    TImage target;
    const TThumbnailDrawing drawing{kEdge, target.ClientWidth(), target.ClientHeight(), ratio};
    const int box = int(std::ceil(kEdge * ratio));
    return client.DecodePlatform(path, QSize(box, box), drawing);
}

// The same stream with a stray byte after its start, which libjpeg skips with a warning but
// which keeps the helper from reading its scans itself: the thumbnail as Qt's reader makes it.
QByteArray Stray(QByteArray bytes)
{
    return bytes.insert(2, '\0');
}

} // namespace

// Through the helper, the thumbnail of every such stream, turned, profiled or for a screen of
// two device pixels per pixel, is the one Qt's reader makes, as closely; the rectangle comes
// from the picture's own size.
TEST_F(JpegDc, AProgressiveJpegsThumbnailComesFromItsDcScans)
{
    const struct
    {
        const TStream& stream;
        quint16 orientation;
        double ratio;
    } cases[] = {
        {Streams()[0], 1, 1.0},  {Streams()[0], 6, 1.0},  {Streams()[1], 5, 1.0},
        {Streams()[2], 8, 2.0},  {Streams()[3], 3, 1.0},  {Streams()[4], 1, 1.0},
        {Streams()[5], 7, 1.0},  {Streams()[6], 1, 2.0},  {Streams()[9], 1, 1.0},
        {Streams()[10], 2, 1.0}, {Streams()[12], 4, 1.0}, {Streams()[13], 6, 2.0},
        {Streams()[16], 1, 1.0},
    };
    TDecoderClient& client = TDecoderClient::Shared();
    for (const auto& c : cases) {
        const QString name = QStringLiteral("%1-%2").arg(c.stream.name).arg(c.orientation);
        SCOPED_TRACE(name.toStdString());
        QByteArray bytes = StreamBytes(Path(QString()), c.stream);
        ASSERT_FALSE(bytes.isEmpty());
        if (c.orientation != 1)
            bytes = Fixture::WithExifOrientation(bytes, c.orientation);
        const TPlatformDecode got =
            Thumbnail(client, Fixture::WriteBytes(Path(name + ".jpg"), bytes), c.ratio);
        const TPlatformDecode want =
            Thumbnail(client, Fixture::WriteBytes(Path(name + "-qt.jpg"), Stray(bytes)), c.ratio);
        ASSERT_TRUE(got.ok) << qPrintable(got.error);
        ASSERT_TRUE(want.ok) << qPrintable(want.error);
        EXPECT_EQ(got.size, want.size);
        ASSERT_EQ(got.image.size(), want.image.size());
        const TDifference d = Difference(got.image, want.image);
        EXPECT_LE(d.largest, c.stream.chromaAtTwo ? kChromaLargest : 0);
        EXPECT_LE(d.median, c.stream.chromaAtTwo ? kChromaMedian : 0);
    }
}

// A thumbnail from the DC scans asks for no working memory; the pane's decode of the same
// file does, and so does the thumbnail of a progressive file the DC scans cannot serve.
TEST_F(JpegDc, OnlyDecodesThatHoldEveryCoefficientAskForWorkingMemory)
{
    const QImage picture = Fixture::Textured(3000, 2000);
    const QString ycc = Fixture::WriteBytes(Path(QStringLiteral("ycc.jpg")),
                                            Fixture::ProgressiveJpegBytes(picture));
    const QString rgb =
        Fixture::WriteBytes(Path(QStringLiteral("rgb.jpg")),
                            Fixture::Cjpeg(Path(QString()), picture, Progressive({"-rgb"})));
    TDecoderClient client(TDecoderClient::DefaultHelperPath(), 20s, 1);
    client.SetMemoryBudget(1 << 20);

    const TPlatformDecode thumbnail = Thumbnail(client, ycc);
    ASSERT_TRUE(thumbnail.ok) << qPrintable(thumbnail.error);
    EXPECT_EQ(thumbnail.size, QSize(3000, 2000));
    EXPECT_EQ(client.WorkingMemoryAsks(), 0);

    EXPECT_TRUE(client.DecodePlatform(ycc).ok);
    EXPECT_EQ(client.WorkingMemoryAsks(), 1);

    const TPlatformDecode other = Thumbnail(client, rgb);
    ASSERT_TRUE(other.ok) << qPrintable(other.error);
    EXPECT_EQ(client.WorkingMemoryAsks(), 2);
    EXPECT_LE(Difference(other.image, thumbnail.image).largest, kChromaLargest);
}

// Whatever the DC scans cannot give faithfully is left to Qt's reader: other codings and
// colour spaces, a DC never finished, broken restarts. Every stream cut short and every byte
// of a sound one's head changed is read safely (the sanitizer build checks it), and a stream
// cut before its last DC refinement gives nothing.
TEST_F(JpegDc, StreamsTheDcScansCannotServeAreLeftToTheReader)
{
    const QString dir = Path(QString());
    const QImage picture = Fixture::Textured(320, 240);
    QByteArray restarts = Fixture::Cjpeg(dir, picture, Progressive({"-restart", "1B"}));
    ASSERT_TRUE(DcThumbnail(restarts).has_value());
    QByteArray misnumbered = restarts;
    misnumbered.replace(misnumbered.indexOf("\xFF\xD1"), 2, QByteArray("\xFF\xD2", 2));
    const struct
    {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"baseline", Fixture::JpegBytes(picture)},
        {"arithmetic", Fixture::Cjpeg(dir, picture, Progressive({"-arithmetic"}))},
        {"rgb", Fixture::Cjpeg(dir, picture, Progressive({"-rgb"}))},
        {"dc-unfinished", Fixture::Cjpeg(dir, picture, {}, kDcUnfinished)},
        {"restart-misnumbered", misnumbered},
        {"stray-byte", Stray(Fixture::ProgressiveJpegBytes(picture))},
        {"empty", {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DcThumbnail(c.bytes).has_value());
        EXPECT_EQ(CodesProgressively(c.bytes), QByteArrayView(c.name) == "rgb" ||
                                                   QByteArrayView(c.name) == "dc-unfinished" ||
                                                   QByteArrayView(c.name) == "restart-misnumbered");
        // Through the helper they come out as Qt's reader makes them, if at all.
        if (c.bytes.isEmpty())
            continue;
        const QString name = QString::fromLatin1(c.name);
        const TPlatformDecode got =
            Thumbnail(TDecoderClient::Shared(), Fixture::WriteBytes(Path(name + ".jpg"), c.bytes));
        const TPlatformDecode want = Thumbnail(
            TDecoderClient::Shared(), Fixture::WriteBytes(Path(name + "-qt.jpg"), Stray(c.bytes)));
        EXPECT_EQ(got.ok, want.ok);
        if (got.ok && want.ok) {
            EXPECT_TRUE(got.image.convertToFormat(QImage::Format_RGB32) ==
                        want.image.convertToFormat(QImage::Format_RGB32));
        }
    }

    const QByteArray sound = Fixture::Cjpeg(dir, Fixture::Textured(61, 45), {}, kDcRefined);
    ASSERT_TRUE(DcThumbnail(sound).has_value());
    // Where the last DC refinement's data ends.
    const qsizetype last = sound.lastIndexOf(QByteArray("\xFF\xDA\x00\x0C\x03", 5));
    ASSERT_GT(last, 0);
    const qsizetype after = EntropyEnd(reinterpret_cast<const unsigned char*>(sound.constData()),
                                       sound.size(), last + 14);
    ASSERT_GT(after, last);
    for (qsizetype n = 0; n < sound.size(); ++n) {
        // Each stream an allocation of its own exact size, which hides no read past its end.
        const std::vector<char> cut(sound.begin(), sound.begin() + n);
        const std::optional<QImage> image = DcThumbnail(QByteArrayView(cut.data(), n));
        if (n <= after) {
            ASSERT_FALSE(image.has_value()) << "cut at " << n;
        } else if (image) {
            EXPECT_EQ(image->size(), QSize(8, 6));
        }
    }
    for (qsizetype at = 0; at < std::min<qsizetype>(sound.size(), 1500); ++at)
        for (const char value : {'\x00', '\x01', '\x0F', '\x7F', '\xFF'}) {
            std::vector<char> bytes(sound.begin(), sound.end());
            bytes[std::size_t(at)] = value;
            const std::optional<QImage> image =
                DcThumbnail(QByteArrayView(bytes.data(), sound.size()));
            if (image) {
                EXPECT_LE(image->width(), 8192);
            }
        }
}

namespace {

// A grey progressive stream of DC scans alone, made here: blocks whose DC are the values
// given, row by row, at 8 or 12 bits, with a quantiser of 2 and every DC category coded in
// five bits.
QByteArray DcOnlyGrey(int precision, int width, int height, const std::vector<int>& dc)
{
    QByteArray out("\xFF\xD8", 2);
    const auto segment = [&](char marker, const QByteArray& body) {
        const int length = int(body.size()) + 2;
        out += '\xFF';
        out += marker;
        out += char(length >> 8);
        out += char(length & 0xFF);
        out += body;
    };
    segment('\xDB', QByteArray(1, '\0') + QByteArray(1, '\x02') + QByteArray(63, '\x01'));
    QByteArray frame;
    frame += char(precision);
    frame += char(height >> 8);
    frame += char(height & 0xFF);
    frame += char(width >> 8);
    frame += char(width & 0xFF);
    frame += QByteArray("\x01\x01\x11\x00", 4);
    segment('\xC2', frame);
    QByteArray table(1, '\0');
    for (int length = 1; length <= 16; ++length)
        table += char(length == 5 ? 16 : 0);
    for (int category = 0; category < 16; ++category)
        table += char(category);
    segment('\xC4', table);
    segment('\xDA', QByteArray("\x01\x01\x00\x00\x00\x00", 6));
    std::uint64_t bits = 0;
    int count = 0;
    const auto put = [&](std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            bits = (bits << 1) | ((value >> i) & 1);
            if (++count == 8) {
                out += char(bits & 0xFF);
                if ((bits & 0xFF) == 0xFF)
                    out += '\0';
                bits = 0;
                count = 0;
            }
        }
    };
    int last = 0;
    for (const int value : dc) {
        const int diff = value - last;
        last = value;
        const int magnitude = std::abs(diff);
        int category = 0;
        while ((1 << category) <= magnitude)
            ++category;
        put(std::uint32_t(category), 5);
        if (category > 0)
            put(std::uint32_t(diff < 0 ? diff + (1 << category) - 1 : diff), category);
    }
    while (count != 0)
        put(1, 1);
    return out + QByteArray("\xFF\xD9", 2);
}

} // namespace

// A block's pixel is its DC dequantised, an eighth of it, shifted to the middle of the range
// and kept within it; a 12-bit picture is handed over at 8 bits. (libjpeg smooths the DC of a
// stream that sends no AC at all, which no encoder writes: it is not the reference here.)
TEST_F(JpegDc, ABlocksPixelIsItsDcAtEightAndTwelveBits)
{
    const int width = 40, height = 17; // 5 x 3 blocks, the last row cut
    std::vector<int> dc8, dc12;
    for (int i = 0; i < 15; ++i) {
        dc8.push_back(i * 150 - 1000);  // some beyond the range on either side
        dc12.push_back(i * 600 - 4000); // quantised by 2: from -8000 to 8800
    }
    const QByteArray eight = DcOnlyGrey(8, width, height, dc8);
    const std::optional<QImage> got8 = DcThumbnail(eight);
    ASSERT_TRUE(got8.has_value());
    ASSERT_EQ(got8->size(), QSize(5, 3));

    const std::optional<QImage> got12 = DcThumbnail(DcOnlyGrey(12, width, height, dc12));
    ASSERT_TRUE(got12.has_value());
    ASSERT_EQ(got12->format(), QImage::Format_Grayscale8);
    for (int i = 0; i < 15; ++i) {
        const int level = std::clamp(((dc12[std::size_t(i)] * 2 + 4) >> 3) + 2048, 0, 4095);
        EXPECT_EQ(qGray(got12->pixel(i % 5, i / 5)), std::min((level + 8) >> 4, 255)) << i;
        const int level8 = std::clamp(((dc8[std::size_t(i)] * 2 + 4) >> 3) + 128, 0, 255);
        EXPECT_EQ(qGray(got8->pixel(i % 5, i / 5)), level8) << i;
    }
}

// Before a progressive JPEG decodes, its working memory is judged from its frame header, read
// from the bytes the helper has in hand: on a share every read of its own is a round trip.
TEST(WorkingMemory, IsJudgedFromTheHeadInHandAndReadsOnlyWhatLiesBeyondIt)
{
    QByteArray jpeg;
    {
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(Fixture::PatternImage(640, 480)));
    }
    const qsizetype frame = jpeg.indexOf(QByteArray("\xff\xc2", 2));
    ASSERT_GT(frame, 0);
    QTemporaryDir dir;
    const QString path = Fixture::WriteBytes(dir.filePath(QStringLiteral("p.jpg")), jpeg);
    ASSERT_FALSE(path.isEmpty());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto head = [&](qsizetype n) {
        return std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(jpeg.constData()), std::size_t(n));
    };
    const std::uint64_t fromFile = JpegWorkingBytes(fd, 0, 0);
    EXPECT_GT(fromFile, 640u * 480u * 4u);
    // No descriptor: whatever the answer needs must come from the head.
    EXPECT_EQ(JpegWorkingBytes(-1, 0, 0, head(jpeg.size())), fromFile) << "the whole file";
    EXPECT_EQ(JpegWorkingBytes(-1, 0, 0, head(frame + 32)), fromFile) << "through its frame";
    EXPECT_EQ(JpegWorkingBytes(fd, 0, 0, head(frame)), fromFile) << "the frame from the file";
    EXPECT_EQ(JpegWorkingBytes(-1, 0, 0, head(frame)), 0u) << "which was not in hand";
    ::close(fd);
}
