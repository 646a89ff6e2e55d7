#include "PictureRules.h"
#include "support/Printers.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

void PrintTo(const TRect& r, std::ostream* os)
{
    *os << '(' << r.Left << ", " << r.Top << ", " << r.Right << ", " << r.Bottom << ')';
}

TEST(PictureExtension, FromTheLastDotWithOnlyAsciiFolded)
{
    const struct
    {
        QString name;
        QString extension;
    } rows[] = {
        {"photo.JPG", ".jpg"},
        {"photo.Jpeg", ".jpeg"},
        {"archive.png.bak", ".bak"},
        {"archive.bak.png", ".png"},
        {".png", ".png"},
        {"trailing.", "."},
        {"no dot", ""},
        {"", ""},
        {QString::fromUtf8("bild.J\u00C4G"), QString::fromUtf8(".j\u00C4g")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PictureExtension(row.name), row.extension) << row.name.toStdString();
}

TEST(IsPictureName, ListedExtensionsAndTheirLeadingPartsPass)
{
    const struct
    {
        const char* name;
        bool picture;
    } rows[] = {
        {"photo.JPG", true},
        {"photo.Jpeg", true},
        {"photo.PNG", true},
        {"photo.tif", true},
        {"photo.xpm", true},
        {"photo.bmp", true},
        {"archive.bak.png", true},
        {".png", true},
        {"photo.tiff", false},
        {"photo.gif", false},
        {"photo", false},
        {"archive.png.bak", false},
        // Leading parts of a listed extension pass, since the test is a substring test.
        {"a.", true},
        {"a.b", true},
        {"a.bm", true},
        {"a.j", true},
        {"a.jp", true},
        {"a.jpe", true},
        {"a.p", true},
        {"a.pn", true},
        {"a.t", true},
        {"a.ti", true},
        {"a.x", true},
        {"a.xp", true},
        // Text that occurs in the list only without its leading dot, or runs past an entry.
        {"a.pg", false},
        {"a.peg", false},
        {"a.tifx", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsPictureName(QString::fromUtf8(row.name)), row.picture) << row.name;
}

TEST(IsPictureName, NonAsciiCapitalsAreNotFolded)
{
    // U+0130 (capital I with dot) lower-cases to "i" in some locales; here it stays as it is.
    EXPECT_FALSE(IsPictureName(QString::fromUtf8("photo.T\u0130F")));
    EXPECT_TRUE(IsPictureName(QStringLiteral("photo.TIF")));
}

TEST(BasePath, AppendsTheSeparatorUnlessOneEndsThePath)
{
    const QString sep = PathSeparator();
#ifdef Q_OS_WIN
    EXPECT_EQ(sep, QStringLiteral("\\"));
#else
    EXPECT_EQ(sep, QStringLiteral("/"));
    EXPECT_EQ(BasePath("D:/TEST_Bilder"), QStringLiteral("D:/TEST_Bilder/"));
#endif
    const struct
    {
        QString directory;
        QString base;
    } rows[] = {
        {"", sep},
        {"pictures", "pictures" + sep},
        {"/home/me/pictures/", "/home/me/pictures/"},
        {"C:\\", "C:\\"},
        {"C:\\Bilder\\", "C:\\Bilder\\"},
        {"/", "/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(BasePath(row.directory), row.base) << row.directory.toStdString();
}

TEST(ScaleFor, PicturesInA450By375Pane)
{
    const struct
    {
        int pw, ph;
        bool fitted;
        double scale;
        const char* text;
    } rows[] = {
        {450, 375, false, 1.0, "1:1"},
        {100, 100, false, 1.0, "1:1"},
        {0, 0, false, 1.0, "1:1"},
        {900, 600, true, 0.5, "50 %"},
        {451, 300, true, 450.0 / 451.0, "100 %"},
        {3600, 300, true, 0.125, "12 %"}, // 12.5 goes to the even neighbour
        {1200, 300, true, 0.375, "38 %"}, // 37.5 as well
        {100, 2000, true, 0.1875, "19 %"},
        {450, 376, true, 375.0 / 376.0, "100 %"},
        {900, 750, true, 0.5, "50 %"}, // a tie takes sy
    };
    for (const auto& row : rows) {
        const std::optional<TScale> s = ScaleFor(row.pw, row.ph, 450, 375);
        ASSERT_TRUE(s.has_value()) << row.pw << "x" << row.ph;
        EXPECT_EQ(s->Fitted, row.fitted) << row.pw << "x" << row.ph;
        EXPECT_DOUBLE_EQ(s->Scale, row.scale) << row.pw << "x" << row.ph;
        EXPECT_EQ(s->Text, QString::fromLatin1(row.text)) << row.pw << "x" << row.ph;
    }
}

TEST(ScaleFor, AFlatPictureTooLargeTheOtherWayCannotBeFitted)
{
    EXPECT_FALSE(ScaleFor(0, 2000, 450, 375).has_value());
    EXPECT_FALSE(ScaleFor(2000, 0, 450, 375).has_value());
    EXPECT_FALSE(ScaleFor(-1, 2000, 450, 375).has_value());
    // A flat picture that fits is shown at natural size like any other.
    EXPECT_EQ(ScaleFor(0, 300, 450, 375)->Text, QStringLiteral("1:1"));
}

TEST(ThumbnailRect, Edge60OnA90By90Target)
{
    const struct
    {
        int w, h;
        TRect rect;
    } rows[] = {
        {640, 480, {0, 7, 59, 53}},
        {480, 640, {7, 0, 53, 59}},
        {120, 97, {0, 6, 59, 54}}, // 48.5 rounds to 48
        {120, 99, {0, 5, 59, 55}}, // 49.5 rounds to 50
        {97, 120, {6, 0, 54, 59}},
        {91, 90, {0, 0, 59, 60}},
        {1000, 10, {0, 29, 59, 31}},
        {50, 200, {22, 0, 38, 59}},
        {100, 100, {0, 0, 59, 59}},
        {80, 40, {0, 0, 59, 59}},
        {0, 0, {0, 0, 59, 59}},
        // Sides whose product with the edge leaves 32 bits still land inside the thumbnail.
        {100000000, 50000000, {0, 15, 59, 45}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ThumbnailRect(row.w, row.h, 60, 90, 90), row.rect) << row.w << "x" << row.h;
}

// The canvas draws a thumbnail into the device rectangle of its logical one, and the helper
// scales the thumbnail to that rectangle's size: rectangles that meet must meet in device
// pixels too, at every ratio, with neither a gap nor an overlap.
TEST(DeviceRect, RectanglesThatShareAnEdgeShareItInDevicePixels)
{
    for (const double ratio : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5}) {
        for (const int edge : {0, 1, 3, 7, 29, 59}) {
            const QRect left = DeviceRect(0, 0, edge, 10, ratio);
            const QRect right = DeviceRect(edge, 0, 60, 10, ratio);
            EXPECT_EQ(left.x() + left.width(), right.x()) << "ratio " << ratio << ", edge " << edge;
            EXPECT_EQ(left.width() + right.width(), qRound(60 * ratio)) << "ratio " << ratio;
        }
    }
}
