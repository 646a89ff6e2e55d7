#include "FreeBitmap.h"
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/IoThreads.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/PostedInput.h"
#include "support/StallingFiles.h"
#include "support/WindowFixture.h"
#include "system/FileAccess.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Access = TMainFormTestAccess;

namespace {

const QString kStopped = QStringLiteral("User pressed STOP Button");

// Lets the loop run until the condition holds, for at most five seconds; true once it held.
// Not asked once more after it held: a count of descriptors may have moved on by then, as
// the pane's neighbours open files of their own.
bool Eventually(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        if (condition())
            return true;
        QTest::qWait(5);
    }
    return condition();
}

// How many of this process's descriptors are open on files below the folder.
int OpenDescriptors(const QString& folder)
{
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        if (QFile::symLinkTarget(fds.filePath(fd)).startsWith(folder))
            ++n;
    }
    return n;
}

// A progressive JPEG of 20,000 empty refinement scans over 8192 x 8192: its decoder runs for
// minutes.
QByteArray HangingJpeg()
{
    QByteArray bytes("\xff\xd8\xff\xdb\x00\x43\x00", 7);
    bytes += QByteArray(64, '\x01');
    bytes += QByteArray("\xff\xc2\x00\x0b\x08\x20\x00\x20\x00\x01\x01\x11\x00", 13);
    bytes += QByteArray("\xff\xc4\x00\x14\x00\x01", 6);
    bytes += QByteArray(16, '\x00');
    bytes += QByteArray("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x01", 10);
    for (int i = 0; i < 20000; ++i)
        bytes += QByteArray("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x10", 10);
    bytes += QByteArray("\xff\xd9", 2);
    return bytes;
}

struct TWalkRecord
{
    QStringList lines;
    QStringList captions;
    QList<QImage> thumbnails;
    QString status;
};

class Stalls : public TWindowFixture
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
        QObject::connect(form->EditFileName, &QLineEdit::textChanged,
                         [this](const QString& text) { texts << text; });
    }
    void TearDown() override
    {
        TDecoderClient::Shared().SetTimeout(20s);
        TWindowFixture::TearDown();
    }

    // Pictures 8 pixels high and as wide as their place in the names plus 10; a name
    // ending in ".jpg" hangs its decoder, one ending in "/" is a folder.
    QString Make(const QString& root, const QStringList& names)
    {
        const QString base = FDir.filePath(root);
        int i = 0;
        for (const QString& name : names) {
            const QString path = base + QLatin1Char('/') + name;
            ++i;
            QDir().mkpath(name.endsWith('/') ? path : QFileInfo(path).absolutePath());
            if (name.endsWith(QStringLiteral(".png")))
                EXPECT_FALSE(Fixture::SaveWithQt(path, Fixture::PatternImage(10 + i, 8)).isEmpty());
            else if (name.endsWith(QStringLiteral(".jpg")))
                Fixture::WriteBytes(path, HangingJpeg());
        }
        return base;
    }

    TWalkRecord Walk(const QString& root)
    {
        dialogs.AnswerDirectory(root);
        form->ActionOpenAllSubDirs->trigger();
        TWalkRecord record;
        for (int i = 0; i < form->FileListBox->Count(); ++i)
            record.lines << form->FileListBox->Item(i).mid(root.size() + 1);
        for (int i = 0; i < form->PicListView->Count(); ++i)
            record.captions << form->PicListView->Item(i)->Caption();
        for (int i = 0; i < form->ImageListLarge->Count(); ++i)
            record.thumbnails << form->ImageListLarge->Pixmap(i).toImage();
        record.status = form->EditFileName->text();
        return record;
    }

    // What the strip holds for a file that could not be read: the empty frame.
    QImage EmptyFrame()
    {
        TImageList list;
        list.SetWidth(60);
        list.SetHeight(60);
        TImage holder;
        RenderThumbnail(TDecoderClient::Shared(), &holder,
                        FDir.filePath(QStringLiteral("no such file.png")), 60);
        list.Add(holder.Picture().Graphic());
        return list.Pixmap(0).toImage();
    }

    QString Root() const { return FDir.path(); }

    QStringList texts;
    TStalls stalls;

private:
    QTemporaryDir FDir;
};

const QStringList kTree = {"a.png", "b.png", "n.png", "m/c.png", "m/d.png", "z/e.png"};

// A walk through a stalling open and a stalling listing: while each stalls, the window
// paints and Qt's timers run, but a click and a command wait for their turn; the walk then
// gives what it gives without stalls, and asked for the stalled listing once, and the
// window's thread never met the file system.
TEST_F(Stalls, KeepTheWindowAliveHoldInputAndChangeNothingOfTheWalk)
{
    const QString root = Make(QStringLiteral("tree"), kTree);
    const TWalkRecord plain = Walk(root);
    ASSERT_EQ(plain.lines.size(), 6);

    stalls.Stall(root + "/b.png");
    stalls.Stall(root + "/m/");
    int paints = 0;
    struct TPainted : QObject
    {
        int* count;
        bool eventFilter(QObject*, QEvent* event) override
        {
            *count += event->type() == QEvent::Paint;
            return false;
        }
    } painted;
    painted.count = &paints;
    form->Image->installEventFilter(&painted);

    QPushButton other(QStringLiteral("other"));
    other.show();
    QStringList ran;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        TApplication::Guarded(&other, [&] { ran << QStringLiteral("click"); });
    });

    const int before = stalls.Calls(root + "/m/");
    int stallsSeen = 0;
    int ticksInStall = 0;
    int paintsInStall = 0;
    qsizetype ranBefore = 0;
    bool ranInStall = false;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // Only while the window waits for the call that stalls: the thumbnail of b.png for
        // its open, or the walk for the listing of m, which it enters after n.png.
        const QString at = form->EditFileName->text();
        const bool inStall =
            TApplication::Waiting() && stalls.Stalled() > 0 &&
            ((stallsSeen == 0 && at == root + "/b.png") ||
             (stallsSeen == 1 && at == root + "/n.png" && stalls.Calls(root + "/m/") > before));
        if (!inStall && ticksInStall == 0)
            return;
        if (++ticksInStall == 1) {
            ++stallsSeen;
            ranBefore = ran.size();
            PostClick(&other);
            QMetaObject::invokeMethod(
                &other,
                [&] { TApplication::Guarded(&other, [&] { ran << QStringLiteral("menu"); }); },
                Qt::QueuedConnection);
            paints = 0;
            form->Image->update();
        } else if (ticksInStall == 10) {
            paintsInStall += paints;
            ranInStall = ranInStall || ran.size() != ranBefore;
            ticksInStall = 0;
            stalls.ReleaseAll();
            stalls.Stall(root + (stallsSeen == 1 ? "/m/" : "/none"));
        }
    });
    // Nothing asked ahead, so that every stall is one the window waits for.
    form->SetThumbnailOptions({.Ahead = false});
    probe.start();
    const TWalkRecord stalled = Walk(root);
    probe.stop();
    form->SetThumbnailOptions({.Ahead = true});
    form->Image->removeEventFilter(&painted);

    EXPECT_EQ(stallsSeen, 2);
    EXPECT_GE(paintsInStall, 2) << "the pane repainted in each stall";
    EXPECT_FALSE(ranInStall) << "no input and no handler ran in a stall";
    EXPECT_EQ(stalled.lines, plain.lines);
    EXPECT_EQ(stalled.captions, plain.captions);
    EXPECT_EQ(stalled.status, plain.status);
    ASSERT_EQ(stalled.thumbnails.size(), plain.thumbnails.size());
    for (int i = 0; i < plain.thumbnails.size(); ++i)
        EXPECT_EQ(stalled.thumbnails[i], plain.thumbnails[i]) << "thumbnail " << i;
    EXPECT_EQ(stalls.Calls(root + "/m/") - before, 1) << "the stalled folder is listed once";
    EXPECT_EQ(stalls.OnWindowThread(), 0);
    ExpectParallel();
    for (int i = 0; i < 10 && ran.size() < 4; ++i)
        TApplication::ProcessMessages();
    EXPECT_EQ(ran, (QStringList{"click", "menu", "click", "menu"}))
        << "held, then run in their order";
}

struct TStopCase
{
    const char* name;
    // What stalls when Stop is pressed: a listing, an open, or (hangs) a decode.
    const char* stalls;
    bool hangs;
    // The entry last appended when it stalls.
    const char* at;
    QStringList gathered;
    // The entry whose thumbnail had not come, drawn as an unreadable file's; -1 when none.
    int emptyAt;
};

void PrintTo(const TStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopInAStall : public Stalls, public testing::WithParamInterface<TStopCase>
{
};

// Stop ends the walk within the message turn of its click, while the stall goes on: what
// had not come counts as empty, the stopping rules do the rest, and a file whose decode was
// cut short is not held against it.
TEST_P(StopInAStall, EndsTheWalkAtOnceWithTheStoppingRulesEntries)
{
    const TStopCase& c = GetParam();
    // The one that stalls is third: the neighbour of the first picture, decoded ahead for the
    // pane, is not.
    const QString third = c.hangs ? QStringLiteral("c.jpg") : QStringLiteral("c.png");
    const QString root =
        Make(QStringLiteral("tree"), {"a.png", "b.png", third, "n.png", "m/x.png", "z/y.png"});
    // Every folder below stalls, so what the rules still enter is empty.
    stalls.Stall(root + "/m/");
    stalls.Stall(root + "/z/");
    if (!c.hangs)
        stalls.Stall(root + '/' + c.stalls);
    const int descriptors = OpenDescriptors(Root());

    bool clicked = false;
    TLoadLog loads;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (clicked)
            return;
        // Once the walk is at the entry whose call stalls: in its wait, or in the turn before.
        const bool inStall =
            texts.contains(root + '/' + c.at) &&
            (c.hangs ? loads.paths.count(root + "/c.jpg") > 0
                     : stalls.Calls(root + '/' + c.stalls) > 0 && stalls.Stalled() > 0);
        if (!inStall)
            return;
        clicked = true;
        // As a click, or as an assistive tool presses the button.
        if (std::string(c.name) == "Listing") {
            QAccessibleInterface* button = QAccessible::queryAccessibleInterface(form->ButtonBreak);
            button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else {
            PostClick(form->ButtonBreak);
        }
    });
    probe.start();
    QElapsedTimer clock;
    clock.start();
    const TWalkRecord record = Walk(root);
    probe.stop();

    EXPECT_TRUE(clicked);
    EXPECT_LT(clock.elapsed(), 10'000) << "the hanging decode ran out its 20 s limit";
    if (!c.hangs) {
        EXPECT_GE(stalls.Stalled(), 1) << "the walk ended while the call still stalled";
    }
    EXPECT_EQ(record.lines, c.gathered);
    ExpectParallel();
    ASSERT_GE(texts.size(), 2);
    EXPECT_EQ(texts.mid(texts.size() - 2), (QStringList{kStopped, root + "/a.png"}));
    EXPECT_TRUE(Access::StopRequested(*form));
    if (c.emptyAt >= 0) {
        ASSERT_GT(record.thumbnails.size(), c.emptyAt);
        EXPECT_EQ(record.thumbnails[c.emptyAt], EmptyFrame()) << "drawn as an unreadable file";
    }

    stalls.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(Root()) == descriptors; }));
    if (c.hangs) {
        // Asked for again, rather than failed at once as a file that hung a helper.
        TDecoderClient& client = TDecoderClient::Shared();
        client.SetTimeout(300ms);
        const int sent = client.RequestsSent();
        EXPECT_FALSE(client.DecodePlatform(root + "/c.jpg", QSize(60, 60)).ok);
        EXPECT_EQ(client.RequestsSent(), sent + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Walk, StopInAStall,
    testing::Values(
        TStopCase{"Listing", "m/", false, "n.png", {"a.png", "b.png", "c.png", "n.png"}, -1},
        TStopCase{"Open", "c.png", false, "c.png", {"a.png", "b.png", "c.png"}, 2},
        TStopCase{"Decode", "", true, "c.jpg", {"a.png", "b.png", "c.jpg"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Clear and a new gathering drop what was asked ahead while it stalls: the old walk's stalled
// open is closed when it returns, nothing of it reaches the new list, no descriptor stays.
TEST_F(Stalls, ClearAndANewWalkDropWhatStallsAhead)
{
    QStringList many;
    for (int i = 0; i < 12; ++i)
        many << QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0'));
    const QString old = Make(QStringLiteral("old"), many);
    const QString fresh = Make(QStringLiteral("new"), {"x.png", "y.png"});
    const int descriptors = OpenDescriptors(Root());
    for (const char* command : {"clear", "walk"}) {
        SCOPED_TRACE(command);
        // Asked ahead, it stalls while the walk is still at its first pictures.
        stalls.Stall(old + "/p08.png");
        bool done = false;
        QObject::connect(form->EditFileName, &QLineEdit::textChanged, form.get(),
                         [&](const QString& text) {
                             if (done || text != old + "/p02.png" || stalls.Stalled() == 0)
                                 return;
                             done = true;
                             QTimer::singleShot(0, form.get(), [&, command] {
                                 if (std::string(command) == "clear") {
                                     form->ActionClear->trigger();
                                 } else {
                                     dialogs.AnswerDirectory(fresh);
                                     form->ActionOpenAllSubDirs->trigger();
                                 }
                                 stalls.ReleaseAll();
                             });
                         });
        dialogs.AnswerDirectory(old);
        form->ActionOpenAllSubDirs->trigger();
        EXPECT_TRUE(done);
        ExpectParallel();
        for (int i = 0; i < form->FileListBox->Count(); ++i)
            EXPECT_NE(form->FileListBox->Item(i), old + "/p00.png");
        EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Thumbnails), 0)
            << "no thumbnail left ahead";
        EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
        form->ActionClear->trigger();
        EXPECT_TRUE(Eventually([&] { return OpenDescriptors(Root()) == descriptors; }));
    }
}

} // namespace

namespace {

struct TCommandCase
{
    const char* name;
    // What stalls while the window waits for it: a listing, an open, or (hangs) a decode.
    const char* stalls;
    bool hangs;
    // The entry last appended when it stalls.
    const char* at;
    // What comes during the wait: "clear" or "walk" (a new Open Dir).
    const char* command;
    // The list afterwards, below the tree ("new/" for the new walk's folder).
    QStringList lines;
};

void PrintTo(const TCommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandInAStall : public Stalls, public testing::WithParamInterface<TCommandCase>
{
};

// A command that comes while the window waits for a call that stalls is held, and runs in the
// walk's first message turn after the wait, as it would have had the window been blocked: the
// walk goes on from there as it does after that command in any turn. What the old walk asked
// ahead or left stalled never reaches the list, and no descriptor stays open once the stalled
// calls return.
TEST_P(CommandInAStall, RunsAfterTheWaitAndLeavesNothingOfTheOldWalk)
{
    const TCommandCase& c = GetParam();
    const std::string command = c.command;
    const QString third = c.hangs ? QStringLiteral("c.jpg") : QStringLiteral("c.png");
    const QString root =
        Make(QStringLiteral("tree"), {"a.png", "b.png", third, "n.png", "m/x.png", "z/y.png"});
    const QString fresh = Make(QStringLiteral("new"), {"x.png", "y.png"});
    if (c.hangs) {
        TDecoderClient::Shared().SetTimeout(1s);
    } else {
        stalls.Stall(root + '/' + c.stalls);
    }
    const int descriptors = OpenDescriptors(Root());

    int ticksInStall = 0;
    bool heldDuringWait = false;
    TLoadLog loads;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (ticksInStall == 0) {
            // A folder listed ahead stalls while the window may still wait for the thumbnail
            // of the entry before it: the window waits for the listing once that is drawn.
            const bool listing = QByteArray(c.stalls).endsWith('/');
            const bool inStall =
                TApplication::Waiting() && texts.contains(root + '/' + c.at) &&
                (!listing || form->ImageListLarge->Count() == form->FileListBox->Count()) &&
                (c.hangs ? loads.paths.count(root + "/c.jpg") > 0
                         : stalls.Calls(root + '/' + c.stalls) > 0 && stalls.Stalled() > 0);
            if (!inStall)
                return;
            if (command == "clear") {
                form->ActionClear->trigger();
            } else {
                dialogs.AnswerDirectory(fresh);
                form->ActionOpenAllSubDirs->trigger();
            }
        }
        if (++ticksInStall == 10) {
            heldDuringWait = TApplication::Waiting() && form->FileListBox->Count() > 0 &&
                             form->FileListBox->Item(0) == root + "/a.png";
            stalls.ReleaseAll();
        }
    });
    probe.start();
    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();
    probe.stop();

    EXPECT_GE(ticksInStall, 10);
    EXPECT_TRUE(heldDuringWait) << "the command waited for the end of the wait";
    QStringList expected;
    for (const QString& line : c.lines)
        expected << (line.startsWith(QStringLiteral("new/")) ? Root() + '/' + line
                                                             : root + '/' + line);
    QStringList lines;
    for (int i = 0; i < form->FileListBox->Count(); ++i)
        lines << form->FileListBox->Item(i);
    EXPECT_EQ(lines, expected);
    ExpectParallel();
    EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Thumbnails), 0)
        << "no thumbnail left ahead";
    stalls.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
    form->ActionClear->trigger();
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(Root()) == descriptors; }));
}

INSTANTIATE_TEST_SUITE_P(
    Walk, CommandInAStall,
    testing::Values(
        // The listing of m comes after n.png; the turn after it is m/x.png's.
        TCommandCase{"ClearInListing", "m/", false, "n.png", "clear", {"z/y.png"}},
        TCommandCase{
            "WalkInListing", "m/", false, "n.png", "walk", {"new/x.png", "new/y.png", "z/y.png"}},
        // The thumbnail of c.png waits for its open; the turn after it is n.png's.
        TCommandCase{"ClearInOpen", "c.png", false, "c.png", "clear", {"m/x.png", "z/y.png"}},
        TCommandCase{"WalkInOpen",
                     "c.png",
                     false,
                     "c.png",
                     "walk",
                     {"new/x.png", "new/y.png", "m/x.png", "z/y.png"}},
        // The decode of c.jpg hangs until its limit.
        TCommandCase{"ClearInDecode", "", true, "c.jpg", "clear", {"m/x.png", "z/y.png"}},
        TCommandCase{"WalkInDecode",
                     "",
                     true,
                     "c.jpg",
                     "walk",
                     {"new/x.png", "new/y.png", "m/x.png", "z/y.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Stop while the walk's first display waits for its stalled open: the walk ends in the turn
// of the click, with the stall still on; the display is one that failed, and the entry's
// thumbnail is an unreadable file's.
TEST_F(Stalls, StopEndsTheFirstDisplaysWait)
{
    const QString root = Make(QStringLiteral("tree"), {"a.png", "b.png", "m/x.png"});
    stalls.Stall(root + "/a.png");
    bool clicked = false;
    int stalledAtStop = -1;
    QString scaleAtStop;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (clicked || !TApplication::Waiting() || stalls.Stalled() == 0 ||
            !texts.contains(root + "/a.png"))
            return;
        clicked = true;
        PostClick(form->ButtonBreak);
    });
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, form.get(),
                     [&](const QString& text) {
                         if (text != kStopped || stalledAtStop >= 0)
                             return;
                         stalledAtStop = stalls.Stalled();
                         scaleAtStop = form->ScaleEdit->text();
                         // The final selection shows the first picture again, served now.
                         stalls.ReleaseAll();
                     });
    probe.start();
    const TWalkRecord record = Walk(root);
    probe.stop();

    EXPECT_TRUE(clicked);
    EXPECT_GE(stalledAtStop, 1) << "the walk waited for the stalled open";
    EXPECT_EQ(scaleAtStop, QStringLiteral("1:1")) << "shown as a display that failed";
    EXPECT_EQ(record.lines, QStringList{"a.png"});
    ASSERT_EQ(record.thumbnails.size(), 1);
    EXPECT_EQ(record.thumbnails[0], EmptyFrame());
    ExpectParallel();
    EXPECT_EQ(form->Image->Picture().Width(), 11) << "the selection at the end shows it";
}

struct TCloseCase
{
    const char* name;
    // What stalls, below the tree (or as it stands, for the test folder).
    const char* stalls;
    // The test folder's walk, during which the close is refused.
    bool busy;
};

void PrintTo(const TCloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CloseInAStall : public Stalls, public testing::WithParamInterface<TCloseCase>
{
};

// The window manager's close request while the window waits for a call that stalls: the
// close question comes in that wait, and OK ends the handler and then the program while the
// stall still holds; during the test folder's walk the request is refused without a word.
TEST_P(CloseInAStall, AsksAtOnceAndOkEndsThePendingWait)
{
    const TCloseCase& c = GetParam();
    const std::string name = c.name;
    const QString root = Make(QStringLiteral("tree"), {"a.png", "b.png", "m/x.png", "z/y.png"});
    if (name == "Display")
        Walk(root);
    if (!c.busy)
        dialogs.AnswerConfirm(TScriptedDialogs::Answer::Ok, [&] {
            EXPECT_TRUE(TApplication::Waiting() && stalls.Stalled() > 0)
                << "the question came while the stall held the wait";
        });
    stalls.Stall(c.busy ? QString::fromLatin1(c.stalls) : root + '/' + c.stalls);

    int ticks = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (ticks == 0 && !(TApplication::Waiting() && stalls.Stalled() > 0))
            return;
        // Delivered in this turn, as the platform delivers the window manager's request: a
        // posted one could find the wait over when its turn came, if the wait was another's
        // that ended meanwhile (a call asked ahead stalls while the window waits for a decode).
        if (++ticks == 1)
            QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
                form->windowHandle());
        // A refused close leaves the wait to its stall.
        else if (ticks == 20 && c.busy)
            stalls.ReleaseAll();
    });
    probe.start();
    if (name == "Walk") {
        dialogs.AnswerDirectory(root);
        form->ActionOpenAllSubDirs->trigger();
    } else if (name == "Display") {
        form->FileListBox->SetItemIndex(1);
    } else if (name == "Drop") {
        TApplication::Guarded(form.get(),
                              [&] { form->FormDropFiles(form.get(), {root + "/a.png"}); });
    } else if (name == "CommandLine") {
        TApplication::Guarded(form.get(), [&] { form->OpenNames({root + "/b.png"}); });
    } else {
        form->ButtonOpenTestFolder->click();
    }
    const int stalledAtEnd = stalls.Stalled();
    probe.stop();

    EXPECT_GE(ticks, 1);
    if (c.busy) {
        EXPECT_TRUE(dialogs.CallsOf(TScriptedDialogs::Kind::Confirm).isEmpty());
        EXPECT_FALSE(TApplication::Terminating());
        EXPECT_TRUE(form->isVisible());
    } else {
        EXPECT_EQ(dialogs.CallsOf(TScriptedDialogs::Kind::Confirm).size(), 1);
        EXPECT_TRUE(TApplication::Terminating());
        EXPECT_GE(stalledAtEnd, 1) << "the handler waited for the stall to end";
        EXPECT_FALSE(form->isVisible()) << "the program ends when the handler returns";
    }
    stalls.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Waits, CloseInAStall,
                         testing::Values(TCloseCase{"Walk", "m/", false},
                                         TCloseCase{"Display", "b.png", false},
                                         TCloseCase{"Drop", "a.png", false},
                                         TCloseCase{"CommandLine", "b.png", false},
                                         TCloseCase{"TestFolder", "D:/TEST_Bilder/", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An open that stalls past the limit is a failed read: the walk draws the empty frame and
// the display takes the fallback road, each waiting the limit once; the file is not held
// against it, so once its share answers it is served again.
TEST_F(Stalls, AnOpenPastTheLimitFailsOnceAndIsServedOnceItAnswers)
{
    const QString root = Make(QStringLiteral("tree"), {"a.png", "b.png"});
    QImage sorry(40, 30, QImage::Format_RGB32);
    sorry.fill(Qt::blue);
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(sorry.save(Root() + "/sorry.jpg"));
    QDir::setCurrent(Root());
    const auto back = qScopeGuard([&] {
        QDir::setCurrent(previous);
        TIoThreads::Shared().SetLimit(TIoThreads::LimitFromEnvironment());
    });
    TDecoderClient::Shared().SetTimeout(300ms);
    TIoThreads::Shared().SetLimit(300ms);
    stalls.Stall(root + "/b.png");

    const TWalkRecord record = Walk(root);
    EXPECT_EQ(record.lines, (QStringList{"a.png", "b.png"}));
    ASSERT_EQ(record.thumbnails.size(), 2);
    EXPECT_EQ(record.thumbnails[1], EmptyFrame());
    EXPECT_GE(stalls.Stalled(), 1);

    form->FileListBox->SetItemIndex(1);
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_EQ(form->Image->Picture().Width(), 40) << "the fallback picture";
    EXPECT_TRUE(dialogs.CallsOf(TScriptedDialogs::Kind::MessageBox).isEmpty());

    stalls.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return !TDecoderClient::Shared().Unanswered(root + "/b.png"); }));
    form->FileListBox->SetItemIndex(0);
    form->FileListBox->SetItemIndex(1);
    EXPECT_EQ(form->Image->Picture().Width(), 12) << "served once its share answers";
    EXPECT_EQ(form->ScaleEdit->text(), QStringLiteral("1:1"));
    EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
}

// A dead share, walked and stopped again and again, holds no more stalled calls than its
// bound, and a picture on another file system opens at once meanwhile.
TEST_F(Stalls, ADeadShareHoldsItsBoundAndNoMore)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/kestrava-XXXXXX"));
    struct stat here, there;
    if (!other.isValid() || ::stat(QFile::encodeName(Root()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to tell apart";
    QStringList names;
    for (int i = 0; i < 12; ++i)
        names << QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0'))
              << QStringLiteral("s%1/x.png").arg(i);
    const QString root = Make(QStringLiteral("dead"), names);
    for (const QString& name : names) {
        stalls.Stall(root + '/' + name);
        stalls.Stall(root + '/' + QFileInfo(name).path() + '/');
    }
    const QString healthy = other.filePath(QStringLiteral("fine.png"));
    ASSERT_FALSE(Fixture::SaveWithQt(healthy, Fixture::PatternImage(30, 20)).isEmpty());
    // The display at the end of each walk waits for the first picture's open, to its limit.
    const auto back =
        qScopeGuard([] { TIoThreads::Shared().SetLimit(TIoThreads::LimitFromEnvironment()); });
    TDecoderClient::Shared().SetTimeout(300ms);
    TIoThreads::Shared().SetLimit(300ms);

    for (int walk = 0; walk < 4; ++walk) {
        QTimer::singleShot(50, form.get(), [&] { PostClick(form->ButtonBreak); });
        dialogs.AnswerDirectory(root);
        // Its first display stalls, and Stop ends it.
        form->ActionOpenAllSubDirs->trigger();
        // Until the calls asked count as stalled.
        QTest::qWait(1100);
    }
    EXPECT_GT(stalls.Stalled(), 0);
    EXPECT_LE(TIoThreads::Shared().StalledOn(QFile::encodeName(root)), TIoThreads::kPerDevice);
    EXPECT_LE(stalls.Stalled(), TIoThreads::kPerDevice);

    const int stalled = stalls.Stalled();
    const TPlatformDecode decoded = TDecoderClient::Shared().DecodePlatform(healthy);
    EXPECT_TRUE(decoded.ok) << qPrintable(decoded.error);
    EXPECT_EQ(stalls.Stalled(), stalled) << "the healthy picture opened while the share stalled";
    form->ActionClear->trigger();
    stalls.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return TIoThreads::Shared().Pending() == 0; }));
}

struct TChangeCase
{
    const char* name;
    std::function<void(const QString& sub)> change;
};

void PrintTo(const TChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangedSubfolder : public Stalls, public testing::WithParamInterface<TChangeCase>
{
};

// A subfolder changed while its parent's pass runs is walked as it is when its own pass
// begins, not as its listing made ahead saw it.
TEST_P(ChangedSubfolder, IsWalkedAsItIsWhenItsPassBegins)
{
    const QString root = Make(QStringLiteral("tree"),
                              {"a.png", "b.png", "c.png", "sub/x.png", "sub/y.png", "z/w.png"});
    bool changed = false;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, form.get(),
                     [&](const QString& text) {
                         if (changed || text != root + "/c.png")
                             return;
                         changed = true;
                         GetParam().change(root + "/sub");
                     });
    const TWalkRecord changedWalk = Walk(root);
    EXPECT_TRUE(changed);
    QObject::disconnect(form->EditFileName, &QLineEdit::textChanged, form.get(), nullptr);
    const TWalkRecord asItIs = Walk(root);
    EXPECT_EQ(changedWalk.lines, asItIs.lines);
    EXPECT_EQ(changedWalk.captions, asItIs.captions);
    ExpectParallel();
}

void WritePicture(const QString& path)
{
    EXPECT_FALSE(Fixture::SaveWithQt(path, Fixture::PatternImage(9, 9)).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Walk, ChangedSubfolder,
    testing::Values(
        TChangeCase{"FileAdded", [](const QString& sub) { WritePicture(sub + "/new.png"); }},
        TChangeCase{"FileDeleted", [](const QString& sub) { QFile::remove(sub + "/x.png"); }},
        TChangeCase{"FileRenamed",
                    [](const QString& sub) { QFile::rename(sub + "/y.png", sub + "/v.png"); }},
        TChangeCase{"FolderAdded",
                    [](const QString& sub) {
                        QDir().mkpath(sub + "/deeper");
                        WritePicture(sub + "/deeper/d.png");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Thumbnails drawn again never make the window wait: not for a file whose share stalls
// after the walk (its check that the file is unchanged stalls), nor for a picture only
// FreeImage reads (its square is decoded ahead). Each comes back as the walk drew it once
// its answers are in.
TEST_F(Stalls, ARedrawNeverWaits)
{
    const QString root = Make(QStringLiteral("tree"), {"a.png", "b.png", "c.png", "d.png"});
    // A PNG named .jpg: Qt's JPEG reader refuses it, FreeImage reads it by its content.
    const QString only = root + "/e.jpg";
    ASSERT_TRUE(Fixture::PatternImage(2400, 1800).save(only, "PNG"));
    // Only what the test draws is drawn again: the strip paints nothing meanwhile.
    form->PicListView->hide();
    const TWalkRecord walked = Walk(root);
    ASSERT_EQ(walked.thumbnails.size(), 5);
    // Walked again with room for one thumbnail's pixels, then the first drawn: every other
    // one is let go.
    KeepThumbnails(1);
    Walk(root);
    EXPECT_TRUE(Eventually([&] {
        form->ImageListLarge->Draw(0);
        return form->ImageListLarge->Held(0);
    }));
    ASSERT_FALSE(form->ImageListLarge->Held(1));
    ASSERT_FALSE(form->ImageListLarge->Held(4));

    // The redraw's open takes a while, so that its answer is old when it comes; then the
    // share stalls: what stalls is the check that the file is unchanged.
    const QString b = root + "/b.png";
    bool waited = false;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] { waited = waited || TApplication::Waiting(); });
    probe.start();
    for (const int i : {1, 4}) {
        SCOPED_TRACE(i);
        if (i == 1) {
            stalls.Stall(b);
            const int before = stalls.Calls(b);
            form->ImageListLarge->Draw(i);
            ASSERT_TRUE(Eventually([&] { return stalls.Stalled() > 0; }));
            QTest::qWait(100);
            // The open goes on; every later access stalls.
            stalls.StallFrom(b, stalls.Calls(b) + 1);
            ASSERT_TRUE(Eventually([&] { return stalls.Calls(b) > before + 1; }));
            ASSERT_TRUE(Eventually([&] { return stalls.Stalled() > 0; }));
            QTest::qWait(100);
            EXPECT_FALSE(form->ImageListLarge->Held(1)) << "drawn before its answers came";
            stalls.ReleaseAll();
        }
        EXPECT_TRUE(Eventually([&] {
            form->ImageListLarge->Draw(i);
            return form->ImageListLarge->Held(i);
        }));
        EXPECT_EQ(form->ImageListLarge->Pixmap(i).toImage(), walked.thumbnails[i]);
    }
    probe.stop();
    EXPECT_FALSE(waited) << "the window waited for a redraw";
    EXPECT_TRUE(dialogs.CallsOf(TScriptedDialogs::Kind::MessageBox).isEmpty());
}

} // namespace

// A share whose every call takes a round trip: its calls overlap far beyond the few a local
// disk is given, so a walk does not pay its round trips one after another; once the share
// stops answering, calls that nobody waits for are refused and no more threads are held than
// it had calls in flight.
TEST(IoThreads, ASlowShareKeepsItsRoundTripsInFlightAndADeadOneStaysBounded)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("p.png")));
    ASSERT_FALSE(Fixture::WriteBytes(dir.filePath(QStringLiteral("p.png")), "x").isEmpty());
    struct TShare
    {
        std::mutex mutex;
        std::condition_variable wake;
        int inFlight = 0, most = 0;
        bool dead = false;
    };
    const auto share = std::make_shared<TShare>();
    SetFileAccessHook([share, file](const QByteArray& path) {
        if (path != file)
            return;
        std::unique_lock lock(share->mutex);
        share->most = std::max(share->most, ++share->inFlight);
        share->wake.wait_for(lock, 5ms, [&] { return false; });
        share->wake.wait(lock, [&] { return !share->dead; });
        --share->inFlight;
    });
    const auto unhook = qScopeGuard([share] {
        {
            std::lock_guard lock(share->mutex);
            share->dead = false;
        }
        share->wake.notify_all();
        SetFileAccessHook({});
    });
    TIoThreads threads(4);
    threads.TreatAsShare(file);
    const auto ask = [&](int n) {
        std::vector<std::shared_ptr<TIoFunction<int>>> calls;
        for (int i = 0; i < n; ++i) {
            calls.push_back(threads.Call<int>(file, [file] {
                struct stat info;
                return StatPath(file, &info);
            }));
        }
        return calls;
    };
    // It learns what its calls take from the first few; then the walk's run of 200 overlaps.
    for (const auto& call : ask(8))
        EXPECT_TRUE(threads.Await(call));
    const auto run = ask(200);
    EXPECT_TRUE(Eventually([&] {
        threads.Collect();
        return std::all_of(run.begin(), run.end(), [](const auto& c) { return c->Answered(); });
    }));
    EXPECT_GT(share->most, 2 * TIoThreads::kPerDevice);
    EXPECT_LE(share->most, TIoThreads::kMostInFlight);

    {
        std::lock_guard lock(share->mutex);
        share->dead = true;
    }
    const auto lost = ask(100);
    QTest::qWait(1200);
    const auto refused = ask(20);
    threads.Collect();
    EXPECT_TRUE(std::all_of(refused.begin(), refused.end(),
                            [](const auto& c) { return c->Answered() && c->Unanswered(); }));
    EXPECT_LE(threads.StalledOn(file), TIoThreads::kMostInFlight);
    EXPECT_LE(threads.ThreadCount(), TIoThreads::kMostInFlight + 4);
    {
        std::lock_guard lock(share->mutex);
        share->dead = false;
    }
    share->wake.notify_all();
    EXPECT_TRUE(Eventually([&] {
        threads.Collect();
        return threads.Pending() == 0;
    }));
}
