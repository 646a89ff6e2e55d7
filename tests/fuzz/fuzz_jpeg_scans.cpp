// The progressive JPEG rewrite: besides not crashing, a stream it rewrites must keep its frame
// and decode at 1/8 to the very pixels of the original, wherever both decode cleanly.

#include "FuzzSupport.h"
#include "helper/JpegScans.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// Larger pictures cost the decoder far more than the rewrite, and the rewrite treats every
// size alike.
constexpr qint64 kMaxComparedPixels = 1 << 20;

bool warned = false;

struct TDecode
{
    QSize stored;
    QImage image;
    bool clean = false;
};

TDecode DecodeAtOneEighth(const QByteArray& bytes)
{
    TDecode result;
    QBuffer device;
    device.setData(bytes);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "jpeg");
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    result.stored = reader.size();
    if (!result.stored.isValid() ||
        qint64(result.stored.width()) * result.stored.height() > kMaxComparedPixels)
        return result;
    // As a thumbnail asks: a scaled size that Qt's reader has libjpeg decode at 1/8.
    const QSize scaled(std::max(1, result.stored.width() / 8),
                       std::max(1, result.stored.height() / 8));
    if (!DecodesAtOneEighth(result.stored, scaled))
        return result;
    reader.setScaledSize(scaled);
    warned = false;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) { warned = true; });
    result.clean = reader.read(&result.image) && !warned;
    qInstallMessageHandler(previous);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray original =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QByteArray> lean = WithoutUnseenScans(original);
    if (!lean)
        return 0;
    Require(lean->startsWith("\xFF\xD8") && lean->endsWith("\xFF\xD9"),
            "a rewritten stream runs from a start of image to an end of image");
    const TDecode want = DecodeAtOneEighth(original);
    const TDecode got = DecodeAtOneEighth(*lean);
    Require(got.stored == want.stored, "a rewritten stream keeps the picture's size");
    if (want.clean && got.clean && !want.image.isNull()) {
        Require(got.image.size() == want.image.size(), "both decode at the same size");
        Require(got.image == want.image, "both decode to the same pixels");
    }
    return 0;
}
