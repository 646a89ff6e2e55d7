#include "FreeBitmap.h"
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ListBox.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

using Access = TMainFormTestAccess;
using Fixture::Solid;
using Kind = TScriptedDialogs::Kind;

namespace {

// The smallest rectangle holding every pixel near the colour; null when there is none.
QRect BoundsOf(const QImage& image, QColor colour)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) < 40 && qAbs(c.green() - colour.green()) < 40 &&
                qAbs(c.blue() - colour.blue()) < 40)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

class Display : public TWindowFixture
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        startDir = QDir::currentPath();
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
        ASSERT_EQ(QSize(form->Image->ClientWidth(), form->Image->ClientHeight()), QSize(450, 375));
    }

    void TearDown() override
    {
        QDir::setCurrent(startDir);
        TWindowFixture::TearDown();
        EXPECT_TRUE(dialogs.CallsOf(Kind::ExceptionBox).isEmpty()) << "an error escaped";
    }

    QString Write(const QString& name, const QImage& image, const char* format = nullptr)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path, format)) << qPrintable(path);
        return path;
    }

    QString WriteText(const QString& name)
    {
        return Fixture::WriteBytes(dir.filePath(name), "this is not a picture\n");
    }

    // The fallback picture, in a folder that becomes the current directory.
    void ProvideSorryPicture()
    {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("cwd")));
        ASSERT_TRUE(Solid(40, 30, Qt::blue).save(dir.filePath(QStringLiteral("cwd/sorry.jpg"))));
        ASSERT_TRUE(QDir::setCurrent(dir.filePath(QStringLiteral("cwd"))));
    }

    // A current directory without the fallback picture.
    void WithoutSorryPicture()
    {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("empty")));
        ASSERT_TRUE(QDir::setCurrent(dir.filePath(QStringLiteral("empty"))));
    }

    int AddLine(const QString& path)
    {
        form->FileListBox->Add(path);
        return form->FileListBox->Count() - 1;
    }

    void Show(int index) { Access::ShowPicture(*form, index); }

    QImage Grab() { return form->Image->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // A scaled-down 900 x 600 display, so that a later one has everything to change.
    void ShowLargePicture()
    {
        Show(AddLine(Write(QStringLiteral("large.png"), Solid(900, 600, Qt::green))));
        ASSERT_EQ(form->ScaleEdit->text(), QStringLiteral("50 %"));
        ASSERT_TRUE(form->Image->Proportional());
        ASSERT_FALSE(form->Image->Picture().Empty());
    }

    QTemporaryDir dir;
    QString startDir;
    TLoadLog log;
};

TEST_F(Display, ScalesEachPictureToThePaneAndSaysBy)
{
    struct Row
    {
        int pw, ph;
        const char* text;
        double scale;
        bool proportional;
        QRect drawn;
    };
    // In this order every row changes the pane's proportional mode or placement.
    const Row rows[] = {
        {900, 600, "50 %", 0.5, true, {0, 37, 450, 300}},
        {450, 375, "1:1", 1.0, false, {0, 0, 450, 375}},
        {451, 300, "100 %", 450.0 / 451.0, true, {0, 38, 450, 299}},
        {200, 100, "1:1", 1.0, false, {125, 137, 200, 100}},
        {3600, 300, "12 %", 0.125, true, {0, 169, 450, 37}},
        {1200, 300, "38 %", 0.375, true, {0, 131, 450, 112}},
        {100, 2000, "19 %", 0.1875, true, {216, 0, 18, 375}},
        {450, 376, "100 %", 375.0 / 376.0, true, {1, 0, 448, 375}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.pw << "x" << row.ph);
        const QString path = Write(QStringLiteral("p%1x%2.png").arg(row.pw).arg(row.ph),
                                   Solid(row.pw, row.ph, Qt::red));
        const int index = AddLine(path);
        log.loads.clear();
        Show(index);

        EXPECT_EQ(form->ScaleEdit->text(), QString::fromLatin1(row.text));
        EXPECT_DOUBLE_EQ(Access::Scale(*form), row.scale);
        EXPECT_EQ(form->Image->Proportional(), row.proportional);
        EXPECT_TRUE(form->Image->Center());
        EXPECT_FALSE(form->Image->Stretch());
        EXPECT_EQ(form->EditFileName->text(), path);
        EXPECT_EQ(form->Image->Picture().Width(), row.pw);
        EXPECT_EQ(form->Image->Picture().Height(), row.ph);
        EXPECT_EQ(BoundsOf(Grab(), Qt::red), row.drawn);
        // A picture the platform reads never reaches FreeImage.
        ASSERT_EQ(log.loads.size(), 1u);
        EXPECT_EQ(log.loads[0].path, path);
        EXPECT_EQ(log.loads[0].kind, TDecodeKind::Platform);
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty());
    // The index of the display is no selection.
    EXPECT_EQ(Access::CurrentIndex(*form), -1);
}

// The window manager shrinks the pane while a display waits for its decode: the display is
// that of the pane it was called for (scale text, FScale, proportional mode), and the pane
// then draws it at its new size as it would have after a display that blocked the thread.
TEST_F(Display, AResizeDuringTheWaitLeavesTheDisplayOfThePaneAtTheCall)
{
    struct Row
    {
        int pw, ph;
        const char* text;
        double scale;
        bool proportional;
    };
    const Row rows[] = {{900, 600, "50 %", 0.5, true}, {400, 300, "1:1", 1.0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.pw << "x" << row.ph);
        const QList<int> across = form->Splitter->sizes();
        const int index = AddLine(Write(QStringLiteral("r%1x%2.png").arg(row.pw).arg(row.ph),
                                        Solid(row.pw, row.ph, Qt::red)));
        bool resizedInWait = false;
        log.onLoad = [&](const QString&, TDecodeKind) {
            QMetaObject::invokeMethod(
                form.get(),
                [&] {
                    resizedInWait = TApplication::Waiting();
                    form->Splitter->setSizes({across[0] + 250, across[1] - 250});
                },
                Qt::QueuedConnection);
        };
        Show(index);
        log.onLoad = nullptr;
        ASSERT_TRUE(resizedInWait) << "the resize came after the wait";
        const QSize pane(form->Image->ClientWidth(), form->Image->ClientHeight());
        ASSERT_EQ(pane, QSize(200, 375));

        EXPECT_EQ(form->ScaleEdit->text(), QString::fromLatin1(row.text));
        EXPECT_DOUBLE_EQ(Access::Scale(*form), row.scale);
        EXPECT_EQ(form->Image->Proportional(), row.proportional);
        const QRect drawn = PaneDrawRect(QSize(row.pw, row.ph), pane, true, false, row.proportional)
                                .intersected(QRect(QPoint(0, 0), pane));
        EXPECT_EQ(BoundsOf(Grab(), Qt::red), drawn);
        form->Splitter->setSizes(across);
        QTest::qWait(10);
    }
}

// A smooth picture, so that two good reductions of it agree to a level or two. Written row
// by row: a camera-sized one is made in a blink.
QImage Gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgb(40 + 170 * x / width, 30 + 190 * y / height,
                          200 - 150 * (x + y) / (width + height));
    }
    return image;
}

double MeanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// A picture larger than the pane is decoded only as large as the pane draws it: the pane
// holds no more pixels than it shows, yet the rules of the display see the picture's own
// size, and what is drawn looks as a full decode drawn the same way would.
TEST_F(Display, ABigPictureIsDecodedAtThePanesSizeAndDrawnAsInFull)
{
    struct Row
    {
        const char* name;
        int pw, ph;
        const char* text;
        double scale;
        QRect drawn;
    };
    const Row rows[] = {
        // The placements worked out for a 450 x 375 pane, in three formats.
        {"wide.jpg", 900, 600, "50 %", 0.5, {0, 37, 450, 300}},
        {"barely.png", 451, 300, "100 %", 450.0 / 451.0, {0, 38, 450, 299}},
        {"band.jpg", 3600, 300, "12 %", 0.125, {0, 169, 450, 37}},
        {"strip.tif", 1200, 300, "38 %", 0.375, {0, 131, 450, 112}},
        {"tall.png", 100, 2000, "19 %", 0.1875, {216, 0, 18, 375}},
        {"exact.jpg", 450, 375, "1:1", 1.0, {0, 0, 450, 375}},
        // Camera-sized photos either way up, one just larger than the pane, one that fits.
        {"camera.jpg", 6000, 4000, "8 %", 0.075, {0, 37, 450, 300}},
        {"portrait.jpg", 4000, 6000, "6 %", 0.0625, {100, 0, 250, 375}},
        {"big.jpg", 2400, 1600, "19 %", 0.1875, {0, 37, 450, 300}},
        {"just.png", 460, 380, "98 %", 450.0 / 460.0, {0, 1, 450, 371}},
        {"fits.jpg", 300, 200, "1:1", 1.0, {75, 87, 300, 200}},
        {"big.png", 1800, 1200, "25 %", 0.25, {0, 37, 450, 300}},
        {"big.tif", 1800, 1200, "25 %", 0.25, {0, 37, 450, 300}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QImage source = Gradient(row.pw, row.ph);
        const QString path = Write(QString::fromLatin1(row.name), source, nullptr);
        Show(AddLine(path));
        const bool fitted = row.scale < 1.0;
        EXPECT_EQ(form->ScaleEdit->text(), QString::fromLatin1(row.text));
        EXPECT_DOUBLE_EQ(Access::Scale(*form), row.scale);
        EXPECT_EQ(form->Image->Proportional(), fitted);
        EXPECT_EQ(form->Image->Picture().Width(), row.pw);
        EXPECT_EQ(form->Image->Picture().Height(), row.ph);
        const QImage& held = form->Image->Picture().Graphic().Image();
        if (fitted) {
            EXPECT_LE(held.width(), 450);
            EXPECT_LE(held.height(), 375);
        } else {
            EXPECT_EQ(held.size(), QSize(row.pw, row.ph));
        }

        const QImage grab = Grab();
        const QRect drawn = row.drawn;
        ASSERT_TRUE(grab.rect().contains(drawn));
        QImageReader reader(path);
        const QImage full = reader.read().convertToFormat(QImage::Format_RGB32);
        const QImage expected =
            full.scaled(drawn.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_LE(MeanDifference(grab.copy(drawn), expected), 2.0);
    }
}

// A pane that grows past the detail its picture was decoded with has it decoded again, once,
// in the background, and ends as sharp as a full decode drawn at the new size. The display's
// scale, path and mode stay as the display left them.
TEST_F(Display, AGrownPaneDecodesItsPictureAgainAndEndsSharp)
{
    const QString path = Write(QStringLiteral("grow.jpg"), Gradient(2400, 1600));
    Show(AddLine(path));
    ASSERT_EQ(form->ScaleEdit->text(), QStringLiteral("19 %"));
    ASSERT_LE(form->Image->Picture().Graphic().Image().width(), 450);
    TDecoderClient& client = TDecoderClient::Shared();
    const int sent = client.RequestsSent();
    log.loads.clear();

    // The window grows, and the pane takes what it gained.
    form->resize(form->size() + QSize(500, 400));
    const QList<int> across = form->Splitter->sizes();
    form->Splitter->setSizes({across[0], across[1] + 500});
    const QList<int> down = form->SplitterHoriz->sizes();
    form->SplitterHoriz->setSizes({down[0] + 400, down[1]});
    const auto paneSize = [&] {
        return QSize(form->Image->ClientWidth(), form->Image->ClientHeight());
    };
    for (int waited = 0; paneSize().width() <= 450 && waited < 5000; waited += 10)
        QTest::qWait(10);
    const QSize pane = paneSize();
    ASSERT_GT(pane.width(), 900);
    ASSERT_GT(pane.height(), 700);
    const QImage& held = form->Image->Picture().Graphic().Image();
    for (int waited = 0; held.width() <= 450 && waited < 20000; waited += 20)
        QTest::qWait(20);
    // Long enough for a second decode to show, were one asked for.
    QTest::qWait(400);

    EXPECT_EQ(client.RequestsSent(), sent + 1);
    ASSERT_EQ(log.loads.size(), 1u);
    EXPECT_EQ(log.loads[0].path, path);
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("19 %"));
    EXPECT_DOUBLE_EQ(Access::Scale(*form), 0.1875);
    EXPECT_TRUE(form->Image->Proportional());
    EXPECT_EQ(form->EditFileName->text(), path);
    EXPECT_EQ(form->Image->Picture().Width(), 2400);
    EXPECT_EQ(form->Image->Picture().Height(), 1600);

    const QRect drawn = PaneDrawRect(QSize(2400, 1600), pane, true, false, true);
    EXPECT_GE(held.width(), drawn.width());
    const QImage grab = Grab();
    ASSERT_TRUE(grab.rect().contains(drawn));
    const QImage full = QImageReader(path).read().convertToFormat(QImage::Format_RGB32);
    EXPECT_LE(MeanDifference(grab.copy(drawn), full.scaled(drawn.size(), Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation)),
              2.0);

    // Shrunk again, the pane has more detail than it draws: nothing is decoded.
    form->resize(form->size() - QSize(500, 400));
    QTest::qWait(400);
    EXPECT_EQ(client.RequestsSent(), sent + 1);
}

// A file rewritten at the same size after its display is another picture: when the pane
// grows, the decode for the larger pane is not swapped in under the old display (no path,
// no scale, no wait notice would say so); the old picture stays until the next display.
TEST_F(Display, ARewrittenFileDoesNotSlipIntoAGrownPane)
{
    const QString path = Write(QStringLiteral("rewritten.png"), Solid(2400, 1600, Qt::red));
    const int index = AddLine(path);
    Show(index);
    ASSERT_EQ(form->ScaleEdit->text(), QStringLiteral("19 %"));
    const QImage& held = form->Image->Picture().Graphic().Image();
    ASSERT_LE(held.width(), 450);
    Write(QStringLiteral("rewritten.png"), Solid(2400, 1600, Qt::blue));
    log.loads.clear();

    form->resize(form->size() + QSize(500, 400));
    const QList<int> across = form->Splitter->sizes();
    form->Splitter->setSizes({across[0], across[1] + 500});
    for (int waited = 0; log.loads.empty() && waited < 5000; waited += 10)
        QTest::qWait(10);
    ASSERT_EQ(log.loads.size(), 1u) << "the grown pane asked for no sharper picture";
    // Long enough for the answer to be swapped in, were it taken.
    QTest::qWait(400);
    EXPECT_LE(held.width(), 450);
    EXPECT_EQ(held.pixelColor(held.rect().center()), QColor(Qt::red));
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("19 %"));

    Show(index);
    const QImage& shown = form->Image->Picture().Graphic().Image();
    EXPECT_EQ(shown.pixelColor(shown.rect().center()), QColor(Qt::blue));
}

TEST_F(Display, FilesThePlatformCannotReadGoToFreeImageWithoutAMessage)
{
    const QImage pattern = Fixture::PatternImage(120, 80);
    struct Row
    {
        const char* what;
        QString path;
        bool shown;
    };
    const Row rows[] = {
        {"PNG named .jpg", Write(QStringLiteral("png.jpg"), pattern, "png"), true},
        {"PNG with an unknown extension", Write(QStringLiteral("png.xyz"), pattern, "png"), true},
        {"text named .jpg", WriteText(QStringLiteral("text.jpg")), false},
        {"missing file", dir.filePath(QStringLiteral("missing.jpg")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ShowLargePicture();
        log.loads.clear();
        Show(AddLine(row.path));

        ASSERT_EQ(log.loads.size(), 2u);
        EXPECT_EQ(log.loads[0].kind, TDecodeKind::Platform);
        EXPECT_EQ(log.loads[1].kind, TDecodeKind::FreeImage);
        EXPECT_EQ(log.loads[1].path, row.path);
        EXPECT_EQ(form->EditFileName->text(), row.path);
        EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
        EXPECT_EQ(Access::Scale(*form), 1.0);
        EXPECT_FALSE(form->Image->Proportional());
        if (row.shown) {
            EXPECT_EQ(
                form->Image->Picture().Graphic().Image().convertToFormat(QImage::Format_RGB32),
                pattern);
        } else {
            EXPECT_TRUE(form->Image->Picture().Empty());
        }
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

TEST_F(Display, AFailingFreeImageStepIsReportedAndTheDisplayGoesOn)
{
    ShowLargePicture();
    const QString path = WriteText(QStringLiteral("text.jpg"));
    const int index = AddLine(path);
    // Stands in for anything that raises inside the FreeImage step, such as memory running out.
    log.onLoad = [](const QString&, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage)
            throw std::runtime_error("out of memory");
    };
    // While the message is up, the pane still shows the wait notice: the decoded picture
    // only reaches it at the end.
    QColor shownDuringMessage;
    dialogs.AnswerMessageBox([&] {
        const QImage& pane = form->Image->Picture().Graphic().Image();
        if (pane.size() == form->Image->size())
            shownDuringMessage = pane.pixelColor(0, 0);
    });
    Access::SelectPicture(*form, index);

    ASSERT_EQ(dialogs.CallsOf(Kind::MessageBox).size(), 1);
    const auto message = dialogs.CallsOf(Kind::MessageBox)[0];
    EXPECT_EQ(message.text,
              QStringLiteral("Error while trying to load file with  FreeImage.dll:\r") + path);
    EXPECT_EQ(message.text, FreeImageErrorText() + path);
    EXPECT_EQ(message.parent, form.get());
    EXPECT_EQ(shownDuringMessage, form->Panel2->palette().color(QPalette::Window));
    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_EQ(form->EditFileName->text(), path);
    EXPECT_FALSE(form->Image->Proportional());
}

// The ways a display fails as a whole, each taking the fallback path.
struct FallbackWay
{
    const char* name;
    bool keepsPathField; // the path field shows the earlier text
    std::function<void(Display&)> fail;
};

class DisplayFallback : public Display, public ::testing::WithParamInterface<FallbackWay>
{
};

TEST_P(DisplayFallback, ShowsSorryJpgFromTheCurrentDirectoryAtNaturalSize)
{
    ShowLargePicture();
    const QString earlierPath = form->EditFileName->text();
    form->Image->SetStretch(true);
    ProvideSorryPicture();
    log.loads.clear();
    GetParam().fail(*this);

    EXPECT_EQ(form->Image->Picture().Width(), 40);
    EXPECT_EQ(form->Image->Picture().Height(), 30);
    EXPECT_FALSE(form->Image->Stretch());
    EXPECT_FALSE(form->Image->Proportional());
    EXPECT_TRUE(form->Image->Center());
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_EQ(Access::Scale(*form), 0.5) << "the fallback leaves the scale alone";
    EXPECT_EQ(BoundsOf(Grab(), Qt::blue), QRect(205, 172, 40, 30));
    if (GetParam().keepsPathField) {
        EXPECT_EQ(form->EditFileName->text(), earlierPath);
    }
    ASSERT_FALSE(log.loads.empty());
    EXPECT_EQ(log.loads.back().path, QStringLiteral("sorry.jpg"));
}

TEST_P(DisplayFallback, WithoutSorryJpgThePaneKeepsWhatItShowed)
{
    ShowLargePicture();
    const QImage before = form->Image->Picture().Graphic().Image();
    WithoutSorryPicture();
    GetParam().fail(*this);

    EXPECT_EQ(form->Image->Picture().Graphic().Image(), before);
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_FALSE(form->Image->Proportional());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DisplayFallback,
    ::testing::Values(FallbackWay{"IndexPastTheEnd", true,
                                  [](Display& t) { t.Show(t.form->FileListBox->Count()); }},
                      FallbackWay{"NegativeIndexOtherThanMinusOne", true,
                                  [](Display& t) { t.Show(-2); }},
                      FallbackWay{"MessageBoxRaises", false,
                                  [](Display& t) {
                                      t.log.onLoad = [](const QString& path, TDecodeKind kind) {
                                          if (kind == TDecodeKind::FreeImage &&
                                              !path.endsWith("sorry.jpg"))
                                              throw std::runtime_error("FreeImage failed");
                                      };
                                      t.dialogs.AnswerMessageBox(
                                          [] { throw std::runtime_error("no message box today"); });
                                      t.Show(t.AddLine(t.WriteText(QStringLiteral("text.jpg"))));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Display, PastTheEndAfterTheWaitNoticeKeepsTheNoticeWithoutSorryJpg)
{
    ShowLargePicture();
    WithoutSorryPicture();
    Access::SelectPicture(*form, form->FileListBox->Count());

    const QImage shown = form->Image->Picture().Graphic().Image();
    EXPECT_EQ(shown.size(), form->Image->size() * form->Image->devicePixelRatioF());
    EXPECT_EQ(shown.pixelColor(0, 0), form->Panel2->palette().color(QPalette::Window));
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
}

TEST_F(Display, MinusOneEmptiesThePaneAndChangesNothingElse)
{
    ShowLargePicture();
    const QString path = form->EditFileName->text();
    log.loads.clear();
    Show(-1);

    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->EditFileName->text(), path);
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("50 %"));
    EXPECT_EQ(Access::Scale(*form), 0.5);
    EXPECT_TRUE(form->Image->Proportional());
    EXPECT_TRUE(log.loads.empty());
    EXPECT_TRUE(BoundsOf(Grab(), Qt::green).isNull());

    // Also on an empty list, and twice over.
    form->FileListBox->Clear();
    Show(-1);
    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("50 %"));
}

// The pane goes on showing the wait notice while the file is decoded, on both roads.
TEST_F(Display, ThePaneKeepsTheWaitNoticeWhileThePictureIsDecoded)
{
    const QColor notice = form->Panel2->palette().color(QPalette::Window);
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        // Named .jpg: the PNG road reaches FreeImage, the JPEG one stays with the platform.
        const QString path =
            Write(QStringLiteral("picture-%1.jpg").arg(format), Solid(300, 200, Qt::red), format);
        const int index = AddLine(path);
        std::vector<QColor> seen;
        log.onLoad = [&](const QString&, TDecodeKind) {
            const QImage& pane = form->Image->Picture().Graphic().Image();
            seen.push_back(pane.size() == form->Image->size() ? pane.pixelColor(0, 0) : QColor());
        };
        Access::SelectPicture(*form, index);
        log.onLoad = nullptr;

        ASSERT_FALSE(seen.empty());
        for (const QColor& colour : seen)
            EXPECT_EQ(colour, notice);
        EXPECT_EQ(form->Image->Picture().Width(), 300);
        EXPECT_EQ(BoundsOf(Grab(), Qt::red), QRect(75, 87, 300, 200));
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

} // namespace
