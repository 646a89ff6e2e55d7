/*
 * Tests the application shell: the exception dialog's text, the Guarded handler's nesting and its
 * fallback to the dialog seam, the window icon, the Qt message boxes, the exit on Cancel, and the
 * paint pacer's throttling. A real message box runs its own modal loop, which blocks the call that
 * opens it, so each such test first calls WhenBoxOpens. That arms a timer which fires inside that
 * loop, reads the box and presses a key. TScriptedDialogs records each dialog call and answers
 * from a script, so no box opens.
 */
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/PaintPacer.h"
#include "support/ScriptedDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>

using Answer = TDialogs::Answer;

namespace {

// ExceptionDialogText puts this after the message and its full stop, so tests compare the whole
// shown text.
const QString kTail = QStringLiteral(
    "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.");

// Runs inspect on the next modal message box as soon as it is open, then lets it answer. A box
// that has not opened within five seconds is a failure; whatever modal window waits in its
// place is then closed, so that the test goes on to its own checks instead of hanging.
void WhenBoxOpens(std::function<void(QMessageBox*)> inspect)
{
    // The timer has no parent and deletes itself once it stops, so it outlives this function and
    // keeps ticking inside the dialog's modal loop.
    auto* poll = new QTimer;
    // Captured by value, so every tick measures against the same five seconds, counted from
    // arming.
    const QDeadlineTimer deadline(5000);
    QObject::connect(poll, &QTimer::timeout, [poll, inspect, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<QMessageBox*>(modal);
        // A modal widget that is not a message box also keeps the polling going until the
        // deadline.
        if (!box && !deadline.hasExpired())
            return;
        // Stopping before inspect keeps a later tick from answering the same box twice;
        // deleteLater is used because this runs inside the timer's own slot.
        poll->stop();
        poll->deleteLater();
        if (box) {
            inspect(box);
            return;
        }
        ADD_FAILURE() << "no message box opened within 5 s";
        // Closing it ends its modal loop, so the blocked call returns and the test's own checks
        // report the rest.
        if (modal)
            modal->close();
    });
    poll->start(10);
}

// The buttons of a box from left to right, as the user sees them.
QStringList ButtonsLeftToRight(QMessageBox* box)
{
    QList<QAbstractButton*> buttons = box->buttons();
    // Order is by each button's left edge in the box's coordinates, not by the order buttons()
    // returns.
    std::sort(buttons.begin(), buttons.end(), [box](QAbstractButton* a, QAbstractButton* b) {
        return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
    });
    QStringList texts;
    for (QAbstractButton* b : buttons)
        texts << b->text().remove(QLatin1Char('&'));
    return texts;
}

} // namespace

// A full stop is added unless the message already ends in '.': "Asks?" gains one and becomes
// "Asks?.", and "" becomes ".".
TEST(ExceptionDialog, TextAddsAFullStopOnlyWhereMissing)
{
    const struct
    {
        QString message;
        QString shown;
    } rows[] = {
        {"Disk on fire", "Disk on fire." + kTail},
        {"Already ends.", "Already ends." + kTail},
        {"Three dots...", "Three dots..." + kTail},
        {"Asks?", "Asks?." + kTail},
        {"", "." + kTail},
        {"Two\nlines", "Two\nlines." + kTail},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TApplication::ExceptionDialogText(row.message), row.shown)
            << qPrintable(row.message);
}

TEST(ExceptionDialog, MessageComesFromWhatOrNamesAnUnknownException)
{
    EXPECT_EQ(TApplication::ExceptionMessage(
                  std::make_exception_ptr(std::runtime_error("Größe unbekannt"))),
              QStringLiteral("Größe unbekannt"));
    // An exception that is not a std::exception, here the int 42, has no what() and is named
    // generically.
    EXPECT_EQ(TApplication::ExceptionMessage(std::make_exception_ptr(42)),
              QStringLiteral("Unknown exception"));
}

// Each Guarded level adds one to HandlerDepth. The inner throw is caught by the inner Guarded, so
// the outer lambda runs on to its own throw.
TEST(Guard, NestedHandlersCountAndAnInnerFailureLeavesTheOuterRunning)
{
    QStringList seen;
    TApplication::SetOnException(
        [&](std::exception_ptr e) { seen << TApplication::ExceptionMessage(e); });
    bool outerFinished = false;
    TApplication::Guarded(qApp, [&] {
        EXPECT_EQ(TApplication::HandlerDepth(), 1);
        TApplication::Guarded(qApp, [&] {
            EXPECT_EQ(TApplication::HandlerDepth(), 2);
            throw std::logic_error("inner");
        });
        EXPECT_EQ(TApplication::HandlerDepth(), 1);
        outerFinished = true;
        throw std::runtime_error("outer");
    });
    // Reset so later tests fall back to the standard dialog.
    TApplication::SetOnException(nullptr);
    EXPECT_TRUE(outerFinished);
    // The inner failure is reported first, before the outer one.
    EXPECT_EQ(seen, (QStringList{"inner", "outer"}));
    EXPECT_EQ(TApplication::HandlerDepth(), 0);
}

TEST(Guard, WithoutAHandlerTheStandardDialogShowsTheFailure)
{
    TScriptedDialogs dialogs;
    dialogs.AnswerException(Answer::Ok);
    TApplication::Guarded(qApp, [] { throw std::runtime_error("No handler installed"); });
    ASSERT_EQ(dialogs.Calls().size(), 1);
    EXPECT_EQ(dialogs.Calls()[0].text, "No handler installed." + kTail);
    // The caption is expected to be the test executable's name.
    EXPECT_EQ(dialogs.Calls()[0].caption, QStringLiteral("test_mainform_shell"));
}

TEST(Application, WindowIconComesFromTheResourcesInSixSizes)
{
    TApplication::Initialize();
    const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
    // The sizes are expected in this order, smallest first.
    EXPECT_EQ(sizes, (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {256, 256}}));
    EXPECT_FALSE(QApplication::windowIcon().pixmap(48, 48).isNull());
}

// The Qt dialogs behind the seam, answered by key as a person would.
TEST(QtDialogs, ConfirmationIsOkThenCancelWithOkDefaultAndEscapeCancelling)
{
    const struct
    {
        Qt::Key key;
        Answer answer;
    } rows[] = {{Qt::Key_Escape, Answer::Cancel}, {Qt::Key_Return, Answer::Ok}};
    // Escape must give Cancel, and Return must press the default button, OK.
    for (const auto& row : rows) {
        QString title, text;
        QStringList buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool okIsDefault = false;
        // The key is copied into the lambda because the lambda runs later, inside Confirm's modal
        // loop.
        WhenBoxOpens([&, key = row.key](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = ButtonsLeftToRight(box);
            okIsDefault = box->defaultButton() == box->button(QMessageBox::Ok);
            QTest::keyClick(box, key);
        });
        // Confirm blocks until the armed timer presses the key.
        EXPECT_EQ(TDialogs::Current().Confirm(nullptr, "Close this Program ?"), row.answer);
        EXPECT_EQ(title, QStringLiteral("Confirmation"));
        EXPECT_EQ(text, QStringLiteral("Close this Program ?"));
        EXPECT_EQ(icon, QMessageBox::Question);
        EXPECT_EQ(buttons, (QStringList{"OK", "Cancel"}));
        EXPECT_TRUE(okIsDefault);
    }
}

TEST(QtDialogs, ExceptionBoxHasTheErrorIconAndEscapeCancels)
{
    QString title;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenBoxOpens([&](QMessageBox* box) {
        title = box->windowTitle();
        icon = box->icon();
        buttons = ButtonsLeftToRight(box);
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(TDialogs::Current().ExceptionBox("kestrava", "x." + kTail), Answer::Cancel);
    EXPECT_EQ(title, QStringLiteral("kestrava"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, (QStringList{"OK", "Cancel"}));
}

TEST(QtDialogs, MessageBoxHasOneOkAndTheProgramsTitle)
{
    QString title;
    QStringList buttons;
    WhenBoxOpens([&](QMessageBox* box) {
        title = box->windowTitle();
        buttons = ButtonsLeftToRight(box);
        QTest::keyClick(box, Qt::Key_Return);
    });
    TDialogs::Current().MessageBox(nullptr, "Something to read");
    EXPECT_EQ(title, QStringLiteral("test_mainform_shell"));
    EXPECT_EQ(buttons, (QStringList{"OK"}));
}

// Cancel in the exception dialog ends the process at once, with exit code 0: nothing after
// it runs, not even the rest of the failed handler's caller.
TEST(MainFormDeathTest, CancelInTheExceptionDialogEndsTheProgramWithCodeZero)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // close() asks for confirmation; the script answers Ok and runs the throwing action, and
    // Cancel in the exception dialog must then exit with 0. Reaching fputs or exit(3) shows the
    // process went on.
    EXPECT_EXIT(
        {
            TScriptedDialogs dialogs;
            TMainForm window(TDecoderClient::Shared());
            window.show();
            dialogs.AnswerConfirm(Answer::Ok, [] { throw std::runtime_error("Disk on fire"); });
            dialogs.AnswerException(Answer::Cancel);
            window.close();
            std::fputs("still running\n", stderr);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// Counts its paints and remembers the value it last painted.
class TPaintedValue : public QWidget
{
public:
    // value is set by the test, painted keeps the value at the last paint (-1 means never
    // painted), and paints counts the paints.
    int value = 0;
    int painted = -1;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        painted = value;
        QPainter(this).fillRect(rect(), Qt::white);
    }
};
} // namespace

// A burst of changes is painted at most once an interval, the last one without being asked
// again; after a quiet moment two changes (the wait notice, then the picture) are each
// painted in the next turn.
TEST(PaintPacer, ABurstIsPaintedOnceAnIntervalAndItsLastChangeIsPainted)
{
    using namespace std::chrono_literals;
    TPaintedValue window;
    window.resize(100, 60);
    // Parented to the window, the pacer is deleted with it; 50 ms is the pacing interval.
    new TPaintPacer(&window, 50ms);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets the first exposure's paints finish, so the updates below start after a quiet moment.
    QTest::qWait(100);

    // Count from zero, so the two single changes below are the first two paints.
    window.paints = 0;
    for (const int value : {1, 2}) {
        window.value = value;
        window.update();
        // One turn of the event loop must be enough to paint the change.
        TApplication::ProcessMessages();
        EXPECT_EQ(window.painted, value) << "painted at once after a quiet moment";
    }

    QElapsedTimer clock;
    clock.start();
    // A 300 ms burst with an update on every turn.
    while (clock.elapsed() < 300) {
        ++window.value;
        window.update();
        TApplication::ProcessMessages();
    }
    // Subtracts the two paints of values 1 and 2.
    const int burst = window.paints - 2;
    EXPECT_GE(burst, 2);
    // At one paint per 50 ms, 300 ms allows 6, plus 2 for a paint at each end of the burst: at
    // most 8.
    EXPECT_LE(burst, 300 / 50 + 2) << window.value - 2 << " changes";
    // Over two intervals, so the held-back last change is painted.
    QTest::qWait(120);
    // The final value is painted although update() was not called again.
    EXPECT_EQ(window.painted, window.value);
}
