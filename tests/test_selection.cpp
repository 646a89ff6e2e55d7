#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowFixture.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QAction>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

using Access = TMainFormTestAccess;
using Kind = TScriptedDialogs::Kind;

namespace {

const QString kNotice = QStringLiteral("Please wait a moment ..");

class Selection : public TWindowFixture
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        startDir = QDir::currentPath();
        // A fallback picture stands ready, so a display that wrongly failed would show it.
        QImage sorry(40, 30, QImage::Format_RGB32);
        sorry.fill(Qt::blue);
        ASSERT_TRUE(sorry.save(dir.filePath(QStringLiteral("sorry.jpg"))));
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
    }

    void TearDown() override
    {
        QDir::setCurrent(startDir);
        TWindowFixture::TearDown();
        EXPECT_TRUE(dialogs.CallsOf(Kind::ExceptionBox).isEmpty()) << "an error escaped";
    }

    // Entry i's picture is (20 + i) x 10 pixels, so the pane's width tells which one it shows.
    QString PicturePath(int i)
    {
        const QString path = dir.filePath(QStringLiteral("entry%1.png").arg(i));
        if (!QFile::exists(path)) {
            QImage image(20 + i, 10, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 200, 200));
            EXPECT_TRUE(image.save(path));
        }
        return path;
    }

    // Appends an entry to the three containers, as gathering does.
    void AddEntry(int i) { AddEntryFor(PicturePath(i)); }

    void AddEntryFor(const QString& path)
    {
        form->FileListBox->Add(path);
        QImage thumb(60, 60, QImage::Format_RGB32);
        thumb.fill(Qt::white);
        form->ImageListLarge->Add(TBitmap(thumb));
        form->PicListView->Add(QFileInfo(path).fileName(), form->ImageListLarge->Count() - 1);
    }

    void AddEntries(int count)
    {
        for (int i = 0; i < count; ++i)
            AddEntry(form->FileListBox->Count());
    }

    // The entry whose picture the pane holds, -1 when it holds none of them.
    int Shown()
    {
        const TPicture& picture = form->Image->Picture();
        return picture.Empty() || picture.Height() != 10 ? -1 : picture.Width() - 20;
    }

    void ExpectSelected(int index)
    {
        EXPECT_EQ(Access::CurrentIndex(*form), index);
        EXPECT_EQ(form->FileListBox->ItemIndex(), index);
        EXPECT_EQ(form->PicListView->ItemIndex(), index);
    }

    void ClickLine(int index)
    {
        QListWidgetItem* line = form->FileListBox->item(index);
        form->FileListBox->scrollToItem(line);
        QTest::mouseClick(form->FileListBox->viewport(), Qt::LeftButton, {},
                          form->FileListBox->visualItemRect(line).center());
    }

    void ClickThumbnail(int index)
    {
        QListWidgetItem* item = form->PicListView->item(index);
        form->PicListView->scrollToItem(item);
        QTest::mouseClick(form->PicListView->viewport(), Qt::LeftButton, {},
                          form->PicListView->visualItemRect(item).center());
    }

    // Runs fn in the next message turn, which is the wait notice's turn of the next selection.
    void InNextTurn(std::function<void()> fn)
    {
        QMetaObject::invokeMethod(form.get(), std::move(fn), Qt::QueuedConnection);
    }

    QColor NoticeColour() const { return form->Panel2->palette().color(QPalette::Window); }

    // Whether the pane holds the wait notice: a picture of its own size in the notice's colour.
    bool ShowsNotice()
    {
        const QImage& pane = form->Image->Picture().Graphic().Image();
        return pane.size() == form->Image->size() && pane.pixelColor(0, 0) == NoticeColour();
    }

    QTemporaryDir dir;
    QString startDir;
    TLoadLog log;
};

// A selection made in one of the two lists, the way a person makes it.
struct SelectWay
{
    const char* name;
    std::function<void(Selection&, int)> select;
    std::function<void(Selection&, int)> selectInOther;
};

class SelectFromList : public Selection, public ::testing::WithParamInterface<SelectWay>
{
};

TEST_P(SelectFromList, LoadsThePictureOnceAndTheOtherListFollows)
{
    AddEntries(4);
    GetParam().select(*this, 2);
    EXPECT_EQ(log.paths, QStringList{PicturePath(2)});
    EXPECT_EQ(Shown(), 2);
    EXPECT_EQ(form->EditFileName->text(), PicturePath(2));
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    ExpectSelected(2);

    // The current entry once more: no notice, no load.
    log.paths.clear();
    GetParam().select(*this, 2);
    EXPECT_TRUE(log.paths.isEmpty());
    EXPECT_EQ(Shown(), 2);
    ExpectSelected(2);

    // Another entry from the other list.
    GetParam().selectInOther(*this, 3);
    EXPECT_EQ(log.paths, QStringList{PicturePath(3)});
    EXPECT_EQ(Shown(), 3);
    ExpectSelected(3);

    // The strip's report of the item that lost the selection changes nothing.
    log.paths.clear();
    form->PicListViewSelectItem(form->PicListView, form->PicListView->item(1), false);
    EXPECT_TRUE(log.paths.isEmpty());
    EXPECT_EQ(Shown(), 3);
    ExpectSelected(3);
}

// A clearing, or a clearing that gathers a shorter list again, run in the wait notice's
// message turn: the selection gives way, touches nothing that is gone, and shows nothing.
TEST_P(SelectFromList, AClearingDuringTheWaitNoticeSupersedesTheSelection)
{
    for (const int refill : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "refilled with " << refill);
        AddEntries(5);
        GetParam().select(*this, 1);
        log.paths.clear();
        bool clearedOverNotice = false;
        InNextTurn([this, refill, &clearedOverNotice] {
            clearedOverNotice = ShowsNotice();
            form->ActionClear->trigger();
            AddEntries(refill);
        });
        GetParam().select(*this, 4);
        ASSERT_TRUE(clearedOverNotice) << "the clearing ran outside the wait notice's turn";

        EXPECT_TRUE(log.paths.isEmpty()) << qPrintable(log.paths.join(", "));
        EXPECT_TRUE(form->Image->Picture().Empty());
        EXPECT_EQ(form->FileListBox->Count(), refill);
        EXPECT_EQ(form->PicListView->Count(), refill);
        EXPECT_EQ(form->ImageListLarge->Count(), refill);
        ExpectSelected(-1);

        form->ActionClear->trigger();
    }
}

// The FreeImage error's message box runs a message loop of its own inside the selection.
TEST_P(SelectFromList, AClearingWhileTheFreeImageErrorIsShownLeavesNothingBehind)
{
    AddEntries(2);
    AddEntryFor(dir.filePath(QStringLiteral("not-a-picture.jpg")));
    Fixture::WriteBytes(form->FileListBox->Item(2), "words, not pixels\n");
    // Stands in for anything that raises inside the FreeImage step.
    log.onLoad = [](const QString&, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage)
            throw std::runtime_error("FreeImage ran out of memory");
    };
    dialogs.AnswerMessageBox([this] { form->ActionClear->trigger(); });
    GetParam().select(*this, 2);

    EXPECT_EQ(dialogs.CallsOf(Kind::MessageBox).size(), 1);
    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->FileListBox->Count(), 0);
    EXPECT_EQ(form->PicListView->Count(), 0);
    ExpectSelected(-1);
    EXPECT_FALSE(log.paths.contains(QStringLiteral("sorry.jpg")));
}

// A newer selection made while an older display's FreeImage error is shown is the one that
// stands once the box closes: its picture in the pane, its scale, both lists on it.
TEST_P(SelectFromList, ANewerSelectionWhileTheFreeImageErrorIsShownKeepsItsPicture)
{
    AddEntries(1);
    AddEntryFor(dir.filePath(QStringLiteral("not-a-picture.jpg")));
    Fixture::WriteBytes(form->FileListBox->Item(1), "words, not pixels\n");
    // Large enough to be scaled, so every field the older display would write differs.
    const QString large = dir.filePath(QStringLiteral("large.png"));
    QImage image(900, 600, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(large));
    AddEntryFor(large);
    log.onLoad = [](const QString&, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage)
            throw std::runtime_error("FreeImage ran out of memory");
    };
    dialogs.AnswerMessageBox([this] { GetParam().select(*this, 2); });
    GetParam().select(*this, 1);

    ASSERT_EQ(dialogs.CallsOf(Kind::MessageBox).size(), 1);
    EXPECT_EQ(form->Image->Picture().Width(), 900);
    EXPECT_EQ(form->Image->Picture().Height(), 600);
    EXPECT_EQ(form->EditFileName->text(), large);
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("50 %"));
    EXPECT_DOUBLE_EQ(Access::Scale(*form), 0.5);
    EXPECT_TRUE(form->Image->Proportional());
    ExpectSelected(2);
    EXPECT_EQ(log.paths.count(large), 1);
}

// A list that grows during the wait notice does not disturb the selection.
TEST_P(SelectFromList, AListExtendedDuringTheWaitNoticeKeepsTheSelection)
{
    AddEntries(3);
    bool extendedOverNotice = false;
    InNextTurn([this, &extendedOverNotice] {
        extendedOverNotice = ShowsNotice();
        AddEntries(3);
    });
    GetParam().select(*this, 2);
    ASSERT_TRUE(extendedOverNotice);
    EXPECT_EQ(log.paths, QStringList{PicturePath(2)});
    EXPECT_EQ(Shown(), 2);
    EXPECT_EQ(form->FileListBox->Count(), 6);
    ExpectSelected(2);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SelectFromList,
    ::testing::Values(SelectWay{"FileList", [](Selection& t, int i) { t.ClickLine(i); },
                                [](Selection& t, int i) { t.ClickThumbnail(i); }},
                      SelectWay{"Strip", [](Selection& t, int i) { t.ClickThumbnail(i); },
                                [](Selection& t, int i) { t.ClickLine(i); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Selections queued faster than pictures decode: each runs inside the message turn of the one
// before, and only the last is decoded.
struct BurstWay
{
    const char* name;
    std::function<void(Selection&, int)> queue; // queues a move to entry i
    std::function<void(Selection&)> start;      // selects entry 0
};

class SelectionBurst : public Selection, public ::testing::WithParamInterface<BurstWay>
{
};

TEST_P(SelectionBurst, EndsOnTheLastEntryWithBothListsAgreeing)
{
    constexpr int kMoves = 50;
    AddEntries(kMoves + 1);
    for (int i = 1; i <= kMoves; ++i)
        GetParam().queue(*this, i);
    GetParam().start(*this);
    QCoreApplication::processEvents();

    EXPECT_EQ(Shown(), kMoves);
    ExpectSelected(kMoves);
    EXPECT_EQ(form->EditFileName->text(), PicturePath(kMoves));
    // Every earlier selection gave way before decoding its picture.
    EXPECT_EQ(log.paths, QStringList{PicturePath(kMoves)});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SelectionBurst,
    ::testing::Values(BurstWay{"FileListArrowKeys",
                               [](Selection& t, int) {
                                   QCoreApplication::postEvent(t.form->FileListBox,
                                                               new QKeyEvent(QEvent::KeyPress,
                                                                             Qt::Key_Down,
                                                                             Qt::NoModifier));
                               },
                               [](Selection& t) { t.form->FileListBox->SetItemIndex(0); }},
                      BurstWay{"StripClicks",
                               [](Selection& t, int i) {
                                   t.InNextTurn([&t, i] { t.form->PicListView->SetItemIndex(i); });
                               },
                               [](Selection& t) { t.form->PicListView->SetItemIndex(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Selection, TheWaitNoticeFillsThePaneWithTheTextTopAtHalfHeight)
{
    AddEntries(2);
    QImage notice;
    log.onLoad = [&](const QString&, TDecodeKind) {
        notice = form->Image->Picture().Graphic().Image();
    };
    ClickLine(1);
    ASSERT_FALSE(notice.isNull());

    const int W = form->Image->width();
    const int H = form->Image->height();
    const qreal ratio = form->Image->devicePixelRatioF();
    ASSERT_EQ(ratio, 1.0) << "the pixel checks below count logical pixels";
    EXPECT_EQ(notice.size(), QSize(W, H));
    const QColor background = NoticeColour();

    // The text's ink lies in the lower half, starting just below the middle line: its box's
    // top, not its baseline or its middle, is at half height.
    int top = H;
    int bottom = -1;
    int left = W;
    int right = -1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (notice.pixelColor(x, y) != background) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    TImage measure;
    measure.resize(W, H);
    const int textWidth = measure.Canvas().TextWidth(kNotice);
    const QFontMetrics metrics(QFont(), &notice);
    ASSERT_GE(bottom, 0) << "no text was drawn";
    EXPECT_GE(top, H / 2);
    EXPECT_LT(top, H / 2 + metrics.ascent());
    EXPECT_LT(bottom, H / 2 + metrics.height());
    // Centred horizontally within the side bearings of its first and last glyph.
    EXPECT_GE(left, (W - textWidth) / 2);
    EXPECT_LE(right, (W - textWidth) / 2 + textWidth);
    EXPECT_LE(qAbs(left - (W - right - 1)), 4);
}

TEST_F(Selection, ANoticeWiderThanThePaneStartsLeftOfItByHalfTheExcessTruncated)
{
    AddEntries(2);
    // The width the notice takes in the pane's own font.
    TImage measure;
    measure.resize(100, 100);
    const int textWidth = measure.Canvas().TextWidth(kNotice);
    // Five pixels too narrow: (W - w) div 2 is -2, where a floor would give -3.
    const int paneWidth = textWidth - 5;
    const int total = form->Splitter->width() - form->Splitter->handleWidth();
    form->Splitter->setSizes({total - paneWidth, paneWidth});
    ASSERT_EQ(form->Image->width(), paneWidth);

    QImage notice;
    log.onLoad = [&](const QString&, TDecodeKind) {
        notice = form->Image->Picture().Graphic().Image();
    };
    ClickLine(1);
    ASSERT_FALSE(notice.isNull());

    TImage expected;
    expected.resize(form->Image->size());
    TCanvas& canvas = expected.Canvas();
    canvas.SetBrushColor(NoticeColour());
    canvas.FillRect({0, 0, paneWidth, form->Image->height()});
    canvas.TextOut(-2, form->Image->height() / 2, kNotice);
    EXPECT_EQ(notice, expected.Picture().Graphic().Image());
}

TEST_F(Selection, ClearingEmptiesTheListAndEntryZeroLoadsAgain)
{
    AddEntries(3);
    ClickLine(0);
    ASSERT_EQ(Shown(), 0);
    const QString path = form->EditFileName->text();
    const QString scale = form->ScaleEdit->text();
    const double scaleValue = Access::Scale(*form);
    log.paths.clear();

    form->ActionClear->trigger();
    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->FileListBox->Count(), 0);
    EXPECT_EQ(form->PicListView->Count(), 0);
    EXPECT_EQ(form->ImageListLarge->Count(), 0);
    EXPECT_EQ(form->EditFileName->text(), path);
    EXPECT_EQ(form->ScaleEdit->text(), scale);
    EXPECT_EQ(Access::Scale(*form), scaleValue);
    EXPECT_EQ(Access::CurrentIndex(*form), -1);
    EXPECT_TRUE(log.paths.isEmpty());

    // Entry 0 of the next list was entry 0 before too; it is loaded all the same.
    AddEntries(2);
    ClickLine(0);
    EXPECT_EQ(log.paths, QStringList{PicturePath(0)});
    EXPECT_EQ(Shown(), 0);
    ExpectSelected(0);
}

TEST_F(Selection, ALineWhoseThumbnailIsNotThereYetIsShownAndTheStripStays)
{
    AddEntries(3);
    ClickThumbnail(1);
    // A walk has added the path and not yet the thumbnail.
    form->FileListBox->Add(PicturePath(3));
    log.paths.clear();
    ClickLine(3);

    EXPECT_EQ(log.paths, QStringList{PicturePath(3)});
    EXPECT_EQ(Shown(), 3);
    EXPECT_EQ(Access::CurrentIndex(*form), 3);
    EXPECT_EQ(form->FileListBox->ItemIndex(), 3);
    EXPECT_EQ(form->PicListView->ItemIndex(), 1);
}

TEST_F(Selection, NothingToSelectPaintsAndLoadsNothing)
{
    struct Row
    {
        const char* what;
        int entries;
        int index;
    };
    const Row rows[] = {{"empty list", 0, 0}, {"negative index", 2, -1}, {"far negative", 2, -7}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        form->ActionClear->trigger();
        AddEntries(row.entries);
        QImage shown(30, 20, QImage::Format_RGB32);
        shown.fill(Qt::red);
        form->Image->Picture().Bitmap().SetImage(shown);
        log.paths.clear();
        Access::SelectPicture(*form, row.index);
        EXPECT_EQ(form->Image->Picture().Graphic().Image(), shown);
        EXPECT_TRUE(log.paths.isEmpty());
    }
}

// During a wait for a decode an assistive tool clears the list and then selects an entry
// (both held): after the wait the clearing runs first, and the selection, or a drop held as
// well, finds no entry of the old list to act on. Nothing of the old list is touched (the
// sanitizer build sees the strip item the clearing deleted), the lists stay parallel.
TEST_F(Selection, HeldCallsAfterAHeldClearingTouchNothingOfTheOldList)
{
    const QString dropped = PicturePath(7);
    struct Row
    {
        const char* way;
        std::function<void(Selection&)> act; // runs during the wait, after the clearing
        int entriesAfter;
    };
    const Row rows[] = {
        {"thumbnail through the accessible table",
         [](Selection& t) {
             QAccessibleInterface* strip =
                 QAccessible::queryAccessibleInterface(t.form->PicListView);
             ASSERT_TRUE(strip && strip->tableInterface());
             ASSERT_TRUE(strip->tableInterface()->selectRow(3));
         },
         0},
        {"posted thumbnail selection",
         [](Selection& t) {
             QMetaObject::invokeMethod(
                 t.form.get(), [&t] { t.form->PicListView->SetItemIndex(2); },
                 Qt::QueuedConnection);
         },
         0},
        {"line", [](Selection& t) { t.form->FileListBox->SetItemIndex(3); }, 0},
        {"drop",
         [&dropped](Selection& t) {
             QMimeData data;
             data.setUrls({QUrl::fromLocalFile(dropped)});
             const QPoint at = t.form->rect().center();
             QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
             QCoreApplication::sendEvent(t.form.get(), &enter);
             QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
             QCoreApplication::sendEvent(t.form.get(), &drop);
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        AddEntries(5);
        ClickThumbnail(1);
        ASSERT_EQ(Shown(), 1);
        log.paths.clear();
        {
            TApplication::TWaitScope wait;
            form->ActionClear->trigger();
            row.act(*this);
            // The wait's turns: what is posted comes, and is held.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(form->FileListBox->Count(), 5) << "the clearing ran during the wait";
        }
        for (int i = 0; i < 3; ++i)
            TApplication::ProcessMessages();

        ExpectParallel();
        EXPECT_EQ(form->FileListBox->Count(), row.entriesAfter);
        if (row.entriesAfter == 0) {
            ExpectSelected(-1);
            EXPECT_TRUE(form->Image->Picture().Empty());
            EXPECT_TRUE(log.paths.isEmpty()) << qPrintable(log.paths.join(", "));
        } else {
            EXPECT_EQ(form->FileListBox->Item(0), dropped);
            ExpectSelected(0);
            EXPECT_EQ(Shown(), 7);
        }
        form->ActionClear->trigger();
    }
}

// The window goes idle until every helper has taken what was asked of it ahead.
void Settle(TDecoderClient& client)
{
    for (int quiet = 0, last = -1; quiet < 10; QTest::qWait(20)) {
        TApplication::ProcessMessages();
        quiet = client.RequestsSent() == last ? quiet + 1 : 0;
        last = client.RequestsSent();
    }
}

// Once the window is idle after a display, the entries on either side are decoded for the
// pane: selecting one of them asks the decoder for nothing new, yet the wait notice is
// painted and its message turn runs as for any selection. A clearing drops them.
TEST_F(Selection, TheShownEntrysNeighboursAreReadyBeforeTheyAreSelected)
{
    AddEntries(5);
    TDecoderClient& client = TDecoderClient::Shared();
    ClickLine(2);
    ASSERT_EQ(Shown(), 2);
    for (const int next : {3, 2, 1}) {
        Settle(client);
        const int sent = client.RequestsSent();
        bool turnRan = false;
        InNextTurn([&] { turnRan = true; });
        std::vector<bool> noticeShown;
        log.onLoad = [&](const QString&, TDecodeKind) { noticeShown.push_back(ShowsNotice()); };
        ClickLine(next);
        log.onLoad = nullptr;
        EXPECT_EQ(Shown(), next);
        ExpectSelected(next);
        EXPECT_EQ(client.RequestsSent(), sent) << "entry " << next << " was decoded ahead";
        EXPECT_TRUE(turnRan);
        EXPECT_EQ(noticeShown, std::vector<bool>{true});
    }
    Settle(client);
    // The shown picture and two neighbours, no more.
    EXPECT_EQ(client.AheadCount(), 2);
    form->ActionClear->trigger();
    EXPECT_EQ(client.AheadCount(), 0);
}

// What was decoded ahead is not used once it no longer fits: a file rewritten since is
// decoded again, a pane that changed size asks for its neighbours at the new size, and a new
// gathering starts with nothing kept.
TEST_F(Selection, WhatWasDecodedAheadGoesWithAChangedFileAResizedPaneOrAGathering)
{
    AddEntries(5);
    TDecoderClient& client = TDecoderClient::Shared();
    ClickLine(2);
    Settle(client);

    QImage rewritten(23, 10, QImage::Format_RGB32);
    rewritten.fill(Qt::black);
    ASSERT_TRUE(rewritten.save(PicturePath(3)));
    int sent = client.RequestsSent();
    ClickLine(3);
    EXPECT_EQ(client.RequestsSent(), sent + 1);
    EXPECT_EQ(form->Image->Picture().Graphic().Image().pixelColor(0, 0), QColor(Qt::black));
    Settle(client);

    sent = client.RequestsSent();
    const QList<int> across = form->Splitter->sizes();
    form->Splitter->setSizes({across[0] - 60, across[1] + 60});
    Settle(client);
    EXPECT_EQ(client.RequestsSent(), sent + 2) << "both neighbours, for the new size";
    sent = client.RequestsSent();
    ClickLine(4);
    EXPECT_EQ(Shown(), 4);
    EXPECT_EQ(client.RequestsSent(), sent);
    Settle(client);
    ASSERT_GT(client.AheadCount(), 0);

    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    QImage only(30, 10, QImage::Format_RGB32);
    only.fill(Qt::white);
    ASSERT_TRUE(only.save(other.filePath(QStringLiteral("only.png"))));
    dialogs.AnswerDirectory(other.path());
    form->ActionOpenDir->trigger();
    ASSERT_EQ(form->FileListBox->Count(), 1);
    EXPECT_EQ(client.AheadCount(), 0);
}

// A file that fails ahead costs nothing while it is not selected, and when it is, only its
// FreeImage step: the platform's failure was already in hand.
TEST_F(Selection, AFileThatFailsAheadIsPaidForOnceWhenSelected)
{
    AddEntry(0);
    const QString broken =
        Fixture::WriteBytes(dir.filePath(QStringLiteral("broken.png")), "this is not a picture\n");
    AddEntryFor(broken);
    AddEntry(2);
    TDecoderClient& client = TDecoderClient::Shared();
    ClickLine(0);
    Settle(client);
    EXPECT_FALSE(log.paths.contains(broken));

    log.paths.clear();
    const int sent = client.RequestsSent();
    ClickLine(1);
    EXPECT_EQ(log.paths, QStringList({broken, broken}));
    EXPECT_EQ(client.RequestsSent(), sent + 1);
    EXPECT_TRUE(form->Image->Picture().Empty());
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_TRUE(dialogs.Calls().isEmpty());
    ExpectSelected(1);
}
} // namespace
