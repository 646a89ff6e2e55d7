/*
 * Shows the main window and closes it again around each test, waits for strip thumbnails, sizes
 * the thumbnail store's budget, and checks that the file list, the strip and the image list agree.
 * TLoadLog hooks the decoder client's observer for its lifetime and records each decode.
 */
#include "support/WindowFixture.h"

#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

void TWindowFixture::SetUp()
{
    TApplication::detail::ClearTerminating();
    form = std::make_unique<TMainForm>(TDecoderClient::Shared());
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
}

void TWindowFixture::TearDown()
{
    // The window goes first, while the dialogs can still answer whatever it asks while closing,
    // and before the queue is checked.
    form.reset();
    TApplication::detail::ClearTerminating();
    EXPECT_EQ(dialogs.Pending(), 0) << "answers queued for dialogs that never came";
}

QImage TWindowFixture::StripThumbnail(int index) const
{
    TImageList& images = *form->ImageListLarge;
    QElapsedTimer waited;
    waited.start();
    // Stops once the thumbnail is held, once index is past the count, or after 20 seconds. qWait
    // lets events run so the thumbnail can arrive.
    while (!images.Held(index) && index < images.Count() && waited.elapsed() < 20000) {
        images.Draw(index);
        QTest::qWait(2);
    }
    return images.Pixmap(index).toImage();
}

void TWindowFixture::KeepThumbnails(int count) const
{
    const TImageList& images = *form->ImageListLarge;
    const qreal ratio = form->devicePixelRatioF();
    // The budget is in bytes, at 4 per device pixel. For a 90 x 90 list at ratio 2 and a count of
    // 3, that is 180 x 180 x 4 x 3 = 388800.
    form->ImageListLarge->SetBudget(qint64(count) * qRound(images.Width() * ratio) *
                                    qRound(images.Height() * ratio) * 4);
}

void TWindowFixture::ExpectParallel() const
{
    const int n = form->FileListBox->Count();
    // A failed assertion returns early, so the loop never reads past a shorter list.
    ASSERT_EQ(form->PicListView->Count(), n);
    ASSERT_EQ(form->ImageListLarge->Count(), n);
    for (int i = 0; i < n; ++i) {
        const QString line = form->FileListBox->Item(i);
        const QString caption = form->PicListView->Item(i)->Caption();
        EXPECT_EQ(form->PicListView->Item(i)->ImageIndex(), i);
        EXPECT_TRUE(caption == line || caption == QFileInfo(line).fileName())
            << "entry " << i << ": " << qPrintable(caption) << " for " << qPrintable(line);
    }
    EXPECT_EQ(form->FileListBox->UpdateCount(), 0);
    EXPECT_EQ(form->PicListView->UpdateCount(), 0);
}

TLoadLog::TLoadLog()
{
    TDecoderClient::SetObserver([this](const QString& path, TDecodeKind kind) {
        loads.push_back({path, kind});
        paths << path;
        // Runs after the load is recorded, so the test already finds it in loads.
        if (onLoad)
            onLoad(path, kind);
    });
}

TLoadLog::~TLoadLog()
{
    // Clears the observer so that no decode calls into a destroyed log.
    TDecoderClient::SetObserver({});
}

int TLoadLog::Count(TDecodeKind kind) const
{
    int n = 0;
    for (const Load& load : loads)
        n += load.kind == kind;
    return n;
}
