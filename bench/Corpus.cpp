/*
 * Reads the benchmark's picture corpus from a fixed folder layout into TCorpus, and writes the
 * synthetic pictures the benchmark needs: a small smoke corpus in that same layout, a progressive
 * JPEG assembled segment by segment whose many empty refinement scans keep a decoder busy, and a
 * one-pixel PNG. Load only lists and counts files: it orders the two tree folders by their picture
 * counts and gathers every absent part into one error text. The writers chain their steps through
 * an ok flag, so that after the first failure the remaining steps are skipped.
 */
#include "Corpus.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace {

// Gives the absolute paths of the plain files directly in dir that match the patterns, sorted by
// name. Subfolders are not searched, and a folder that does not exist gives an empty list.
QStringList Files(const QString& dir, const QStringList& patterns)
{
    QStringList out;
    const QDir d(dir);
    for (const QString& name : d.entryList(patterns, QDir::Files, QDir::Name))
        out.append(d.absoluteFilePath(name));
    return out;
}

// Smooth colour ramps with a few hard edges, so that the JPEG coder has real work.
QImage Drawing(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    // Red ramps across the width, shifted by 40 per seed, so x = width/2 with seed 1 gives 127 +
    // 40 = 167. Green ramps down the height. Blue XORs 7×5-pixel cells, which gives blocky edges.
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255 / width + seed * 40) & 255, (y * 255 / height) & 255,
                           ((x / 7) ^ (y / 5) ^ seed) & 255);
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Six ellipses centred at sevenths of the width add the hard edges. Their hue steps 60 degrees
    // per ellipse and starts 50 degrees further per seed.
    for (int i = 0; i < 6; ++i) {
        painter.setBrush(QColor::fromHsv((seed * 50 + i * 60) % 360, 200, 220));
        painter.drawEllipse(QPoint(width * (i + 1) / 7, height / 2), width / 10, height / 4);
    }
    return image;
}

// Quality and progressive scanning are set only for .jpg, and compression only for .tif. Other
// suffixes such as .png keep the writer's defaults. The format itself follows the suffix, and the
// result is false when the write fails.
bool Write(const QImage& image, const QString& path, bool progressive = false)
{
    QImageWriter writer(path);
    if (path.endsWith(QLatin1String(".jpg"))) {
        writer.setQuality(90);
        writer.setProgressiveScanWrite(progressive);
    }
    if (path.endsWith(QLatin1String(".tif")))
        writer.setCompression(1); // LZW
    return writer.write(image);
}

} // namespace

// Walks every subfolder below dir. Only the number of matches is wanted, so each entry is stepped
// over without being read.
int CountPictures(const QString& dir)
{
    int n = 0;
    QDirIterator it(dir, {QStringLiteral("*.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

bool TCorpus::Load(const QString& rootDir, QString* error)
{
    // Made absolute so that every path built from root below is absolute too.
    root = QDir(rootDir).absolutePath();
    const QStringList jpg{QStringLiteral("*.jpg")};
    camera = Files(root + QStringLiteral("/camera"), jpg);
    small = Files(root + QStringLiteral("/small"), jpg);
    // The list is sorted by name, and a later match of the same suffix overwrites an earlier one,
    // so the last large_* file per suffix wins.
    const QStringList large = Files(root + QStringLiteral("/large"), {QStringLiteral("large_*")});
    for (const QString& f : large) {
        if (f.endsWith(QLatin1String(".jpg")))
            largeJpeg = f;
        else if (f.endsWith(QLatin1String(".png")))
            largePng = f;
        else if (f.endsWith(QLatin1String(".tif")))
            largeTiff = f;
    }
    cameraPreviews = Files(root + QStringLiteral("/camera-previews"), jpg);
    // Stays empty unless thumbcache/thumbnails exists, because this part of the corpus is
    // optional.
    cacheHome = QDir(root + QStringLiteral("/thumbcache/thumbnails")).exists()
                    ? root + QStringLiteral("/thumbcache")
                    : QString();
    QStringList trees;
    for (const QString& name : QDir(root).entryList({QStringLiteral("tree*")}, QDir::Dirs))
        trees.append(root + QLatin1Char('/') + name);
    QList<int> counts;
    for (const QString& t : trees)
        counts.append(CountPictures(t));
    // The fields are set only when there are exactly two trees, and the tree with more pictures
    // becomes treeLarge. With counts 5000 and 500, swap is true and trees[1] becomes treeSmall.
    // Equal counts keep the listing order.
    if (trees.size() == 2) {
        const bool swap = counts[0] > counts[1];
        treeSmall = trees[swap ? 1 : 0];
        treeLarge = trees[swap ? 0 : 1];
        treeSmallCount = counts[swap ? 1 : 0];
        treeLargeCount = counts[swap ? 0 : 1];
    }
    QString missing;
    if (camera.isEmpty())
        missing += QStringLiteral(" camera/*.jpg");
    if (small.isEmpty())
        missing += QStringLiteral(" small/*.jpg");
    if (largeJpeg.isEmpty() || largePng.isEmpty() || largeTiff.isEmpty())
        missing += QStringLiteral(" large/large_*.{jpg,png,tif}");
    // treeSmallCount is still 0 when there are not exactly two trees, so either case reports the
    // same part.
    if (trees.size() != 2 || treeSmallCount == 0)
        missing += QStringLiteral(" two folders tree*/ of JPEGs");
    if (!missing.isEmpty() && error)
        *error = QStringLiteral("the corpus in %1 lacks%2").arg(root, missing);
    return missing.isEmpty();
}

bool MakeSmokeCorpus(const QString& root, QString* error)
{
    const QDir r(root);
    bool ok = true;
    // mkpath also creates the parents, so the deepest paths create every tree level.
    for (const char* sub : {"camera", "small", "large", "tree_a/album/day", "tree_b/album/day/set"})
        ok = ok && r.mkpath(QString::fromLatin1(sub));
    ok = ok && Write(Drawing(1600, 1200, 1), r.filePath(QStringLiteral("camera/IMG_0000.jpg")));
    ok = ok &&
         Write(Drawing(1200, 1600, 2), r.filePath(QStringLiteral("camera/IMG_0001.jpg")), true);
    QStringList small;
    for (int i = 0; i < 6; ++i) {
        small.append(
            r.filePath(QStringLiteral("small/small_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
        ok = ok && Write(Drawing(640, 480, i), small.last());
    }
    const QImage large = Drawing(1500, 1000, 3);
    // One picture is saved in three formats, so the formats are compared on equal content.
    for (const char* ext : {"jpg", "png", "tif"})
        ok = ok && Write(large,
                         r.filePath(QStringLiteral("large/large_1500x1000.") + QLatin1String(ext)));
    // The trees hold copies at three and four levels, as the real ones do.
    const QStringList levelsA{QStringLiteral("tree_a"), QStringLiteral("tree_a/album"),
                              QStringLiteral("tree_a/album/day")};
    const QStringList levelsB{QStringLiteral("tree_b"), QStringLiteral("tree_b/album"),
                              QStringLiteral("tree_b/album/day"),
                              QStringLiteral("tree_b/album/day/set")};
    // tree_a receives 6 copies, two on each of its 3 levels, and tree_b receives 12, three on each
    // of its 4 levels. Load then counts 6 and 12 and makes tree_a the small tree.
    for (int i = 0; i < 6; ++i)
        ok = ok && QFile::copy(small[i % small.size()],
                               r.filePath(levelsA[i % 3] + QStringLiteral("/IMG_%1.jpg").arg(i)));
    for (int i = 0; i < 12; ++i)
        ok = ok && QFile::copy(small[i % small.size()],
                               r.filePath(levelsB[i % 4] + QStringLiteral("/IMG_%1.jpg").arg(i)));
    if (!ok && error)
        *error = QStringLiteral("cannot write the smoke corpus into %1").arg(root);
    return ok;
}

bool MakeHangingJpeg(const QString& path, int scans)
{
    QByteArray jpeg;
    // Writes a marker and a two-byte big-endian length that counts itself plus the body, as JPEG
    // segments require. The 65-byte DQT body gives a length of 67, written as 0x00 0x43.
    auto segment = [&jpeg](char marker, const QByteArray& body) {
        const int length = int(body.size()) + 2;
        jpeg.append('\xff').append(marker).append(char(length >> 8)).append(char(length & 0xff));
        jpeg.append(body);
    };
    jpeg.append("\xff\xd8", 2);                                             // SOI
    segment('\xdb', QByteArray(1, '\0') + QByteArray(64, '\1'));            // DQT, all ones
    segment('\xc2', QByteArray("\x08\x20\x00\x20\x00\x01\x01\x11\x00", 9)); // SOF2 8192²
    // DHT: a DC table whose one code, a single bit, means "no change".
    segment('\xc4',
            QByteArray(1, '\0') + QByteArray(1, '\1') + QByteArray(15, '\0') + QByteArray(1, '\0'));
    // SOS: the DC scan with one bit of precision left out, then its refinement, again and
    // again. Without data libjpeg reads zeros, warns once and goes on.
    segment('\xda', QByteArray("\x01\x01\x00\x00\x00\x01", 6));
    const QByteArray refine("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x10", 10);
    // Appends `scans` identical refinement segments, 20000 by default.
    jpeg.append(refine.repeated(scans));
    jpeg.append("\xff\xd9", 2); // EOI
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(jpeg) == jpeg.size();
}

bool MakeOnePixelPng(const QString& path)
{
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(qRgb(200, 100, 50));
    return pixel.save(path, "PNG");
}
