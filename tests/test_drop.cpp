/*
 * Tests for dropping files and folders onto the main form. Pictures are written into a temporary
 * folder, and DropOn plays the enter and drop events that a file manager would send. Each test
 * then checks the file list box, the thumbnail list view, the shown picture and the stop button.
 * The drop event is answered before the files are added, so results are awaited with QTRY_COMPARE
 * across later message turns rather than checked at once.
 */
#include "MainUnit.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowFixture.h"

#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

class Drop : public TWindowFixture
{
protected:
    // The temporary folder is checked before the window fixture builds the form, so a folder that
    // could not be made stops the test early. ASSERT_NO_FATAL_FAILURE then carries any failed
    // assertion inside the base SetUp out of this one.
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
    }

    // Writes an 8-pixel-high pattern picture under FDir and creates missing subfolders first, so
    // names like "tree/sub/deep.png" work. Tests give each picture its own width (a.png 11, b.jpg
    // 12) so the shown picture's width tells which file the form displayed. A failed save is only
    // an EXPECT, and the path is returned anyway.
    QString Picture(const QString& name, int width)
    {
        const QString path = FDir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_FALSE(Fixture::SaveWithQt(path, Fixture::PatternImage(width, 8), 90).isEmpty());
        return path;
    }

    // What a file manager sends when files or folders are let go over the window.
    bool DropOn(QWidget* target, const QStringList& paths)
    {
        // Both events go to the form itself, and the target widget only supplies the point: its
        // centre in its own coordinates. The drop is sent only if the enter event was accepted,
        // and a refused enter makes this return false.
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form.get(), &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form.get(), &drop);
        return drop.isAccepted();
    }

    // QTemporaryDir removes the folder and every picture in it when the fixture is destroyed.
    QTemporaryDir FDir;
};

TEST_F(Drop, FilesAreAppendedAndTheFirstDroppedIsShown)
{
    const QString a = Picture(QStringLiteral("a.png"), 11);
    const QString b = Picture(QStringLiteral("b.jpg"), 12);
    form->FileListBox->Add(Picture(QStringLiteral("before.png"), 10));
    // An empty bitmap and a list view item pointing at image 0 match the pre-existing entry, so
    // the three lists start in step at one entry each.
    form->ImageListLarge->Add(TBitmap());
    form->PicListView->Add(QStringLiteral("before.png"), 0);

    ASSERT_TRUE(DropOn(form->PicListView, {a, b}));
    // The drop is answered first; the files follow in the next message turn.
    EXPECT_EQ(form->FileListBox->Count(), 1);
    QTRY_COMPARE(form->FileListBox->Count(), 3);
    EXPECT_EQ(form->FileListBox->Item(1), a);
    EXPECT_EQ(form->PicListView->Item(2)->Caption(), b);
    EXPECT_EQ(form->FileListBox->ItemIndex(), 1);
    // Width 11 is a.png's, which shows that the first dropped file is displayed rather than the
    // last (b.jpg is 12 wide).
    EXPECT_EQ(form->Image->Picture().Width(), 11);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    ExpectParallel();
}

TEST_F(Drop, AFolderIsGatheredWithItsTreeReplacingTheList)
{
    Picture(QStringLiteral("tree/top.png"), 11);
    Picture(QStringLiteral("tree/sub/deep.png"), 12);
    form->FileListBox->Add(QStringLiteral("/elsewhere/old.png"));
    // Any change of the file name during the walk records whether the stop button was enabled at
    // that moment, which shows the folder was walked as a stoppable run.
    bool stopWasEnabled = false;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged,
                     [&] { stopWasEnabled = stopWasEnabled || form->ButtonBreak->isEnabled(); });

    ASSERT_TRUE(DropOn(form->FileListBox, {FDir.filePath(QStringLiteral("tree"))}));
    QTRY_COMPARE(form->FileListBox->Count(), 2);
    QTRY_COMPARE(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->FileListBox->Item(0), FDir.filePath(QStringLiteral("tree/top.png")));
    EXPECT_EQ(form->FileListBox->Item(1), FDir.filePath(QStringLiteral("tree/sub/deep.png")));
    EXPECT_EQ(form->PicListView->Item(1)->Caption(), QStringLiteral("deep.png"));
    EXPECT_TRUE(stopWasEnabled);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_EQ(form->EditFileName->text(), form->FileListBox->Item(0));
    EXPECT_EQ(form->Image->Picture().Width(), 11);
    // The folder came from the drop, so no directory dialog may have been asked.
    EXPECT_TRUE(dialogs.Calls().isEmpty());
    ExpectParallel();
}

TEST_F(Drop, WhatIsNoLocalFileIsRefused)
{
    QMimeData data;
    data.setText(QStringLiteral("just text"));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    // The edit field does not take drops itself, so a drop over it falls to the form's handling.
    EXPECT_FALSE(form->EditFileName->acceptDrops());
}

// Whether a dropped name exists is asked once it is dropped, not on every move of the drag:
// a name that is gone is taken and skipped, the one beside it appended.
TEST_F(Drop, ANameThatIsGoneIsSkipped)
{
    const QString there = Picture(QStringLiteral("there.png"), 12);
    ASSERT_TRUE(DropOn(form->FileListBox, {FDir.filePath(QStringLiteral("missing.png")), there}));
    QTRY_COMPARE(form->FileListBox->Count(), 1);
    EXPECT_EQ(form->FileListBox->Item(0), there);
    // Further message turns confirm that nothing queued later adds the missing file after all.
    for (int i = 0; i < 5; ++i)
        TApplication::ProcessMessages();
    EXPECT_EQ(form->FileListBox->Count(), 1);
    ExpectParallel();
}

// A drop during a walk runs in one of the walk's message turns, as a menu command would; the
// walk then goes on appending to the list as the drop left it.
TEST_F(Drop, FilesDroppedDuringAWalkKeepTheListsInStep)
{
    Picture(QStringLiteral("walk/one.png"), 11);
    Picture(QStringLiteral("walk/two.png"), 12);
    Picture(QStringLiteral("walk/three.png"), 13);
    const QString dropped = Picture(QStringLiteral("dropped.png"), 20);
    // The guard makes the drop happen once: a later name ending in three.png, or a change caused
    // by the drop itself, does not drop again.
    bool dropped_once = false;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, [&](const QString& text) {
        if (!dropped_once && text.endsWith(QStringLiteral("three.png"))) {
            dropped_once = true;
            DropOn(form->FileListBox, {dropped});
        }
    });
    dialogs.AnswerDirectory(FDir.filePath(QStringLiteral("walk")));
    form->ActionOpenAllSubDirs->trigger();
    QTRY_COMPARE(form->FileListBox->Count(), 4);
    EXPECT_TRUE(dropped_once);
    ExpectParallel();
    int droppedAt = -1;
    // At each index the list box path must end with the list view caption, so neither list got an
    // entry the other lacks.
    for (int i = 0; i < form->FileListBox->Count(); ++i) {
        const QString caption = form->PicListView->Item(i)->Caption();
        EXPECT_TRUE(form->FileListBox->Item(i).endsWith(caption)) << i;
        if (form->FileListBox->Item(i) == dropped)
            droppedAt = i;
    }
    // Appended after the entry the walk had in hand, which got its thumbnail first.
    EXPECT_EQ(droppedAt, 2);
}

} // namespace
