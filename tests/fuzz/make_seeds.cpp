// Writes the fuzz targets' seed corpora from the tests' own fixture pictures: small pictures of
// every kind each reader meets, and the records a helper sends, laid out as each target takes
// its input. make-seeds.sh runs it and adds the streams that cjpeg writes.
//   fuzz_make_seeds FOLDER

#include "AnswerMessages.h"
#include "protocol/DecoderProtocol.h"
#include "support/FixturePictures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace DecoderProtocol;

namespace {

QString root;

void Write(const char* target, const char* name, const QByteArray& bytes)
{
    const QString folder = root + '/' + QString::fromLatin1(target);
    QDir().mkpath(folder);
    QFile file(folder + '/' + QString::fromLatin1(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s/%s\n", target, name);
        std::exit(1);
    }
}

QByteArray Progressive(const QImage& image)
{
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setQuality(80);
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return bytes;
}

QByteArray Png(QImage image, const QList<std::pair<const char*, QString>>& texts)
{
    for (const auto& [key, value] : texts)
        image.setText(QString::fromLatin1(key), value);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG");
    return bytes;
}

// A record as AnswerRecordFrom reads it back: the fixed fields, the source and the working
// bytes, then each text behind its length.
QByteArray Record(const TAnswer& answer)
{
    QByteArray bytes(reinterpret_cast<const char*>(&answer), offsetof(TAnswer, error));
    bytes.append(reinterpret_cast<const char*>(&answer.source), sizeof answer.source);
    bytes.append(reinterpret_cast<const char*>(&answer.workingBytes), sizeof answer.workingBytes);
    const auto text = [&](const char* value, std::size_t room, bool word) {
        const std::size_t n = strnlen(value, room);
        if (word)
            bytes.append(char(n >> 8));
        bytes.append(char(n & 0xFF));
        bytes.append(value, qsizetype(n));
    };
    text(answer.error, kMaxError, false);
    text(answer.thumbMTime, kMaxThumbMTime, false);
    text(answer.thumbUri, kMaxThumbUri, true);
    return bytes;
}

// The pixels of an answer as they ride behind it or in its memory file.
QByteArray Pixels(const QImage& image, const QList<QRgb>& colours = {})
{
    QByteArray bytes(qsizetype(kPixelOffset), '\0');
    std::memcpy(bytes.data(), colours.constData(), std::size_t(colours.size()) * sizeof(QRgb));
    for (int y = 0; y < image.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.bytesPerLine());
    return bytes;
}

TAnswer ImageAnswer(TKind kind, const QImage& image)
{
    TAnswer answer;
    answer.kind = kind;
    answer.status = TStatus::Image;
    answer.id = 7;
    answer.width = image.width();
    answer.height = image.height();
    answer.fullWidth = image.width();
    answer.fullHeight = image.height();
    answer.bytesPerLine = int(image.bytesPerLine());
    answer.format = int(image.format());
    answer.bitsPerPixel = image.depth();
    return answer;
}

// The answer target's input: its four choices (the job's kind and box, what rides on the
// message, the memory file's size, the cut), then the record, then the pixels.
QByteArray AnswerInput(std::uint8_t how, std::uint8_t carry, const TAnswer& answer,
                       const QByteArray& pixels = {})
{
    QByteArray bytes;
    bytes.append(char(how)).append(char(carry)).append('\0').append('\0');
    return bytes + Record(answer) + pixels;
}

void AnswerSeeds()
{
    const QImage argb = Fixture::PatternImage(6, 4, QImage::Format_ARGB32_Premultiplied);
    TAnswer inlined = ImageAnswer(TKind::Platform, argb);
    const QByteArray argbPixels = Pixels(argb);
    inlined.inlineBytes = std::uint32_t(argbPixels.size());
    Write("answer", "platform-inline", AnswerInput(0, 1, inlined, argbPixels));
    // In a memory file the program made and the helper sealed.
    Write("answer", "platform-memory-file",
          AnswerInput(2, 2 | 0x10, ImageAnswer(TKind::Platform, argb), argbPixels));
    // An entry of the desktop's cache, with its texts.
    TAnswer cached = ImageAnswer(TKind::Platform, argb);
    cached.source = TThumbSource::Cache;
    cached.inlineBytes = std::uint32_t(argbPixels.size());
    std::strcpy(cached.thumbUri, "file:///home/user/Pictures/a%20b.jpg");
    std::strcpy(cached.thumbMTime, "1700000000");
    Write("answer", "cache-entry", AnswerInput(0x24, 1, cached, argbPixels));

    const QImage indexed = Fixture::PatternImage(5, 3, QImage::Format_Indexed8);
    TAnswer palette = ImageAnswer(TKind::Platform, indexed);
    palette.colorCount = std::uint32_t(indexed.colorCount());
    const QByteArray palettePixels = Pixels(indexed, indexed.colorTable());
    palette.inlineBytes = std::uint32_t(palettePixels.size());
    Write("answer", "platform-indexed", AnswerInput(0, 1, palette, palettePixels));

    // FreeImage's bitmaps: bottom-up rows, masks, a palette and a transparency table.
    const QImage rgb = Fixture::PatternImage(5, 3, QImage::Format_RGB888);
    TAnswer bitmap = ImageAnswer(TKind::FreeImage, rgb);
    bitmap.bitsPerPixel = 24;
    bitmap.redMask = 0xFF0000;
    bitmap.greenMask = 0x00FF00;
    bitmap.blueMask = 0x0000FF;
    const QByteArray rgbPixels = Pixels(rgb);
    bitmap.inlineBytes = std::uint32_t(rgbPixels.size());
    Write("answer", "freeimage-24", AnswerInput(1, 1, bitmap, rgbPixels));
    TAnswer eight = ImageAnswer(TKind::FreeImage, indexed);
    eight.bitsPerPixel = 8;
    eight.colorCount = 256;
    eight.transparencyCount = 16;
    eight.transparent = 1;
    eight.dotsPerMeterX = eight.dotsPerMeterY = 2835;
    Write("answer", "freeimage-8-memory-file", AnswerInput(1, 2 | 0x10, eight, palettePixels));

    // The records without pixels.
    TAnswer error;
    error.kind = TKind::Platform;
    error.status = TStatus::Error;
    error.id = 7;
    error.fullWidth = 4000;
    error.fullHeight = 3000;
    SetError(error, "Unable to read image data");
    Write("answer", "error", AnswerInput(0x30, 0, error));
    TAnswer failed = error;
    failed.kind = TKind::FreeImage;
    failed.status = TStatus::ReadFailed;
    Write("answer", "read-failed", AnswerInput(1, 0, failed));
    TAnswer memory = ImageAnswer(TKind::Platform, argb);
    memory.status = TStatus::Memory;
    Write("answer", "memory-ask", AnswerInput(0, 0, memory));
    TAnswer working = error;
    working.status = TStatus::WorkingMemory;
    working.workingBytes = 64 << 20;
    Write("answer", "working-memory-ask", AnswerInput(0, 0, working));
    TAnswer deferred = error;
    deferred.status = TStatus::Deferred;
    Write("answer", "deferred", AnswerInput(0, 0, deferred));
}

// One step of the pool target's script: what a helper sends once the program has sent it
// something. op's bits as the target reads them: 0x40 the pixels behind the record, 0x80 in
// the memory file the program sent; the id always the request's.
QByteArray Step(std::uint8_t op, const TAnswer& answer, const QByteArray& pixels = {})
{
    QByteArray bytes;
    bytes.append('\0').append(char(op)).append(Record(answer));
    if (op & 0xC0)
        bytes.append(char(pixels.size() >> 8)).append(char(pixels.size() & 0xFF)).append(pixels);
    return bytes;
}

// The pool target's choices ahead of its script: how many helpers and steps, the first,
// awaited request (the shape of its table: 0 a picture without box, 5 one for FreeImage),
// and the first helper's sound greeting.
QByteArray PoolStart(std::uint8_t how, std::uint8_t shape)
{
    return QByteArray(1, char(how)) + char(shape << 3) + '\0';
}

// Steps of the pool target's program and of its helpers' honest answers, as bytes.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int v : values)
        bytes.append(char(v));
    return bytes;
}

void PoolSeeds()
{
    const QImage argb = Fixture::PatternImage(4, 3, QImage::Format_ARGB32_Premultiplied);
    const QByteArray argbPixels = Pixels(argb);
    TAnswer image = ImageAnswer(TKind::Platform, argb);
    image.fullWidth = 4;
    image.fullHeight = 3;
    Write("pool", "inline", PoolStart(0, 0) + Step(0x40, image, argbPixels));
    TAnswer ask = image;
    ask.status = TStatus::Memory;
    Write("pool", "memory-file", PoolStart(0, 0) + Step(0, ask) + Step(0x80, image, argbPixels));
    TAnswer working = image;
    working.status = TStatus::WorkingMemory;
    working.workingBytes = 32 << 20;
    Write("pool", "working-memory",
          PoolStart(0, 0) + Step(0, working) + Step(0x40, image, argbPixels));
    TAnswer error;
    error.kind = TKind::Platform;
    error.status = TStatus::Error;
    SetError(error, "Unable to read image data");
    Write("pool", "error", PoolStart(0, 0) + Step(0, error));
    TAnswer failed = error;
    failed.kind = TKind::FreeImage;
    failed.status = TStatus::ReadFailed;
    Write("pool", "freeimage-failed", PoolStart(0, 5) + Step(0, failed));
    const QImage rgb = Fixture::PatternImage(4, 3, QImage::Format_RGB888);
    TAnswer bitmap = ImageAnswer(TKind::FreeImage, rgb);
    bitmap.bitsPerPixel = 24;
    bitmap.redMask = 0xFF0000;
    bitmap.greenMask = 0x00FF00;
    bitmap.blueMask = 0x0000FF;
    Write("pool", "freeimage-inline", PoolStart(0, 5) + Step(0x40, bitmap, Pixels(rgb)));

    // Honest helpers (op 13 an answer, 12 an ask of its memory file, 11 of working memory):
    // a thumbnail from the cache entry, from the entry and the header, and from the picture.
    Write("pool", "cache-entry", PoolStart(0, 1) + Bytes({0, 13, 0}));
    Write("pool", "cache-header", PoolStart(0, 1) + Bytes({0, 13, 2, 0, 13, 0}));
    Write("pool", "cache-stale", PoolStart(0, 1) + Bytes({0, 13, 4, 0, 13, 0}));
    Write("pool", "memory-honest", PoolStart(0, 4) + Bytes({0, 12, 0, 0, 13, 8}));
    // Three helpers, a small budget, answers that recycle helpers: a walk asked ahead (step
    // 2), time passing (7), its thumbnails polled (4) and taken (3), the rest dropped (6).
    Write("pool", "walk", Bytes({2 | 4 | 8 | (6 << 4),
                                 0,
                                 1,
                                 0,
                                 0,
                                 11,
                                 2,
                                 0,
                                 13,
                                 0,
                                 0,
                                 13,
                                 0,
                                 2,
                                 0,
                                 0,
                                 1 << 3 | 4,
                                 0,
                                 11,
                                 3,
                                 0,
                                 13,
                                 0,
                                 7 | 2 << 3,
                                 1 << 3 | 3,
                                 0,
                                 13,
                                 0,
                                 2 << 3 | 3,
                                 6}));
    // Asked back for memory (10: handed back), Stop in a wait (9), a helper gone silent (14).
    Write("pool", "deferred-stop",
          Bytes({1 | 8 | (4 << 4), 0, 0, 0, 0, 11, 1, 0, 10, 0, 9, 2, 0, 14, 7 | 3 << 3, 0, 0, 13,
                 0}));
    // Two helpers and a small budget, a walk's thumbnails asking for working memory (11)
    // while a grant is held in silence (14), and one handed back (10).
    Write("pool", "memory-contention", Bytes({1 | 8 | (3 << 4),
                                              0,
                                              0,
                                              0,
                                              0,
                                              13,
                                              0,
                                              2,
                                              7 | 2 << 3,
                                              0,
                                              0,
                                              11,
                                              255,
                                              0,
                                              14,
                                              0,
                                              11,
                                              255,
                                              0,
                                              10,
                                              7 | 3 << 3,
                                              0,
                                              13,
                                              0,
                                              0,
                                              13,
                                              0}));
    // A helper whose kernel does not bound its tasks, and one outside its sandbox.
    Write("pool", "unbounded-tasks", Bytes({0, 0, 1, 0, 13, 0}));
    Write("pool", "unsafe-greeting", Bytes({1 | (1 << 4), 0, 2, 7 | 3 << 3 | 0x20, 0, 0, 13, 0}));
}

void GreetingSeeds()
{
    TAnswer ready;
    SetError(ready, "namespaces, Landlock 7, seccomp, 20 tasks, memory");
    Write("greeting", "ready", QByteArray(1, '\0') + Record(ready));
    TAnswer partial;
    SetError(partial, "seccomp");
    Write("greeting", "ready-without-layers", QByteArray(1, '\0') + Record(partial));
    TAnswer unsafe;
    unsafe.status = TStatus::Unsafe;
    SetError(unsafe, "Landlock: the kernel does not offer it");
    Write("greeting", "unsafe", QByteArray(1, '\0') + Record(unsafe));
}

void PictureSeeds()
{
    const QImage small = Fixture::PatternImage(48, 32);
    const QByteArray progressive = Progressive(small);
    Write("jpeg_scans", "qt-progressive.jpg", progressive);
    Write("jpeg_scans", "qt-progressive-turned.jpg", Fixture::WithExifOrientation(progressive, 6));
    Write("jpeg_scans", "baseline.jpg", Fixture::JpegBytes(small, 60));

    // The head walk: a picture whose EXIF block carries a preview of its own aspect, turned
    // or not, and one whose block only turns it. The leading byte is the thumbnail's edge.
    const QByteArray picture = Fixture::JpegBytes(Fixture::PatternImage(120, 90), 50);
    const QByteArray preview = Fixture::JpegBytes(Fixture::PatternImage(40, 30), 50);
    const QByteArray edge(1, char(24));
    Write("jpeg_head", "preview", edge + Fixture::WithExifPreview(picture, 1, preview));
    Write("jpeg_head", "preview-turned", edge + Fixture::WithExifPreview(picture, 6, preview));
    Write("jpeg_head", "preview-past-block",
          edge + Fixture::WithExifPreview(picture, 1, preview, 0, 100000));
    Write("jpeg_head", "orientation-only", edge + Fixture::WithExifOrientation(picture, 8));
    Write("jpeg_head", "progressive", edge + Fixture::WithExifPreview(progressive, 1, preview));

    // The working memory: the box a scaled decode fits into, then the file.
    const QByteArray box("\x00\xA0\x00\x78", 4);
    Write("working_memory", "progressive", box + progressive);
    Write("working_memory", "progressive-unboxed", QByteArray(4, '\0') + progressive);
    Write("working_memory", "baseline", box + Fixture::JpegBytes(small, 60));
    Write("working_memory", "exif-first", box + Fixture::WithExifOrientation(progressive, 3));

    // The desktop's cache entries, with all their texts, some, or none.
    const QImage entry = Fixture::PatternImage(16, 12, true);
    Write("cache_entry", "entry.png",
          Png(entry, {{"Thumb::URI", QStringLiteral("file:///home/user/a.jpg")},
                      {"Thumb::MTime", QStringLiteral("1700000000")},
                      {"Thumb::Image::Width", QStringLiteral("4000")},
                      {"Thumb::Image::Height", QStringLiteral("3000")}}));
    Write("cache_entry", "no-size.png",
          Png(entry.convertToFormat(QImage::Format_RGB32),
              {{"Thumb::URI", QStringLiteral("file:///tmp/%C3%84rger.jpg")},
               {"Thumb::MTime", QStringLiteral("1")}}));
    Write("cache_entry", "bare.png", Png(Fixture::PatternImage(8, 8, QImage::Format_Indexed8), {}));

    Write("radiance_gamma", "gamma.hdr",
          "#?RADIANCE\nGAMMA=2.2\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n");
    Write("radiance_gamma", "linear.hdr",
          "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1\n\n-Y 2 +X 2\n");
    Write("radiance_gamma", "gamma-after-blank.hdr", "#?RGBE\n\nGAMMA=0.45455\n");
    Write("radiance_gamma", "gamma-spaced.hdr", "#?RADIANCE\r\nGAMMA=  1.8  \r\n\r\n");

    Write("cache_uri", "plain", "home/user/Pictures/IMG_0001.JPG");
    Write("cache_uri", "spaced", "home/user/My Pictures/a #1?.jpg");
    Write("cache_uri", "utf8", "home/user/Bilder/\xC3\x84rger \xE2\x82\xAC.jpg");
    Write("cache_uri", "not-utf8", "tmp/\xFF\xFE\x80.jpg");
    Write("cache_uri", "kept", "a/!$&'()*+,:=@-._~/b");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER\n");
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    AnswerSeeds();
    GreetingSeeds();
    PoolSeeds();
    PictureSeeds();
    return 0;
}
