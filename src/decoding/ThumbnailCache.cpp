#include "decoding/ThumbnailCache.h"

#include "PictureRules.h"
#include "system/FileNames.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace {

QByteArray CacheFolder()
{
    const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
    // A relative value is to be ignored, as for every XDG folder.
    if (!xdg.isEmpty() && xdg.startsWith('/'))
        return xdg + "/thumbnails/";
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        return {};
    return home + "/.cache/thumbnails/";
}

} // namespace

QByteArray ThumbnailCacheUri(const QString& path)
{
    const QString absolute =
        QDir::isRelativePath(path) ? QDir::current().absoluteFilePath(path) : path;
    // Alphanumerics and -._~ stay, and so does what a path may hold unescaped.
    return "file://" + BytesFromName(absolute).toPercentEncoding("!$&'()*+,/:=@");
}

bool ThumbnailCacheEntryCheaper(int edge, long long pictureBytes, bool scaledDecode)
{
    if (!scaledDecode)
        return true;
    // Measured with Qt's readers: a PNG entry costs about 22 ns a pixel, and a 4:3 entry
    // fills three quarters of its square; a JPEG decoded at 1/8 about 14 ns a byte (more for
    // a large picture that compresses well, whose blocks cost too: the entry is then still
    // read rather than risked).
    constexpr double kPngPixelNs = 22, kJpegByteNs = 14;
    return double(edge) * edge * 0.75 * kPngPixelNs <= double(pictureBytes) * kJpegByteNs;
}

TFileHandle OpenThumbnailCacheEntry(const QString& path, int deviceEdge, long long pictureBytes,
                                    bool scaledDecode)
{
    const QByteArray folder = CacheFolder();
    if (folder.isEmpty())
        return {};
    const QByteArray name =
        QCryptographicHash::hash(ThumbnailCacheUri(path), QCryptographicHash::Md5).toHex() + ".png";
    struct TSize
    {
        const char* folder;
        int edge;
    };
    static constexpr TSize kSizes[] = {
        {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
    for (const TSize& size : kSizes) {
        // An entry smaller than the thumbnail would be drawn blurred; the larger ones only
        // cost more.
        if (size.edge < deviceEdge)
            continue;
        if (!ThumbnailCacheEntryCheaper(size.edge, pictureBytes, scaledDecode))
            break;
        TFileIdentity identity;
        QString error;
        TFileHandle entry =
            OpenPictureFile(NameFromBytes(folder + size.folder + '/' + name), &identity, &error);
        if (entry.Get() >= 0)
            return entry;
    }
    return {};
}

bool ThumbnailCacheEntryIsCurrent(const QByteArray& uri, const QByteArray& mtime,
                                  const QString& path, const TFileIdentity& identity)
{
    if (uri.isEmpty() || uri != ThumbnailCacheUri(path))
        return false;
    // Whole seconds, rounded down as stat's seconds are.
    const long long ns = identity.modifiedNs;
    const long long seconds =
        ns >= 0 ? ns / 1'000'000'000LL : -((-ns + 999'999'999LL) / 1'000'000'000LL);
    return mtime == QByteArray::number(seconds);
}

QSize ThumbnailCachePictureSize(QSize given, QSize entry,
                                const DecoderProtocol::TThumbnailDrawing& d)
{
    if (!given.isValid() || given.isEmpty() || !entry.isValid() || entry.isEmpty())
        return {};
    for (const QSize size : {given, given.transposed()}) {
        if (ThumbnailDeviceSize(size.width(), size.height(), d.edge, d.clientWidth, d.clientHeight,
                                d.ratio) == entry)
            return size;
    }
    return {};
}
