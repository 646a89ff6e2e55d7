#include "PictureRules.h"

#include <cmath>
#include <cstdint>

QString PictureExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return {};
    QString extension = name.mid(dot);
    // Only ASCII letters fold: the accepted list is ASCII, and a locale's idea of upper
    // case must not let a foreign letter pass as one of ours.
    for (QChar& c : extension) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return extension;
}

bool IsPictureName(const QString& name)
{
    static const QString accepted = QStringLiteral(".jpg.jpeg.bmp.xpm.png.tif");
    const QString extension = PictureExtension(name);
    return !extension.isEmpty() && accepted.contains(extension, Qt::CaseSensitive);
}

QString PathSeparator()
{
#ifdef Q_OS_WIN
    return QStringLiteral("\\");
#else
    return QStringLiteral("/");
#endif
}

QString BasePath(const QString& directory)
{
    if (directory.endsWith(u'\\') || directory.endsWith(u'/'))
        return directory;
    return directory + PathSeparator();
}

std::optional<TScale> ScaleFor(int PW, int PH, int CW, int CH)
{
    if (PW <= CW && PH <= CH)
        return TScale{false, 1.0, QStringLiteral("1:1")};
    if (PW <= 0 || PH <= 0)
        return std::nullopt;
    const double sy = double(CH) / double(PH);
    const double sx = double(CW) / double(PW);
    const double scale = sx < sy ? sx : sy;
    // nearbyint follows the default rounding mode: a half goes to the even neighbour.
    const auto percent = static_cast<long long>(std::nearbyint(100.0 * scale));
    return TScale{true, scale, QString::number(percent) + QStringLiteral(" %")};
}

TRect ThumbnailRect(int W, int H, int Edge, int ClientWidth, int ClientHeight)
{
    TRect rect{0, 0, Edge - 1, Edge - 1};
    if (W <= ClientWidth && H <= ClientHeight)
        return rect;
    // The product is taken in 64 bits: a 32-bit one wraps for sides above about 35 million
    // pixels and would put the picture outside the thumbnail.
    if (W > H) {
        const int h = int(std::nearbyint(double(std::int64_t(Edge) * H) / double(W)));
        rect.Top = (Edge - h) / 2;
        rect.Bottom = Edge - rect.Top;
    } else if (W < H) {
        const int w = int(std::nearbyint(double(std::int64_t(Edge) * W) / double(H)));
        rect.Left = (Edge - w) / 2;
        rect.Right = Edge - rect.Left;
    }
    return rect;
}

QSize ThumbnailDeviceSize(int W, int H, int Edge, int ClientWidth, int ClientHeight, double Ratio)
{
    if (Ratio <= 0)
        return {};
    const TRect r = ThumbnailRect(W, H, Edge, ClientWidth, ClientHeight);
    const QSize size = DeviceRect(r.Left, r.Top, r.Right, r.Bottom, Ratio).size();
    return size.width() > 0 && size.height() > 0 ? size : QSize();
}

QRect DeviceRect(int Left, int Top, int Right, int Bottom, double Ratio)
{
    return QRect(qRound(Left * Ratio), qRound(Top * Ratio),
                 qRound(Right * Ratio) - qRound(Left * Ratio),
                 qRound(Bottom * Ratio) - qRound(Top * Ratio));
}

bool SmoothScalingLosesColours(QImage::Format format)
{
#if QT_VERSION < QT_VERSION_CHECK(7, 0, 0)
    // Qt's smooth scaling gives its result the source's format again (QTBUG-109736, met in
    // Qt 6.4): a 1-bit picture comes back dithered in black and white, its own two colours
    // lost. No release is known to mend it; the bound is where to look again.
    return format == QImage::Format_Mono || format == QImage::Format_MonoLSB;
#else
    Q_UNUSED(format);
    return false;
#endif
}

QImage SmoothlyScaled(QImage image, QSize size)
{
    // Raised to full depth the picture keeps its colours; premultiplied pixels are what the
    // raster engine draws without converting.
    if (SmoothScalingLosesColours(image.format()))
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                : QImage::Format_RGB32);
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
