#include <gtest/gtest.h>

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

#include "decoding/DecoderClient.h"
#include "platform/Application.h"

#include <chrono>

#include <sys/stat.h>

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

void PostClick(QWidget* button)
{
    const QPointF at = QRectF(button->rect()).center();
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(
            button,
            new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton,
                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier));
}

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
    QObject::connect(button, &QPushButton::clicked,
                     [&] { TApplication::Guarded([&] { ran << QStringLiteral("click"); }); });

    bool waiting = false;
    int paintsWhileWaiting = -1;
    bool timerRanWhileWaiting = false;
    QTimer::singleShot(100, [&] {
        timerRanWhileWaiting = waiting;
        PostClick(button);
        QMetaObject::invokeMethod(
            &window, [&] { TApplication::Guarded([&] { ran << QStringLiteral("menu"); }); },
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

// The thumbnail's two loaders and a display of the same hanging file cost one limit and one
// request in all.
TEST(Waiting, AHangingFileCostsOneLimitForEveryLoader)
{
    QTemporaryDir dir;
    TDecoderClient client(FakePath(), 1s, 2);
    const QString hanging = MakeFile(dir, QStringLiteral("hang.jpg"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client.DecodePlatform(hanging, QSize(60, 60)).ok);
    EXPECT_EQ(client.DecodeFreeImage(hanging, 0).status, TFreeImageLoad::ReadFailed);
    EXPECT_FALSE(client.DecodePlatform(hanging).ok);
    EXPECT_LT(clock.elapsed(), 1900);
    EXPECT_EQ(client.RequestsSent(), 1);
    EXPECT_TRUE(client.DecodePlatform(MakeFile(dir, QStringLiteral("fine.jpg"))).ok);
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
        TDecoderClient client(FakePath(), 500ms, 1);
        ASSERT_TRUE(client.Start());
        const QString bad = MakeFile(dir, QString::fromLatin1(front));
        const QString fine = MakeFile(dir, QStringLiteral("fine.jpg"));
        EXPECT_TRUE(client.DecodeAhead(bad, box, 0, drawing));
        EXPECT_TRUE(client.DecodeAhead(fine, box, 0, drawing));
        // The files are opened on I/O threads before they go.
        QTRY_COMPARE(client.RequestsSent(), 2);

        EXPECT_TRUE(client.DecodePlatform(fine, box, drawing).ok);
        EXPECT_EQ(client.RequestsSent(), sentInAll);
        EXPECT_FALSE(client.DecodePlatform(bad, box, drawing).ok);
        EXPECT_TRUE(client.DecodePlatform(fine, box, drawing).ok);
        EXPECT_EQ(client.RequestsSent(), sentInAll + 1) << "only the bad file is remembered";

        const int sent = client.RequestsSent();
        const QString other = MakeFile(dir, QStringLiteral("other.jpg"));
        EXPECT_TRUE(
            client.DecodeAhead(MakeFile(dir, QStringLiteral("hang-too.jpg")), box, 0, drawing));
        EXPECT_TRUE(client.DecodeAhead(other, box, 0, drawing));
        QTRY_COMPARE(client.RequestsSent(), sent + 2);
        client.DropAhead();
        QTest::qWait(800);
        EXPECT_EQ(client.RequestsSent(), sent + 2) << "nobody wants the one that was behind";
    }
}
