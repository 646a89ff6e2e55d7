#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "support/PostedInput.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

QString FakePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/fake_decoder");
}

// The fake helper reads no file, but the program opens each one before it asks.
QString MakeFile(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("any bytes");
    return path;
}

class TCountingWidget : public QWidget
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        QPainter(this).fillRect(rect(), Qt::white);
    }
};

// While a decode is awaited the window paints and Qt's own timers run, but no input and no
// handler: a click and a menu command that came meanwhile run after the wait, in their order,
// where a blocked thread would have run them.
TEST(Waiting, PaintsButHoldsInputAndHandlersUntilTheWaitEnds)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 1s, 1);
    const QString hanging = MakeFile(dir, QStringLiteral("hang.png"));

    TCountingWidget window;
    window.resize(200, 100);
    auto* button = new QPushButton(QStringLiteral("Stop"), &window);
    button->setGeometry(10, 10, 80, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QStringList ran;
    QObject::connect(button, &QPushButton::clicked, [&] {
        TApplication::Guarded(button, [&] { ran << QStringLiteral("click"); });
    });

    bool waiting = false;
    int paintsWhileWaiting = -1;
    bool timerRanWhileWaiting = false;
    QTimer::singleShot(100, [&] {
        timerRanWhileWaiting = waiting;
        PostClick(button);
        QMetaObject::invokeMethod(
            &window,
            [&] { TApplication::Guarded(&window, [&] { ran << QStringLiteral("menu"); }); },
            Qt::QueuedConnection);
        window.paints = 0;
        window.update();
    });
    QTimer::singleShot(400, [&] {
        paintsWhileWaiting = window.paints;
        EXPECT_TRUE(ran.isEmpty()) << "nothing the program does runs during the wait";
    });

    QElapsedTimer clock;
    clock.start();
    waiting = true;
    const TPlatformDecode decoded = client.DecodePlatform(hanging);
    waiting = false;
    EXPECT_FALSE(decoded.ok) << "the hang ends as a failed read at the limit";
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_TRUE(timerRanWhileWaiting);
    EXPECT_GE(paintsWhileWaiting, 1) << "the window repainted while it waited";
    EXPECT_TRUE(ran.isEmpty());

    for (int i = 0; i < 5 && ran.size() < 2; ++i)
        TApplication::ProcessMessages();
    EXPECT_EQ(ran, QStringList({"click", "menu"}));
}

// A handler held for a context runs after the wait while its context lives, and not at all
// once the context is gone, whether it went during the wait or before the handler's turn.
TEST(Waiting, AHeldHandlerGoesWithItsContext)
{
    struct Row
    {
        const char* when;
        bool deleteInWait;
        bool deleteAfter;
        bool runs;
    };
    for (const Row row :
         {Row{"kept", false, false, true}, Row{"gone in the wait", true, false, false},
          Row{"gone before its turn", false, true, false}}) {
        SCOPED_TRACE(row.when);
        auto context = std::make_unique<QObject>();
        bool ran = false;
        {
            TApplication::TWaitScope wait;
            QObject* target = context.get();
            TApplication::Guarded(target, [&ran, target] { ran = target->objectName().isEmpty(); });
            if (row.deleteInWait)
                context.reset();
        }
        EXPECT_FALSE(ran);
        if (row.deleteAfter)
            context.reset();
        TApplication::ProcessMessages();
        EXPECT_EQ(ran, row.runs);
    }
}

// A close request from the window manager is no input, yet it would ask the close question
// in the middle of the wait.
TEST(Waiting, HoldsAWindowCloseUntilTheWaitEnds)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 500ms, 1);
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // As the window manager's request arrives: at the platform window.
    QTimer::singleShot(
        100, [&] { QCoreApplication::postEvent(window.windowHandle(), new QCloseEvent); });
    client.DecodePlatform(MakeFile(dir, QStringLiteral("hang.png")));
    EXPECT_TRUE(window.isVisible());
    TApplication::ProcessMessages();
    EXPECT_FALSE(window.isVisible());
}

// A key pressed during a wait and the window manager's close request after it are handled in
// that order once the wait is over: the close question does not come before the key.
TEST(Waiting, AHeldCloseKeepsItsPlaceBehindEarlierInput)
{
    class TOrderWidget : public QWidget
    {
    public:
        QStringList seen;

    protected:
        void keyPressEvent(QKeyEvent*) override { seen << QStringLiteral("key"); }
        void closeEvent(QCloseEvent* event) override
        {
            seen << QStringLiteral("close");
            event->ignore();
        }
    };
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 500ms, 1);
    TOrderWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The key as the window system queues input; the close once the key was taken, as the
    // window manager's request reaches the platform window. One after the other: two timers
    // may fall due in one turn, and then in either order.
    std::function<void()> closeOnceKeyTaken = [&] {
        if (QWindowSystemInterface::windowSystemEventsQueued() > 0) {
            QTimer::singleShot(5, closeOnceKeyTaken);
            return;
        }
        QCoreApplication::postEvent(window.windowHandle(), new QCloseEvent);
    };
    QTimer::singleShot(100, [&] {
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window.windowHandle(), QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QTimer::singleShot(5, closeOnceKeyTaken);
    });
    client.DecodePlatform(MakeFile(dir, QStringLiteral("hang.png")));
    EXPECT_TRUE(window.seen.isEmpty());
    for (int i = 0; i < 5; ++i)
        TApplication::ProcessMessages();
    EXPECT_EQ(window.seen, QStringList({"key", "close"}));
}

// The thumbnail's two loaders and a display of the same hanging file cost one limit and one
// request in all.
TEST(Waiting, AHangingFileCostsOneLimitForEveryLoader)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 1s, 2);
    const QString hanging = MakeFile(dir, QStringLiteral("hang.jpg"));
    EXPECT_FALSE(client.DecodePlatform(hanging, QSize(60, 60)).ok);
    // Only a request that reached a helper can cost the limit: the file asked again sends
    // none, whatever the machine's speed.
    EXPECT_EQ(client.DecodeFreeImage(hanging, 0).status, TFreeImageLoad::ReadFailed);
    EXPECT_FALSE(client.DecodePlatform(hanging).ok);
    EXPECT_EQ(client.RequestsSent(), 1);
    EXPECT_TRUE(client.DecodePlatform(MakeFile(dir, QStringLiteral("fine.jpg"))).ok);
}

// Work asked for ahead never makes a request that somebody waits for wait out a hanging
// file's limit: neighbours of the pane (dropped by the next display, or not yet) and a walk's
// thumbnails that hang on every helper give way to a healthy picture, and the hanging files,
// asked for later, still cost one limit once.
TEST(Waiting, WorkAskedForAheadGivesWayToARequestSomebodyWaitsFor)
{
    constexpr auto limit = 2500ms;
    const DecoderProtocol::TThumbnailDrawing drawing{60, 90, 90, 1.0};
    struct Row
    {
        const char* what;
        DecoderProtocol::TThumbnailDrawing drawing;
        TAheadGroup group;
        bool dropped;
        int hanging; // enough to keep both helpers on them
    };
    // A thumbnail waits behind another in a busy helper, so a walk keeps two in each.
    const Row rows[] = {{"neighbours dropped", {}, TAheadGroup::Neighbours, true, 2},
                        {"neighbours still wanted", {}, TAheadGroup::Neighbours, false, 2},
                        {"a walk's thumbnails", drawing, TAheadGroup::Thumbnails, false, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir dir;
        TDecoderClient client(FakePath(), limit, 2);
        const QSize box(60, 60);
        QStringList hanging;
        // Before the hanging files are sent: a wait for one of them ends past the limit from
        // here, whatever the machine's speed.
        QElapsedTimer sinceSent;
        sinceSent.start();
        for (int i = 0; i < row.hanging; ++i) {
            hanging << MakeFile(dir, QStringLiteral("hang-%1.jpg").arg(i));
            EXPECT_TRUE(client.DecodeAhead(hanging.last(), box, row.group, row.drawing));
        }
        // Until both helpers are on them.
        for (int waited = 0; client.RequestsSent() < row.hanging && waited < 5000; waited += 10)
            QTest::qWait(10);
        ASSERT_EQ(client.RequestsSent(), row.hanging);
        if (row.dropped)
            client.DropAhead(row.group);

        EXPECT_TRUE(client.DecodePlatform(MakeFile(dir, QStringLiteral("fine.jpg"))).ok);
        EXPECT_LT(sinceSent.elapsed(), limit.count())
            << "the healthy picture waited for a hanging one";

        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(client.DecodePlatform(hanging[0], box, row.drawing).ok);
        EXPECT_LT(clock.elapsed(), limit.count() + 500);
        // The other hanging files, still ahead, would go to the helpers meanwhile and count.
        client.DropAhead();
        const int sent = client.RequestsSent();
        clock.restart();
        EXPECT_FALSE(client.DecodePlatform(hanging[0], box, row.drawing).ok);
        EXPECT_LT(clock.elapsed(), 300) << "the hanging file was not remembered";
        EXPECT_EQ(client.RequestsSent(), sent);
    }
}

// A FIFO named like a picture, and a link that flips between a picture and a FIFO: the
// program opens what it checks, so no request ever waits on a FIFO.
TEST(Waiting, NoRequestEverWaitsOnAFifo)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 5s, 1);
    const QString fifo = dir.filePath(QStringLiteral("pipe.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString picture = MakeFile(dir, QStringLiteral("fine.jpg"));
    const QString link = dir.filePath(QStringLiteral("flip.jpg"));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i) {
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(i % 2 ? fifo : picture, link));
        const TPlatformDecode decoded = client.DecodePlatform(link);
        EXPECT_EQ(decoded.ok, i % 2 == 0) << i;
    }
    EXPECT_LT(clock.elapsed(), 4000) << "a FIFO reached a reader";
}

// Asked for ahead, an answer is taken over by the request that wants it; dropped, it is not.
TEST(Waiting, AnswersAskedForAheadAreTakenOverOrDropped)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 5s, 2);
    QStringList files;
    for (int i = 0; i < 6; ++i)
        files << MakeFile(dir, QStringLiteral("p%1.png").arg(i));
    for (const QString& file : files.mid(0, 3))
        EXPECT_TRUE(client.DecodeAhead(file, QSize(60, 60)));
    for (const QString& file : files.mid(0, 3))
        EXPECT_TRUE(client.DecodePlatform(file, QSize(60, 60)).ok);
    EXPECT_EQ(client.RequestsSent(), 3) << "each answer asked for ahead was used";
    EXPECT_EQ(client.AheadCount(), 0);

    // A different box is a different request.
    EXPECT_TRUE(client.DecodeAhead(files[3], QSize(60, 60)));
    EXPECT_TRUE(client.DecodePlatform(files[3], QSize(120, 120)).ok);
    for (const QString& file : files.mid(4))
        EXPECT_TRUE(client.DecodeAhead(file, QSize(60, 60)));
    client.DropAhead();
    EXPECT_EQ(client.AheadCount(), 0);
    const int sent = client.RequestsSent();
    EXPECT_TRUE(client.DecodePlatform(files[4], QSize(60, 60)).ok);
    EXPECT_EQ(client.RequestsSent(), sent + 1) << "a dropped answer is asked for again";

    // No more than the limit is ever ahead.
    int accepted = 0;
    for (int i = 0; i < client.AheadLimit() + 5; ++i)
        accepted += client.DecodeAhead(files[i % 6], QSize(10 + i, 10)) ? 1 : 0;
    EXPECT_EQ(accepted, client.AheadLimit());
    client.DropAhead();
}

// A file rewritten after it was asked for ahead is decoded again when it is wanted.
TEST(Waiting, AChangedFileIsNotTakenFromAhead)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 5s, 1);
    const QString path = MakeFile(dir, QStringLiteral("p.png"));
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(client.DecodeAhead(path));
    // Once its file is open and on its way to the helper.
    QTRY_COMPARE(client.RequestsSent(), 1);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("more bytes");
    file.close();
    EXPECT_TRUE(client.DecodePlatform(path).ok);
    EXPECT_EQ(client.RequestsSent(), 2);
}

} // namespace

// A thumbnail asked for ahead is sent to a helper still decoding another thumbnail, so that
// the helper goes on to it at once. When the one in front hangs or crashes the helper, the
// one behind it never started: it is decoded by a fresh helper, neither failed nor
// remembered as bad; and one that was dropped meanwhile is not sent again.
TEST(Waiting, AThumbnailBehindABusyHelperIsNotBlamedForTheOneInFront)
{
    const DecoderProtocol::TThumbnailDrawing drawing{60, 90, 90, 1.0};
    const QSize box(60, 60);
    for (const auto& [front, sentInAll] : {std::pair{"hang.jpg", 3}, std::pair{"crash.jpg", 4}}) {
        SCOPED_TRACE(front);
        QTemporaryDir dir;
        const QString bad = MakeFile(dir, QString::fromLatin1(front));
        const QString fine = MakeFile(dir, QStringLiteral("fine.jpg"));
        // A helper that crashes at once can die before the second request reaches it, and
        // then there is nothing behind it to test: that case starts again with a fresh pool.
        std::optional<TDecoderClient> pool;
        for (int attempt = 0; attempt < 10; ++attempt) {
            pool.emplace(FakePath(), 500ms, 1);
            ASSERT_TRUE(pool->Start());
            EXPECT_TRUE(pool->DecodeAhead(bad, box, TAheadGroup::Thumbnails, drawing));
            pool->DecodeAhead(fine, box, TAheadGroup::Thumbnails, drawing);
            // The files are opened on I/O threads before they go.
            if (QTest::qWaitFor([&] { return pool->RequestsSent() == 2; }, 1000))
                break;
        }
        TDecoderClient& client = *pool;
        ASSERT_EQ(client.RequestsSent(), 2) << "the second waits in the busy helper";

        {
            const auto d = client.DecodePlatform(fine, box, drawing);
            EXPECT_TRUE(d.ok) << qPrintable(d.error);
        }
        EXPECT_EQ(client.RequestsSent(), sentInAll);
        EXPECT_FALSE(client.DecodePlatform(bad, box, drawing).ok);
        EXPECT_TRUE(client.DecodePlatform(fine, box, drawing).ok);
        EXPECT_EQ(client.RequestsSent(), sentInAll + 1) << "only the bad file is remembered";

        const int sent = client.RequestsSent();
        const QString other = MakeFile(dir, QStringLiteral("other.jpg"));
        EXPECT_TRUE(client.DecodeAhead(MakeFile(dir, QStringLiteral("hang-too.jpg")), box,
                                       TAheadGroup::Thumbnails, drawing));
        EXPECT_TRUE(client.DecodeAhead(other, box, TAheadGroup::Thumbnails, drawing));
        QTRY_COMPARE(client.RequestsSent(), sent + 2);
        client.DropAhead();
        QTest::qWait(800);
        EXPECT_EQ(client.RequestsSent(), sent + 2) << "nobody wants the one that was behind";
    }
}
