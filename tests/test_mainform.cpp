/*
 * Tests the main window from the outside: its first caption and global pointer, its starting
 * state, where each widget sits and how big it is, its colours, menu and action list, closing,
 * error dialogs, resizing, splitters, tab order and screen-reader names. Most tests use the
 * MainWindow fixture, which builds on TWindowFixture and uses its form and dialogs members. A test
 * queues dialog answers on dialogs before it triggers a command, then reads the recorded questions
 * back through Calls and CallsOf. Access reaches the form's private state, such as Busy, so a test
 * can read it or force it.
 */
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowFixture.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using Access = TMainFormTestAccess;
using Answer = TDialogs::Answer;
using Kind = TScriptedDialogs::Kind;

namespace {

// Panel1 and both splitter handles are expected to fill with this colour, and the panes beside the
// handles must not use it.
const QColor kInactiveBorder(244, 247, 252);

// Adds two helpers to the shared window fixture: choosing a File menu item by mouse, and setting
// an exact client-area size.
class MainWindow : public TWindowFixture
{
public:
    // Opens File and clicks the item, as a person would.
    void Choose(QAction* item)
    {
        QMenu* menu = form->File1;
        // The click goes to the centre of the File title's rectangle in the menu bar, so it takes
        // the same path as a real user click and not a direct trigger.
        const QRect title = form->MainMenu1->actionGeometry(menu->menuAction());
        QTest::mouseClick(form->MainMenu1, Qt::LeftButton, {}, title.center());
        // ASSERT_TRUE in a void helper returns early on failure, so no item is clicked in a popup
        // that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        // Waiting for the popup to close lets the next Choose start from a closed menu bar.
        QTRY_VERIFY(!menu->isVisible());
    }

    void ResizeClientArea(int width, int height)
    {
        // The menu bar's height is added so the central widget gets exactly width by height. For
        // example, ResizeClientArea(640, 489) resizes the form to 489 plus the menu bar height.
        // QTRY_COMPARE waits because the layout may settle only after further events.
        form->resize(width, height + form->MainMenu1->height());
        QTRY_COMPARE(form->centralWidget()->size(), QSize(width, height));
    }
};

// Records the caption at the moment the window is first shown.
class TFirstShowCaption : public QObject
{
public:
    // The window title copied at the first Show event.
    QString caption;
    // Stays true after the first Show, so a later Show cannot overwrite the caption.
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && !seen) {
            seen = true;
            caption = static_cast<QWidget*>(watched)->windowTitle();
        }
        // Returning false passes every event on to the window.
        return false;
    }
};

} // namespace

// The probe is installed before show(), so it sees the very first Show event and proves the title
// was already set at that point, not only afterwards.
TEST(MainFormCreation, CaptionIsTheProgramTitleFromTheFirstShow)
{
    TFirstShowCaption probe;
    TMainForm window(TDecoderClient::Shared());
    window.installEventFilter(&probe);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kestrava 0.02"));
    // Constructing the form sets the global ::MainForm to the new window.
    EXPECT_EQ(::MainForm, &window);
    window.show();
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.caption, QStringLiteral("Kestrava 0.02"));
    EXPECT_EQ(sprogramtitle(), QStringLiteral("Kestrava 0.02"));
    EXPECT_EQ(sselectimagedir(), QStringLiteral("Select directory to add images from"));
    EXPECT_EQ(sselectimagedirrec(),
              QStringLiteral("Select directory to recursively add images from"));
}

TEST_F(MainWindow, StartsWithTheBrowserStateAndEmptyControls)
{
    // The scale starts at 0.0, which the scale field shows as "0 %". The thumbnail size of 60
    // matches the image list's 60 by 60 cells.
    EXPECT_EQ(Access::Scale(*form), 0.0);
    EXPECT_EQ(Access::CurrentIndex(*form), -1);
    EXPECT_EQ(Access::ThumbSize(*form), 60);
    EXPECT_FALSE(Access::Busy(*form));
    EXPECT_FALSE(Access::StopRequested(*form));

    EXPECT_EQ(form->ImageListLarge->Width(), 60);
    EXPECT_EQ(form->ImageListLarge->Height(), 60);
    EXPECT_EQ(form->ImageListLarge->Count(), 0);
    EXPECT_EQ(form->PicListView->LargeImages(), form->ImageListLarge);
    EXPECT_EQ(form->PicListView->ViewStyle(), TViewStyle::vsIcon);

    // The pane centres its picture; the display switches Proportional per picture.
    EXPECT_TRUE(form->Image->Center());
    EXPECT_FALSE(form->Image->Stretch());
    EXPECT_FALSE(form->Image->Proportional());

    // The Stop button starts disabled while Busy is false. The tab-order test relies on this,
    // because a disabled button is skipped by Tab.
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_TRUE(form->ButtonOpenTestFolder->isEnabled());
    EXPECT_EQ(form->ButtonBreak->text(), QStringLiteral("Stop"));
    EXPECT_EQ(form->ButtonOpenTestFolder->text(), QStringLiteral("Open Test Folder"));
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Scale:"));
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("0 %"));
    EXPECT_TRUE(form->EditFileName->text().isEmpty());
    EXPECT_EQ(form->FileListBox->count(), 0);
    EXPECT_EQ(form->PicListView->count(), 0);
    EXPECT_EQ(form->PicListView->editTriggers(), QAbstractItemView::NoEditTriggers);

    EXPECT_EQ(form->OpenDialogImage->Options(), TOpenOption::ofAllowMultiSelect |
                                                    TOpenOption::ofEnableSizing |
                                                    TOpenOption::ofViewDetail);
}

TEST_F(MainWindow, ComponentsSitInTheirContainers)
{
    struct Row
    {
        QWidget* child;
        QWidget* parent;
    };
    // Each row pairs a widget with the parent it must have. Both splitters and all four panels are
    // checked, not only the leaf controls.
    const Row rows[] = {
        {form->Panel1, form->centralWidget()},
        {form->EditFileName, form->Panel1},
        {form->SplitterHoriz, form->centralWidget()},
        {form->Panel2, form->SplitterHoriz},
        {form->Splitter, form->Panel2},
        {form->FileListBox, form->Splitter},
        {form->Image, form->Splitter},
        {form->Panel3, form->SplitterHoriz},
        {form->PicListView, form->Panel3},
        {form->Panel4, form->Panel3},
        {form->Label1, form->Panel4},
        {form->ScaleEdit, form->Panel4},
        {form->ButtonBreak, form->Panel4},
        {form->ButtonOpenTestFolder, form->Panel4},
    };
    for (const Row& row : rows) {
        ASSERT_NE(row.child, nullptr);
        // The widget's object name is streamed into the failure message, so a bad row names its
        // widget.
        EXPECT_EQ(row.child->parentWidget(), row.parent) << qPrintable(row.child->objectName());
    }
    // A splitter with Qt::Vertical orientation stacks its widgets top to bottom. So the splitter
    // named SplitterHoriz puts Panel2 above Panel3, and Splitter places the file list beside the
    // picture.
    EXPECT_EQ(form->SplitterHoriz->orientation(), Qt::Vertical);
    EXPECT_EQ(form->SplitterHoriz->widget(0), form->Panel2);
    EXPECT_EQ(form->SplitterHoriz->widget(1), form->Panel3);
    EXPECT_EQ(form->Splitter->orientation(), Qt::Horizontal);
    EXPECT_EQ(form->Splitter->widget(0), form->FileListBox);
    EXPECT_EQ(form->Splitter->widget(1), form->Image);
    EXPECT_EQ(form->menuBar(), form->MainMenu1);
}

TEST_F(MainWindow, StoredBoundsGiveTheClientArea)
{
    // The heights add up to the 489-pixel client area: Panel1 at 24, then Panel2 at 377, the
    // 2-pixel handle and Panel3 at 86 (24 + 377 + 2 + 86 = 489). The widths add up too: 183 for
    // the file list, 5 for the handle and 450 for the picture give 638, which is the 640 width
    // less a 1-pixel bevel on each side.
    EXPECT_EQ(form->centralWidget()->size(), QSize(640, 489));
    struct Row
    {
        QWidget* widget;
        QRect bounds;
    };
    const Row rows[] = {
        {form->Panel1, {0, 0, 640, 24}},
        {form->EditFileName, {6, 2, 628, 21}},
        {form->Label1, {8, 7, form->Label1->width(), form->Label1->height()}},
        {form->ScaleEdit, {54, 4, 48, 21}},
        {form->ButtonBreak, {8, 28, 96, 25}},
        {form->ButtonOpenTestFolder, {8, 56, 96, 25}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.widget->geometry(), row.bounds) << qPrintable(row.widget->objectName());
    EXPECT_EQ(form->Panel2->height(), 377);
    EXPECT_EQ(form->SplitterHoriz->handleWidth(), 2);
    EXPECT_EQ(form->Panel3->height(), 86);
    EXPECT_EQ(form->Panel3->minimumHeight(), 60);
    // Inside the 1-pixel bevels of Panel2 and Panel3.
    EXPECT_EQ(form->FileListBox->width(), 183);
    EXPECT_EQ(form->Splitter->handleWidth(), 5);
    EXPECT_EQ(form->Image->width(), 450);
    // The strip and Panel4 share Panel3's inner width: 527 + 111 = 638. Its height is 86 less the
    // two bevel pixels.
    EXPECT_EQ(form->PicListView->size(), QSize(527, 84));
    EXPECT_EQ(form->Panel4->width(), 111);
    // The label fits its text and ends before the scale field.
    EXPECT_GE(form->Label1->width(), form->Label1->fontMetrics().horizontalAdvance("Scale:"));
    EXPECT_LE(form->Label1->geometry().right(), form->ScaleEdit->x());
}

TEST_F(MainWindow, SystemColoursArePaintedByTheirControls)
{
    EXPECT_TRUE(form->Panel1->autoFillBackground());
    EXPECT_EQ(form->Panel1->palette().color(QPalette::Window), kInactiveBorder);
    EXPECT_TRUE(form->Panel2->autoFillBackground());
    // Panel2 fills with the application's Button colour, and the path field's Base colour is the
    // ToolTipBase colour. Both come from the application palette, not fixed values.
    EXPECT_EQ(form->Panel2->palette().color(QPalette::Window),
              QApplication::palette().color(QPalette::Button));
    EXPECT_EQ(form->EditFileName->palette().color(QPalette::Base),
              QApplication::palette().color(QPalette::ToolTipBase));
    for (QSplitter* splitter : {form->SplitterHoriz, form->Splitter}) {
        // handle(1) is the handle drawn between a splitter's first and second widgets.
        QSplitterHandle* handle = splitter->handle(1);
        EXPECT_TRUE(handle->autoFillBackground());
        EXPECT_EQ(handle->palette().color(QPalette::Window), kInactiveBorder);
        // The panes keep their own colours.
        EXPECT_NE(splitter->widget(1)->palette().color(QPalette::Window), kInactiveBorder);
    }
    // What the screen shows inside Panel2, beside the picture pane.
    const QImage grab = form->Panel2->grab().toImage();
    // The grab checks the painted pixels, not only the palette, so a panel that sets a colour but
    // never fills it would fail here.
    EXPECT_EQ(grab.pixelColor(grab.width() - 3, grab.height() / 2),
              form->Panel2->palette().color(QPalette::Window));
    EXPECT_EQ(form->SplitterHoriz->handle(1)->cursor().shape(), Qt::SplitVCursor);
}

TEST_F(MainWindow, MenuFileListsItsFiveItemsInOrder)
{
    const QList<QAction*> bar = form->MainMenu1->actions();
    // The bar holds only the File menu.
    ASSERT_EQ(bar.size(), 1);
    EXPECT_EQ(bar[0], form->File1->menuAction());
    EXPECT_EQ(form->File1->title(), QStringLiteral("File"));

    const QList<QAction*> items = form->File1->actions();
    // MenuItem1 is the Clear item. The menu order puts Clear fourth and Exit last.
    const QList<QAction*> expected = {form->MIOpen, form->MIOPenDir, form->OpenDirRecursiv,
                                      form->MenuItem1, form->MIQuit};
    EXPECT_EQ(items, expected);
    QStringList captions;
    for (QAction* item : items) {
        captions << item->text();
        EXPECT_FALSE(item->isSeparator());
        EXPECT_TRUE(item->shortcut().isEmpty());
        EXPECT_TRUE(item->isEnabled());
    }
    // The menu captions can differ from the captions of their actions: the menu says "Open Dir"
    // where the action says "Open Directory".
    EXPECT_EQ(captions, (QStringList{"Open", "Open Dir", "Open Dir Recursively", "Clear", "Exit"}));
}

TEST_F(MainWindow, ActionListHoldsTheFiveActions)
{
    // The list order is not the menu order, because Exit comes third here. The next test indexes
    // its spies by this list order.
    const QList<QAction*> expected = {form->ActionOpen, form->ActionOpenDir, form->ActionExit,
                                      form->ActionClear, form->ActionOpenAllSubDirs};
    EXPECT_EQ(form->ActionList1->actions(), expected);
    QStringList captions;
    for (QAction* action : expected) {
        captions << action->text();
        EXPECT_TRUE(action->isEnabled());
        EXPECT_FALSE(action->isCheckable());
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    EXPECT_EQ(captions,
              (QStringList{"Open", "Open Directory", "Exit", "Clear", "Open Dir Recursively"}));
}

TEST_F(MainWindow, EachMenuChoiceExecutesItsActionOnce)
{
    const std::pair<QAction*, QAction*> links[] = {
        {form->MIOpen, form->ActionOpen},
        {form->MIOPenDir, form->ActionOpenDir},
        {form->OpenDirRecursiv, form->ActionOpenAllSubDirs},
        {form->MenuItem1, form->ActionClear},
        {form->MIQuit, form->ActionExit},
    };
    // Each command's first dialog is cancelled, so only the choice itself is seen.
    dialogs.AnswerFiles({});
    dialogs.AnswerDirectory({});
    dialogs.AnswerDirectory({});
    dialogs.AnswerConfirm(Answer::Cancel); // for Exit
    for (const auto& [item, action] : links) {
        // The spies are rebuilt on every pass, so each count covers one menu choice only.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (QAction* other : form->ActionList1->actions())
            spies.push_back(std::make_unique<QSignalSpy>(other, &QAction::triggered));
        Choose(item);
        for (int i = 0; i < int(spies.size()); ++i) {
            // Index i finds the right action because the spies were created in the same actions()
            // order.
            QAction* other = form->ActionList1->actions()[i];
            EXPECT_EQ(spies[i]->count(), other == action ? 1 : 0)
                << qPrintable(item->objectName()) << " -> " << qPrintable(other->objectName());
        }
    }
    // Exit's handler ran once: one question.
    EXPECT_EQ(dialogs.CallsOf(Kind::Confirm).size(), 1);
    // The cancelled confirm kept the window open through the whole loop.
    EXPECT_TRUE(form->isVisible());
}

// The three ways a window is asked to close.
struct CloseWay
{
    // Becomes the suffix of the test name for each instance.
    const char* name;
    // Makes one close request. The test object is passed in so the menu path can use Choose.
    std::function<void(MainWindow&, TMainForm&)> request;
};

class MainFormClose : public MainWindow, public ::testing::WithParamInterface<CloseWay>
{
};

TEST_P(MainFormClose, AsksFirstAndOnlyOkCloses)
{
    const auto request = GetParam().request;

    // With Cancel queued, the first request must ask exactly once and leave the window open. With
    // Ok, the second request must close it and set Terminating.
    dialogs.AnswerConfirm(Answer::Cancel);
    request(*this, *form);
    ASSERT_EQ(dialogs.CallsOf(Kind::Confirm).size(), 1);
    const auto question = dialogs.CallsOf(Kind::Confirm)[0];
    EXPECT_EQ(question.text, QStringLiteral("Close this Program ?"));
    EXPECT_EQ(question.parent, form.get());
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(TApplication::Terminating());

    dialogs.AnswerConfirm(Answer::Ok);
    request(*this, *form);
    EXPECT_EQ(dialogs.CallsOf(Kind::Confirm).size(), 2);
    // QTRY_VERIFY waits, because the close can finish only after the event loop runs.
    QTRY_VERIFY(!form->isVisible());
    EXPECT_TRUE(TApplication::Terminating());
}

TEST_P(MainFormClose, RefusesSilentlyWhileBusy)
{
    // Busy is forced on through Access, without starting any real work.
    Access::Busy(*form) = true;
    GetParam().request(*this, *form);
    // Pending events are processed before the checks, so a delayed question or close would still
    // be seen.
    QApplication::processEvents();
    EXPECT_TRUE(dialogs.Calls().isEmpty());
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(TApplication::Terminating());

    // Once Busy is cleared, a normal confirmed close must work, so an earlier refusal does not
    // block a later close.
    Access::Busy(*form) = false;
    dialogs.AnswerConfirm(Answer::Ok);
    GetParam().request(*this, *form);
    QTRY_VERIFY(!form->isVisible());
}

// The last argument builds each instance's name from CloseWay::name, giving suffixes such as
// /MenuExit.
INSTANTIATE_TEST_SUITE_P(
    Ways, MainFormClose,
    ::testing::Values(CloseWay{"MenuExit",
                               [](MainWindow& test, TMainForm& w) { test.Choose(w.MIQuit); }},
                      CloseWay{"CloseBox", [](MainWindow&, TMainForm& w) { w.close(); }},
                      CloseWay{"SystemClose",
                               [](MainWindow&, TMainForm& w) {
                                   // What the window system sends for its close box and close
                                   // command.
                                   QCloseEvent close;
                                   // The event goes to the platform window handle, not the widget,
                                   // which is the route a close from the window system takes.
                                   QCoreApplication::sendEvent(w.windowHandle(), &close);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, ConfirmedCloseDuringARunningHandlerWaitsForItsEnd)
{
    // Standard error is captured so the test can check that the late exception's message is
    // written there.
    testing::internal::CaptureStderr();
    dialogs.AnswerConfirm(Answer::Ok);
    // A long handler whose message turn lets the user close the window.
    TApplication::Guarded(form.get(), [&] {
        form->close();
        EXPECT_TRUE(TApplication::Terminating());
        EXPECT_TRUE(form->isVisible());
        // A second request neither asks again nor closes early.
        form->close();
        EXPECT_TRUE(form->isVisible());
        // Past the close, an escaping exception gets no dialog.
        TApplication::Guarded(form.get(), [] { throw std::runtime_error("late failure"); });
        EXPECT_TRUE(form->isVisible());
    });
    // The window hides once the outer Guarded call has returned. Only one confirm was asked in
    // total, and no exception box was shown.
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(dialogs.CallsOf(Kind::Confirm).size(), 1);
    EXPECT_TRUE(dialogs.CallsOf(Kind::ExceptionBox).isEmpty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("late failure"), std::string::npos);
}

TEST_F(MainWindow, ExceptionInAHandlerShowsTheDialogAndOkGoesOn)
{
    // The queued confirm throws while it is being shown, so the exception comes out of the Exit
    // handler and reaches the exception box.
    dialogs.AnswerConfirm(Answer::Ok, [] { throw std::runtime_error("Disk on fire"); });
    dialogs.AnswerException(Answer::Ok);
    Choose(form->MIQuit);

    ASSERT_EQ(dialogs.CallsOf(Kind::ExceptionBox).size(), 1);
    const auto shown = dialogs.CallsOf(Kind::ExceptionBox)[0];
    // The box text is the exception message with a full stop added, followed by the two choices.
    EXPECT_EQ(shown.text, QStringLiteral("Disk on fire.\n\nPress OK to ignore and risk data "
                                         "corruption.\nPress Cancel to kill the program."));
    EXPECT_EQ(shown.caption, QStringLiteral("test_mainform"));
    // The failed question is no consent: the window stays and works on.
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(TApplication::Terminating());
    // A handler depth of 0 shows the guard was fully unwound after the exception.
    EXPECT_EQ(TApplication::HandlerDepth(), 0);

    // An ordinary confirmed Exit still closes the window afterwards.
    dialogs.AnswerConfirm(Answer::Ok);
    Choose(form->MIQuit);
    QTRY_VERIFY(!form->isVisible());
}

TEST_F(MainWindow, ResizeKeepsThePathFieldInsidePanel1AndRelaysTheStrip)
{
    // The sizes include a return to the starting 640 by 489 and a client area narrower than the
    // starting layout.
    const QSize sizes[] = {{800, 600}, {640, 489}, {1000, 489}, {300, 200}, {641, 700}};
    for (const QSize& size : sizes) {
        // The layout count is read before each resize, so each size must lay out the strip again.
        const int layouts = form->PicListView->LayoutCount();
        ResizeClientArea(size.width(), size.height());
        const int panel = form->Panel1->width();
        EXPECT_EQ(panel, form->centralWidget()->width());
        EXPECT_EQ(form->EditFileName->x(), 6);
        // The path field keeps 6 pixels on each side. At 800 wide it sits at x 6 with width 788.
        EXPECT_EQ(form->EditFileName->width(), panel - 12) << "at width " << panel;
        EXPECT_EQ(form->PicListView->ViewStyle(), TViewStyle::vsIcon);
        QTRY_VERIFY(form->PicListView->LayoutCount() > layouts);
    }
}

TEST_F(MainWindow, WideningGrowsOnlyTheFileListAndTheStrip)
{
    // Adding 100 pixels of width goes to the file list (183 to 283) and the strip (527 to 627).
    // The picture pane, Panel4 and Panel2's height stay the same.
    ResizeClientArea(740, 489);
    EXPECT_EQ(form->Panel1->width(), 740);
    EXPECT_EQ(form->Panel2->width(), 740);
    EXPECT_EQ(form->Panel3->width(), 740);
    EXPECT_EQ(form->FileListBox->width(), 283);
    EXPECT_EQ(form->Image->width(), 450);
    EXPECT_EQ(form->PicListView->width(), 627);
    EXPECT_EQ(form->Panel4->width(), 111);
    EXPECT_EQ(form->Panel2->height(), 377);
}

TEST_F(MainWindow, HeightChangesOnlyTheThumbnailArea)
{
    const struct
    {
        int clientHeight;
        int panel3;
    } rows[] = {{589, 186}, {469, 66}, {489, 86}};
    for (const auto& row : rows) {
        ResizeClientArea(640, row.clientHeight);
        EXPECT_EQ(form->Panel1->height(), 24);
        EXPECT_EQ(form->Panel2->height(), 377);
        EXPECT_EQ(form->Panel3->height(), row.panel3);
    }
}

namespace {
// Drags a splitter's handle by delta pixels along its orientation.
void DragHandle(QSplitter* splitter, int delta)
{
    // Only handle(1) is dragged, the handle between the first two widgets. Both splitters here
    // hold two widgets.
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint from = handle->rect().center();
    // The offset is applied along the splitter's own axis, so a negative delta moves the handle
    // left or up.
    const QPoint to = splitter->orientation() == Qt::Horizontal ? from + QPoint(delta, 0)
                                                                : from + QPoint(0, delta);
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    QTest::mouseMove(handle, to);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, to);
}
} // namespace

TEST_F(MainWindow, SplitterResizesThePicturePaneAndTheFileListTakesTheRest)
{
    // Moving the handle 50 pixels left widens the picture from 450 to 500 and narrows the file
    // list from 183 to 133.
    DragHandle(form->Splitter, -50);
    EXPECT_EQ(form->Image->width(), 500);
    EXPECT_EQ(form->FileListBox->width(), 133);
    // The pane keeps its new width when the window widens.
    ResizeClientArea(700, 489);
    EXPECT_EQ(form->Image->width(), 500);
    EXPECT_EQ(form->FileListBox->width(), 193);
}

TEST_F(MainWindow, HorizontalSplitterResizesThePictureAreaDownToTheThumbnailMinimum)
{
    // The 2-pixel handle is grabbed a pixel either side of where the drag starts.
    DragHandle(form->SplitterHoriz, -77);
    // A pull of 77 takes Panel2 from 377 to about 300. The sum of Panel2, the handle and Panel3
    // stays 465.
    EXPECT_NEAR(form->Panel2->height(), 300, 1);
    EXPECT_EQ(form->Panel2->height() + 2 + form->Panel3->height(), 489 - 24);
    // A 400-pixel push overshoots, so Panel3 stops at its 60-pixel minimum and Panel2 gets 489 -
    // 24 - 2 - 60 = 403.
    DragHandle(form->SplitterHoriz, 400);
    EXPECT_EQ(form->Panel3->height(), 60);
    EXPECT_EQ(form->Panel2->height(), 489 - 24 - 2 - 60);
}

TEST_F(MainWindow, TabMovesThroughTheControlsInTheirOrder)
{
    // The window must be active before the key clicks will move focus.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Every walk starts at the file list and records the focused widget after each Tab. The last
    // entry shows where the chain wraps round.
    auto walk = [&](int steps) {
        form->FileListBox->setFocus(Qt::TabFocusReason);
        QStringList order{QApplication::focusWidget()->objectName()};
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        return order;
    };
    EXPECT_EQ(walk(5), (QStringList{"FileListBox", "EditFileName", "PicListView", "ScaleEdit",
                                    "ButtonOpenTestFolder", "FileListBox"}));
    // Once enabled, the Stop button joins the chain after Open Test Folder, so the walk needs one
    // more step to get back to the file list.
    form->ButtonBreak->setEnabled(true);
    EXPECT_EQ(walk(6), (QStringList{"FileListBox", "EditFileName", "PicListView", "ScaleEdit",
                                    "ButtonOpenTestFolder", "ButtonBreak", "FileListBox"}));
}

TEST_F(MainWindow, EveryControlHasANameForScreenReaders)
{
    const std::pair<QWidget*, const char*> names[] = {
        {form->EditFileName, "Picture path"},
        {form->ScaleEdit, "Scale"},
        {form->FileListBox, "File list"},
        {form->PicListView, "Thumbnails"},
        {form->Image, "Picture"},
        {form->ButtonBreak, "Stop"},
        {form->ButtonOpenTestFolder, "Open Test Folder"},
    };
    for (const auto& [widget, name] : names)
        EXPECT_EQ(widget->accessibleName(), QString::fromLatin1(name)) << name;
    // The picture pane describes itself as "No picture" until it holds a picture.
    EXPECT_EQ(form->Image->accessibleDescription(), QStringLiteral("No picture"));

    // The pane describes what it shows.
    form->EditFileName->setText(QStringLiteral("/photos/a.jpg"));
    form->ScaleEdit->setText(QStringLiteral("50 %"));
    // The bitmap is given a 10 by 10 size so the picture is not empty, and Changed is emitted by
    // hand for the pane to react to.
    form->Image->Picture().Bitmap().SetSize(10, 10);
    emit form->Image->Picture().Changed();
    // The new description joins the path field's text and the scale field's text.
    EXPECT_EQ(form->Image->accessibleDescription(), QStringLiteral("/photos/a.jpg, scale 50 %"));
}
