#include "FreeBitmap.h"
#include "MainUnit.h"
#include "ThumbnailRedraw.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "platform/PixelArena.h"
#include "support/DeepFolder.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/PostedInput.h"
#include "support/ScriptedDialogs.h"
#include "support/StallingFiles.h"
#include "support/WindowFixture.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

using Access = TMainFormTestAccess;
using Answer = TDialogs::Answer;
using Kind = TScriptedDialogs::Kind;

namespace {

const QString kCompleted = QStringLiteral("FileList completed");
const QString kStopped = QStringLiteral("User pressed STOP Button");

class Gathering : public TWindowFixture
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_TRUE(FCache.isValid());
        FOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(FCache.path()));
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
        QObject::connect(form->EditFileName, &QLineEdit::textChanged, [this](const QString& text) {
            texts << text;
            brackets << form->FileListBox->UpdateCount();
            paneWidths << form->Image->Picture().Width();
            const auto hook = hooks.find(text);
            if (hook != hooks.end()) {
                // Queued, so it runs in the message turn that follows the path being shown.
                QTimer::singleShot(0, form.get(), hook->second);
                hooks.erase(hook);
            }
        });
    }

    void TearDown() override
    {
        TDecoderClient::SetObserver({});
        TWindowFixture::TearDown();
        qputenv("XDG_CACHE_HOME", FOldCache);
    }

    // Pictures are 8 pixels high and as wide as their place in the list of names plus
    // `width0`, so the pane tells which one it shows. A name ending in "/" is a folder.
    QString Make(const QString& root, const QStringList& names, int width0 = 10)
    {
        const QString base = FDir.filePath(root);
        QDir().mkpath(base);
        int i = 0;
        for (const QString& name : names) {
            const QString path = base + QLatin1Char('/') + name;
            ++i;
            if (name.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(path);
                continue;
            }
            QDir().mkpath(QFileInfo(path).absolutePath());
            const QString suffix = QFileInfo(name).suffix().toLower();
            // A camera's photo with its embedded preview, fresh or of the picture before it
            // was cropped; a picture with an entry in the desktop's cache, current or not.
            const QImage photo = Fixture::PatternImage(320, 240 - (i % 4) * 8);
            const QImage preview = Fixture::PatternImage(160, 120 - (i % 4) * 4);
            if (name.contains("preview")) {
                const bool stale = name.contains("stale");
                Fixture::WriteBytes(
                    path, Fixture::WithExifPreview(
                              Fixture::JpegBytes(stale ? photo.copy(0, 0, 320, 180) : photo), 1,
                              Fixture::JpegBytes(preview)));
                continue;
            }
            if (name.contains("cached")) {
                EXPECT_FALSE(Fixture::SaveWithQt(path, photo, 90).isEmpty());
                EXPECT_FALSE(Fixture::WriteCacheEntry(FCache.path(), path,
                                                      preview.scaled(128, 96 - (i % 4) * 3),
                                                      photo.size(), !name.contains("stale"))
                                 .isEmpty());
                continue;
            }
            if (suffix == "png" || suffix == "jpg" || suffix == "bmp")
                EXPECT_FALSE(
                    Fixture::SaveWithQt(path, Fixture::PatternImage(width0 + i, 8), 90).isEmpty())
                    << qPrintable(path);
            else
                Fixture::WriteBytes(path, "not a picture\n");
        }
        return base;
    }

    QString Path(const QString& name) const { return FDir.filePath(name); }

    // The file list with the folder's path taken off the front of each line.
    QStringList Lines(const QString& folder) const
    {
        QStringList lines;
        for (int i = 0; i < form->FileListBox->Count(); ++i) {
            QString line = form->FileListBox->Item(i);
            if (line.startsWith(folder + '/'))
                line = line.mid(folder.size() + 1);
            lines << line;
        }
        return lines;
    }

    // Runs `then` in the message turn after the path field first shows `text`.
    void WhenShown(const QString& text, std::function<void()> then)
    {
        hooks[text] = std::move(then);
    }

    int PaneWidth() const { return form->Image->Picture().Width(); }

    QStringList texts;
    QList<int> brackets;
    QList<int> paneWidths;
    std::map<QString, std::function<void()>> hooks;

private:
    QTemporaryDir FDir;
    QTemporaryDir FCache;
    QByteArray FOldCache;
};

// A root with three pictures among files that are not; a subfolder "a" that sorts first and
// holds a folder "0deep" that sorts before a's pictures, and a last folder "z".
const QStringList kTree = {"b.png",          "c.png",           "Photo.JPG",   "scan.tiff",
                           "README",         "archive.png.bak", "a/a1.png",    "a/a2.png",
                           "a/0deep/d1.png", "a/0deep/d2.png",  "a/zz/zz.png", "z/z.png"};

TEST_F(Gathering, RecursiveWalkIsDepthFirstOwnPicturesFirstAndEndsOnEntryZero)
{
    const QString root = Make("tree", kTree);
    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();

    EXPECT_EQ(Lines(root),
              (QStringList{"b.png", "c.png", "Photo.JPG", "a/a1.png", "a/a2.png", "a/0deep/d1.png",
                           "a/0deep/d2.png", "a/zz/zz.png", "z/z.png"}));
    ExpectParallel();
    EXPECT_EQ(form->PicListView->Item(3)->Caption(), QStringLiteral("a1.png"));

    const auto asked = dialogs.CallsOf(Kind::SelectDirectory);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].caption, QStringLiteral("Select directory to recursively add images from"));
    EXPECT_EQ(asked[0].initialDir, QDir::homePath());

    // Each line was in the path field as it was appended, each folder wrote its status, the
    // final selection wrote entry 0's path over the last one.
    // (A text that is already there raises no change, so a parent folder's status after its
    // last child's does not show here.)
    const auto at = [&](const char* name) { return root + '/' + name; };
    EXPECT_EQ(texts,
              (QStringList{at("b.png"), at("c.png"), at("Photo.JPG"), at("a/a1.png"),
                           at("a/a2.png"), at("a/0deep/d1.png"), at("a/0deep/d2.png"), kCompleted,
                           at("a/zz/zz.png"), kCompleted, at("z/z.png"), kCompleted, at("b.png")}));
    EXPECT_EQ(form->EditFileName->text(), root + "/b.png");
    // The brackets nest with the folders: three deep at 0deep's pictures.
    EXPECT_EQ(brackets[texts.indexOf(root + "/a/0deep/d1.png")], 3);
    // The first picture stood in the pane from the start, and no later one replaced it.
    for (int i = 1; i < texts.size() - 1; ++i)
        EXPECT_EQ(paneWidths[i], 11) << qPrintable(texts[i]);

    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->PicListView->ItemIndex(), 0);
    EXPECT_EQ(Access::CurrentIndex(*form), 0);
    EXPECT_EQ(PaneWidth(), 11);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
}

TEST_F(Gathering, OpenDirectoryTakesOnlyTheFoldersOwnPicturesAndReplacesTheList)
{
    const QString root = Make("tree", kTree);
    dialogs.AnswerDirectory(root);
    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();
    form->ActionOpenDir->trigger();

    EXPECT_EQ(Lines(root), (QStringList{"b.png", "c.png", "Photo.JPG"}));
    ExpectParallel();
    EXPECT_EQ(dialogs.CallsOf(Kind::SelectDirectory)[1].caption,
              QStringLiteral("Select directory to add images from"));
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
}

TEST_F(Gathering, ACancelledDialogChangesNothing)
{
    const QString root = Make("tree", kTree);
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    Access::StopRequested(*form) = true;
    for (QAction* action : {form->ActionOpenDir, form->ActionOpenAllSubDirs}) {
        dialogs.AnswerDirectory(QString());
        action->trigger();
    }
    EXPECT_EQ(form->FileListBox->Count(), 3);
    EXPECT_TRUE(Access::StopRequested(*form));
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_EQ(Access::CurrentIndex(*form), 0);
}

// Hidden names are those with a leading dot; links to folders are not entered, so a loop of
// them ends; a link to a picture is gathered like it; a FIFO named like a picture is no entry
// (opening it would block the walk for ever), nor is a link that leads nowhere.
TEST_F(Gathering, HiddenEntriesLinksAndSpecialFiles)
{
    const QString root = Make("odd", {".hidden.png", ".png", ".thumbs/in.png", "x.png",
                                      "visible/v.png", "visible/deeper/w.png"});
    ASSERT_TRUE(QFile::link(root, root + "/visible/deeper/up"));
    ASSERT_TRUE(QFile::link(root + "/visible", root + "/visible/deeper/back"));
    ASSERT_TRUE(QFile::link(root + "/visible/v.png", root + "/lnk.png"));
    ASSERT_TRUE(QFile::link(root + "/nowhere.png", root + "/broken.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/fifo.jpg").constData(), 0600), 0);

    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();

    EXPECT_EQ(Lines(root),
              (QStringList{"lnk.png", "x.png", "visible/v.png", "visible/deeper/w.png"}));
    ExpectParallel();
}

// A folder that cannot be searched is skipped without a message; given to the walk itself it
// leaves an empty list and the pane, and the status text stands.
TEST_F(Gathering, AFolderThatCannotBeSearchedGivesAnEmptyListAndTheStatus)
{
    const QString root = Make("tree", {"b.png", "c.png"});
    for (const QString& chosen : {Path("missing"), root + "/b.png"}) {
        SCOPED_TRACE(qPrintable(chosen));
        dialogs.AnswerDirectory(root);
        form->ActionOpenDir->trigger();
        ASSERT_EQ(form->FileListBox->Count(), 2);

        dialogs.AnswerDirectory(chosen);
        form->ActionOpenAllSubDirs->trigger();
        EXPECT_EQ(form->FileListBox->Count(), 0);
        ExpectParallel();
        EXPECT_EQ(form->EditFileName->text(), kCompleted);
        EXPECT_EQ(form->FileListBox->ItemIndex(), -1);
        EXPECT_TRUE(form->Image->Picture().Empty());
        EXPECT_TRUE(dialogs.CallsOf(Kind::MessageBox).isEmpty());
    }
}

// Stop clicked while a picture is being appended: that entry is finished, its pass ends, and
// every pass that starts afterwards handles its first entry only, which is "." in every
// folder, so nothing more is entered; the folders on the way out end their passes and write
// the stop text.
struct TStopCase
{
    const char* name;
    const char* clickedAt;
    QStringList gathered;
};

void PrintTo(const TStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopInATurn : public Gathering, public testing::WithParamInterface<TStopCase>
{
};

TEST_P(StopInATurn, EndsAfterTheEntryInHandAndTheNextGatheringRunsInFull)
{
    const TStopCase& c = GetParam();
    const QString root = Make("tree", kTree);
    const QString clickedAt = root + '/' + c.clickedAt;
    // Posted as the path appears, the click waits for the turn that follows, as a user's does.
    bool clicked = false;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, form.get(),
                     [&](const QString& text) {
                         if (text == clickedAt && !clicked) {
                             clicked = true;
                             PostClick(form->ButtonBreak);
                         }
                     });
    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();

    EXPECT_EQ(Lines(root), c.gathered);
    ExpectParallel();
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.mid(texts.size() - 3), (QStringList{clickedAt, kStopped, root + "/b.png"}));
    EXPECT_TRUE(Access::StopRequested(*form)) << "the flag stays until the next gathering";
    EXPECT_FALSE(form->ButtonBreak->isEnabled());

    texts.clear();
    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();
    EXPECT_EQ(form->FileListBox->Count(), 9);
    ExpectParallel();
    EXPECT_FALSE(texts.contains(kStopped));
    EXPECT_FALSE(Access::StopRequested(*form));
}

INSTANTIATE_TEST_SUITE_P(Tree, StopInATurn,
                         testing::Values(TStopCase{"AtTheFirstPicture", "b.png", {"b.png"}},
                                         TStopCase{"OneFolderDown",
                                                   "a/a1.png",
                                                   {"b.png", "c.png", "Photo.JPG", "a/a1.png"}},
                                         TStopCase{"TwoFoldersDown",
                                                   "a/0deep/d1.png",
                                                   {"b.png", "c.png", "Photo.JPG", "a/a1.png",
                                                    "a/a2.png", "a/0deep/d1.png"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Open appends without a message turn and without touching the walk's Stop button or flags;
// the first file added becomes selected and shown.
TEST_F(Gathering, OpenWithThreeFilesIntoAListOfFive)
{
    const QString root = Make("five", {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png"});
    const QString extra = Make("extra", {"q1.png", "notes.txt", "q3.bmp"}, 30);
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    ASSERT_EQ(form->FileListBox->Count(), 5);

    Access::StopRequested(*form) = true;
    const QStringList chosen = {extra + "/q1.png", extra + "/notes.txt", extra + "/q3.bmp"};
    dialogs.AnswerFiles(chosen);
    bool turned = false;
    // A handler, as the program's own code only ever runs: held while a decode is awaited.
    QTimer::singleShot(0, form.get(),
                       [&] { TApplication::Guarded(form.get(), [&] { turned = true; }); });
    QStringList beforeTurn;
    TDecoderClient::SetObserver([&](const QString& path, TDecodeKind) {
        if (!turned)
            beforeTurn << path;
    });
    texts.clear();
    TApplication::Guarded(form.get(), [&] { form->ActionOpenExecute(form->ActionOpen); });

    ASSERT_EQ(form->FileListBox->Count(), 8);
    ExpectParallel();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(form->FileListBox->Item(5 + i), chosen[i]);
        EXPECT_EQ(form->PicListView->Item(5 + i)->Caption(), chosen[i]);
    }
    // Every thumbnail was drawn before the program let the message loop run.
    EXPECT_EQ(beforeTurn.count(chosen[0]), 1);
    EXPECT_EQ(beforeTurn.count(chosen[2]), 1);
    EXPECT_GE(beforeTurn.count(chosen[1]), 1) << "a text file becomes an entry too";
    EXPECT_EQ(form->FileListBox->ItemIndex(), 5);
    EXPECT_EQ(form->PicListView->ItemIndex(), 5);
    EXPECT_EQ(Access::CurrentIndex(*form), 5);
    EXPECT_EQ(form->EditFileName->text(), chosen[0]);
    EXPECT_EQ(texts, QStringList{chosen[0]}) << "Open writes no status text of its own";
    EXPECT_EQ(PaneWidth(), 31);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_TRUE(Access::StopRequested(*form));
    EXPECT_EQ(dialogs.CallsOf(Kind::OpenFiles).size(), 1);
}

// A JPEG goes by more names than Qt has readers for; each is read as a JPEG, so its thumbnail
// is fitted into the frame, where FreeImage's square would be stretched over it. The walk
// accepts .jpe; .jfif and .tiff come by hand.
TEST_F(Gathering, EveryNameOfAJpegOrTiffIsFittedLikeAJpg)
{
    const QString root = Make("names", {});
    QImage wide(640, 480, QImage::Format_RGB32);
    wide.fill(QColor(200, 30, 60));
    for (const char* name : {"wide.jpg", "wide.jpe", "wide.jfif", "wide.tiff"}) {
        const QByteArray format = QByteArray(name).endsWith("tiff") ? "TIFF" : "JPG";
        ASSERT_TRUE(wide.save(root + '/' + name, format.constData())) << name;
    }
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    ASSERT_EQ(Lines(root), (QStringList{"wide.jpe", "wide.jpg"}));
    dialogs.AnswerFiles({root + "/wide.jfif", root + "/wide.tiff"});
    form->ActionOpen->trigger();
    ExpectParallel();

    const QImage jpg = form->ImageListLarge->Pixmap(1).toImage();
    for (int i = 0; i < form->ImageListLarge->Count(); ++i) {
        SCOPED_TRACE(qPrintable(form->FileListBox->Item(i)));
        const QImage thumb = form->ImageListLarge->Pixmap(i).toImage();
        // Fitted into (0, 7, 59, 53): white above the picture inside the frame.
        EXPECT_EQ(thumb.pixelColor(30, 3).name(), QStringLiteral("#ffffff"));
        EXPECT_NEAR(thumb.pixelColor(30, 30).red(), 200, 8);
        if (!form->FileListBox->Item(i).endsWith("tiff")) {
            EXPECT_EQ(thumb, jpg);
        }
    }
    EXPECT_TRUE(dialogs.CallsOf(Kind::MessageBox).isEmpty());
}

// Run from the working directory, where the literal relative folder is made for the test.
class TestFolder : public Gathering
{
public:
    void SetUp() override
    {
        Gathering::SetUp();
        ASSERT_TRUE(FWork.isValid());
        FOldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FWork.path()));
    }
    void TearDown() override
    {
        QDir::setCurrent(FOldCwd);
        Gathering::TearDown();
    }

    void MakeTestFolder(const QStringList& names)
    {
        const QString made = Make("made", names);
        ASSERT_TRUE(QDir().mkpath("D:"));
        ASSERT_TRUE(QDir().rename(made, "D:/TEST_Bilder"));
    }

private:
    QTemporaryDir FWork;
    QString FOldCwd;
};

TEST_F(TestFolder, GathersWithoutSubfoldersNoFinalSelectionAndRefusesToClose)
{
    MakeTestFolder({"t1.png", "t2.png", "notes.txt", "sub/s1.png"});
    const QString t2 = QStringLiteral("D:/TEST_Bilder/t2.png");
    bool sawBusy = false;
    WhenShown(t2, [&] {
        sawBusy = Access::Busy(*form) && form->ButtonBreak->isEnabled();
        form->close();
        EXPECT_TRUE(form->isVisible());
    });
    QTest::mouseClick(form->ButtonOpenTestFolder, Qt::LeftButton);

    EXPECT_TRUE(sawBusy);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(dialogs.CallsOf(Kind::Confirm).isEmpty()) << "the close is refused silently";
    EXPECT_FALSE(TApplication::Terminating());
    EXPECT_EQ(Lines(QString()), (QStringList{"D:/TEST_Bilder/t1.png", t2}));
    ExpectParallel();
    EXPECT_EQ(form->EditFileName->text(), kCompleted);
    EXPECT_EQ(form->FileListBox->ItemIndex(), -1);
    EXPECT_EQ(form->PicListView->ItemIndex(), -1);
    EXPECT_EQ(Access::CurrentIndex(*form), -1);
    EXPECT_EQ(PaneWidth(), 11) << "picture 0 stays shown from the walk";
    EXPECT_FALSE(Access::Busy(*form));
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_TRUE(dialogs.CallsOf(Kind::SelectDirectory).isEmpty());
}

TEST_F(TestFolder, WithoutTheFolderTheListIsEmptyAndTheStatusStands)
{
    const QString root = Make("tree", {"b.png"});
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    QTest::mouseClick(form->ButtonOpenTestFolder, Qt::LeftButton);
    EXPECT_EQ(form->FileListBox->Count(), 0);
    ExpectParallel();
    EXPECT_EQ(form->EditFileName->text(), kCompleted);
    EXPECT_TRUE(form->Image->Picture().Empty());
}

TEST_F(Gathering, StopStaysEnabledForAWalkThatGoesOnAfterAGatheringInItsTurn)
{
    const QString root = Make("walk", {"a.png", "b.png", "c.png"});
    const QString other = Make("other", {"x.png"});
    bool enabledAfterIt = false;
    WhenShown(root + "/b.png", [this, other] {
        dialogs.AnswerDirectory(other);
        form->ActionOpenDir->trigger();
    });
    WhenShown(root + "/c.png", [&] { enabledAfterIt = form->ButtonBreak->isEnabled(); });
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    EXPECT_TRUE(enabledAfterIt);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
}

// What runs in a walk's message turn may clear the list, gather another folder or open
// files; the walk then goes on appending to the list as it stands, and the three containers
// stay parallel throughout.
struct TInTurn
{
    const char* name;
    std::function<void(Gathering&, const QString& other)> run;
    QStringList expected; // the lines afterwards, with the folders taken off
};

void PrintTo(const TInTurn& c, std::ostream* os)
{
    *os << c.name;
}

class CommandsInATurn : public Gathering, public testing::WithParamInterface<TInTurn>
{
};

TEST_P(CommandsInATurn, TheListStaysParallelAndTheWalkGoesOn)
{
    const QString root = Make("walk", {"a.png", "b.png", "c.png", "d.png"});
    const QString other = Make("other", {"x.png", "y.png"});
    WhenShown(root + "/b.png", [this, other] { GetParam().run(*this, other); });
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();

    QStringList lines;
    for (QString line : Lines(root))
        lines << (line.startsWith(other) ? line.mid(other.size() + 1) : line);
    EXPECT_EQ(lines, GetParam().expected);
    ExpectParallel();
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Walk, CommandsInATurn,
    testing::Values(TInTurn{"Clear",
                            [](Gathering& t, const QString&) { t.form->ActionClear->trigger(); },
                            {"c.png", "d.png"}},
                    TInTurn{"OpenDirectory",
                            [](Gathering& t, const QString& other) {
                                t.dialogs.AnswerDirectory(other);
                                t.form->ActionOpenDir->trigger();
                            },
                            {"x.png", "y.png", "c.png", "d.png"}},
                    TInTurn{"Open",
                            [](Gathering& t, const QString& other) {
                                t.dialogs.AnswerFiles({other + "/x.png", other + "/y.png"});
                                t.form->ActionOpen->trigger();
                            },
                            {"a.png", "b.png", "x.png", "y.png", "c.png", "d.png"}},
                    TInTurn{"ClearThenOpen",
                            [](Gathering& t, const QString& other) {
                                t.form->ActionClear->trigger();
                                t.dialogs.AnswerFiles({other + "/x.png"});
                                t.form->ActionOpen->trigger();
                            },
                            {"x.png", "c.png", "d.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The walk shows its first picture before that entry's message turn; a FreeImage error there
// opens a message box, whose own message loop may run the same commands. The walk goes on as
// after its own turn: the containers parallel, no exception, its status text at its end.
class CommandsInTheFirstPicturesBox : public Gathering, public testing::WithParamInterface<TInTurn>
{
};

TEST_P(CommandsInTheFirstPicturesBox, TheListStaysParallelAndTheWalkEndsWithItsStatus)
{
    // a.tif is no picture: the platform fails, and the FreeImage step raises.
    const QString root = Make("walk", {"a.tif", "b.png", "c.png"});
    const QString other = Make("other", {"x.png", "y.png"});
    TDecoderClient::SetObserver([](const QString& path, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage && path.endsWith("a.tif"))
            throw std::runtime_error("FreeImage ran out of memory");
    });
    dialogs.AnswerMessageBox([this, other] { GetParam().run(*this, other); });
    dialogs.AnswerDirectory(root);
    form->ActionOpenDir->trigger();
    EXPECT_TRUE(dialogs.CallsOf(Kind::ExceptionBox).isEmpty());

    QStringList lines;
    for (QString line : Lines(root))
        lines << (line.startsWith(other) ? line.mid(other.size() + 1) : line);
    EXPECT_EQ(lines, GetParam().expected);
    ExpectParallel();
    ASSERT_GE(texts.size(), 2);
    EXPECT_EQ(texts.mid(texts.size() - 2), (QStringList{kCompleted, form->FileListBox->Item(0)}));
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->PicListView->ItemIndex(), 0);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Walk, CommandsInTheFirstPicturesBox,
    testing::Values(TInTurn{"Clear",
                            [](Gathering& t, const QString&) { t.form->ActionClear->trigger(); },
                            {"b.png", "c.png"}},
                    TInTurn{"Open",
                            [](Gathering& t, const QString& other) {
                                t.dialogs.AnswerFiles({other + "/x.png", other + "/y.png"});
                                t.form->ActionOpen->trigger();
                            },
                            {"a.tif", "x.png", "y.png", "b.png", "c.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A walk that raises (here the message box of a thumbnail's FreeImage error, after both of
// its decodes failed) leaves through the exception dialog; the handler still disables Stop
// and drops the busy flag, and every bracket is closed.
TEST_F(TestFolder, AWalkThatRaisesLeavesStopDisabledAndTheWindowClosable)
{
    MakeTestFolder({"t1.png", "t2.png", "t3.png"});
    const QString root = Make("tree", {"t1.png", "t2.png", "t3.png"});
    TDecoderClient::SetObserver([](const QString& path, TDecodeKind) {
        if (path.endsWith("t2.png"))
            throw std::runtime_error("decoder gone");
    });
    for (const std::function<void()>& gather : std::initializer_list<std::function<void()>>{
             [&] { QTest::mouseClick(form->ButtonOpenTestFolder, Qt::LeftButton); },
             [&] {
                 dialogs.AnswerDirectory(root);
                 form->ActionOpenAllSubDirs->trigger();
             }}) {
        texts.clear();
        dialogs.AnswerMessageBox([] { throw std::runtime_error("no message box today"); });
        dialogs.AnswerException(Answer::Ok);
        gather();
        EXPECT_FALSE(form->ButtonBreak->isEnabled());
        EXPECT_FALSE(Access::Busy(*form));
        EXPECT_EQ(form->FileListBox->UpdateCount(), 0);
        EXPECT_EQ(form->PicListView->UpdateCount(), 0);
        EXPECT_FALSE(texts.contains(kCompleted)) << "a walk that raised writes no status";
    }
    EXPECT_EQ(dialogs.CallsOf(Kind::MessageBox).size(), 2) << "FreeImage had its turn";
    EXPECT_EQ(dialogs.CallsOf(Kind::ExceptionBox).size(), 2);
    EXPECT_EQ(TApplication::HandlerDepth(), 0);
}

// What a walk shows, turn by turn: at each message turn the lines, strip items and status so
// far, then the final lines, captions and thumbnails' pixels.
struct TWalkRecord
{
    QStringList turns;
    QStringList lines;
    QStringList captions;
    QList<QImage> thumbnails;
    QString status;
};

struct TAheadCase
{
    const char* name;
    QStringList names;
    // What stalls in the walk that looks ahead: opens of pictures, listings of folders
    // (ending in "/"). Each is let go once it has stalled a few turns of the loop.
    QStringList stalls;
};

class DecodeAhead : public Gathering, public ::testing::WithParamInterface<TAheadCase>
{
public:
    TWalkRecord Walk(const QString& root, bool ahead)
    {
        TStalls stalls;
        QTimer release;
        int stalledTicks = 0;
        int released = 0;
        if (ahead) {
            for (const QString& name : GetParam().stalls)
                stalls.Stall(root + '/' + name);
            release.setInterval(5);
            QObject::connect(&release, &QTimer::timeout, [&] {
                stalledTicks = stalls.Stalled() > 0 ? stalledTicks + 1 : 0;
                if (stalledTicks >= 4) {
                    stalls.ReleaseStalled();
                    stalledTicks = 0;
                    ++released;
                }
            });
            release.start();
        }
        form->SetThumbnailOptions({.Ahead = ahead});
        form->ActionClear->trigger();
        form->EditFileName->clear();
        // The store keeps three thumbnails: the others are drawn again when they are looked at.
        KeepThumbnails(3);
        int mostHeld = 0;
        TWalkRecord record;
        // A handler that runs once in every message turn of the walk (never inside a wait)
        // and notes what the window holds at that moment.
        bool walking = true;
        std::function<void()> probe;
        probe = [&] {
            TApplication::Guarded(form.get(), [&] {
                if (!walking)
                    return;
                mostHeld = std::max(mostHeld, form->ImageListLarge->HeldCount());
                record.turns << QStringLiteral("%1 lines, %2 items, %3 images: %4")
                                    .arg(form->FileListBox->Count())
                                    .arg(form->PicListView->Count())
                                    .arg(form->ImageListLarge->Count())
                                    .arg(form->EditFileName->text());
                QMetaObject::invokeMethod(form.get(), probe, Qt::QueuedConnection);
            });
        };
        QMetaObject::invokeMethod(form.get(), probe, Qt::QueuedConnection);
        dialogs.AnswerDirectory(root);
        form->ActionOpenAllSubDirs->trigger();
        walking = false;
        TApplication::ProcessMessages();
        record.lines = Lines(root);
        for (int i = 0; i < form->PicListView->Count(); ++i)
            record.captions << form->PicListView->Item(i)->Caption();
        for (int i = 0; i < form->ImageListLarge->Count(); ++i)
            record.thumbnails << StripThumbnail(i);
        EXPECT_LE(mostHeld, 3);
        EXPECT_LE(form->ImageListLarge->HeldCount(), 3);
        record.status = form->EditFileName->text();
        if (ahead && !GetParam().stalls.isEmpty()) {
            EXPECT_GT(released, 0) << "the walk met its stalls";
            for (const QString& name : GetParam().stalls) {
                if (name.endsWith('/')) {
                    EXPECT_EQ(stalls.Calls(root + '/' + name), 1)
                        << "listed once: " << qPrintable(name);
                }
            }
        }
        form->SetThumbnailOptions({.Ahead = true});
        EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Thumbnails), 0)
            << "no thumbnail left ahead";
        return record;
    }
};

// Decoding ahead changes when thumbnails are decoded, never what the walk shows or when.
TEST_P(DecodeAhead, GivesTheSameWalkLineByLineAndTurnByTurn)
{
    const QString root = Make(GetParam().name, GetParam().names);
    const TWalkRecord plain = Walk(root, false);
    const TWalkRecord ahead = Walk(root, true);
    EXPECT_EQ(ahead.turns, plain.turns);
    EXPECT_EQ(ahead.lines, plain.lines);
    EXPECT_EQ(ahead.captions, plain.captions);
    EXPECT_EQ(ahead.status, plain.status);
    ASSERT_EQ(ahead.thumbnails.size(), plain.thumbnails.size());
    for (int i = 0; i < plain.thumbnails.size(); ++i)
        EXPECT_EQ(ahead.thumbnails[i], plain.thumbnails[i]) << "thumbnail " << i;
    ExpectParallel();
}

QStringList ManyPictures(int n)
{
    QStringList names;
    for (int i = 0; i < n; ++i)
        names << QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0'));
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DecodeAhead,
    ::testing::Values(
        TAheadCase{"empty", {"sub/"}, {}}, TAheadCase{"one", {"only.png"}, {}},
        TAheadCase{"many", ManyPictures(30), {}},
        TAheadCase{"subfolder", {"a.png", "b.png", "m/c.png", "m/d.png", "n.png", "z/e.png"}, {}},
        TAheadCase{"failing", {"a.png", "bad.jpg", "c.png", "notes.png", "e.bmp"}, {}},
        TAheadCase{"stalls",
                   {"a.png", "b.png", "m/c.png", "m/d.png", "m/q/f.png", "n.png", "z/e.png"},
                   {"b.png", "m/", "m/q/", "z/e.png"}},
        TAheadCase{"stallsInMany", ManyPictures(30), {"p03.png", "p17.png", "p18.png"}},
        TAheadCase{"previews",
                   {"a-preview.jpg", "b.png", "c-preview.jpg", "d-stale-preview.jpg",
                    "e-preview.jpg", "f.jpg", "g-preview.jpg"},
                   {}},
        TAheadCase{"cached",
                   {"a-cached.png", "b-cached.jpg", "c.png", "d-stale-cached.png", "e-cached.png",
                    "f-preview.jpg", "g-cached.png"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop and a new gathering while thumbnails are decoded ahead: the walk ends where it is
// told to, the lists stay parallel, and nothing stays asked for.
TEST_F(Gathering, StopAndANewWalkDropWhatWasDecodedAhead)
{
    const QString first = Make("first", ManyPictures(30));
    const QString second = Make("second", {"x.png", "y.png"}, 40);
    WhenShown(first + "/p03.png", [&] { QTest::mouseClick(form->ButtonBreak, Qt::LeftButton); });
    dialogs.AnswerDirectory(first);
    form->ActionOpenAllSubDirs->trigger();
    EXPECT_EQ(form->FileListBox->Count(), 4);
    ExpectParallel();
    EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Thumbnails), 0);

    WhenShown(first + "/p02.png", [&] {
        dialogs.AnswerDirectory(second);
        form->ActionOpenAllSubDirs->trigger();
    });
    dialogs.AnswerDirectory(first);
    form->ActionOpenAllSubDirs->trigger();
    ExpectParallel();
    // The inner walk replaced the list; the outer one went on appending after it.
    ASSERT_GE(form->FileListBox->Count(), 2);
    EXPECT_EQ(form->FileListBox->Item(0), second + "/x.png");
    EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Thumbnails), 0);
}

// The closing selection shows entry 0 again from the decode its first display made a moment
// ago when the file is unchanged; a file rewritten during the walk is
// decoded afresh, and the pane shows it as it is now.
TEST_F(Gathering, TheClosingSelectionTakesTheFirstDisplaysDecodeOnlyOfAnUnchangedFile)
{
    TDecoderClient& client = TDecoderClient::Shared();
    for (const bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten ? "rewritten during the walk" : "unchanged");
        const QString root =
            Make(rewritten ? "rewritten" : "unchanged", {"a.png", "b.png", "c.png"});
        const QString first = root + "/a.png";
        if (rewritten)
            WhenShown(root + "/c.png", [&] {
                EXPECT_FALSE(
                    Fixture::SaveWithQt(first, Fixture::PatternImage(30, 8), 90).isEmpty());
            });
        // The requests sent when each display of entry 0 asked for its picture.
        QList<int> sentAtDisplay;
        TDecoderClient::SetObserver([&](const QString& path, TDecodeKind) {
            if (path == first)
                sentAtDisplay << client.RequestsSent();
        });
        dialogs.AnswerDirectory(root);
        form->ActionOpenDir->trigger();
        TDecoderClient::SetObserver({});

        ASSERT_FALSE(sentAtDisplay.isEmpty());
        EXPECT_EQ(client.RequestsSent(), sentAtDisplay.last() + (rewritten ? 1 : 0));
        EXPECT_EQ(PaneWidth(), rewritten ? 30 : 11);
        EXPECT_EQ(form->EditFileName->text(), first);
        EXPECT_EQ(Access::CurrentIndex(*form), 0);
    }
}

// Names are bytes: three files whose names Qt's own conversion would all show as "\uFFFD.jpg"
// are three entries, each showing its own picture, and a folder whose name is not UTF-8 is
// walked.
TEST_F(Gathering, NamesThatAreNotUtf8KeepTheirOwnFiles)
{
    const QString root = Make("bytes", {"sub/"});
    const QByteArray base = QFile::encodeName(root);
    const auto place = [&](const QByteArray& name, int width) {
        const QString made = Path(QStringLiteral("made.png"));
        EXPECT_TRUE(Fixture::PatternImage(width, 8).save(made, "PNG"));
        EXPECT_EQ(::rename(QFile::encodeName(made).constData(), (base + '/' + name).constData()),
                  0);
    };
    place("\xff.jpg", 11);
    place("\xfe.jpg", 12);
    place("\xef\xbf\xbd.jpg", 13);
    ASSERT_EQ(::mkdir((base + "/sub\xff").constData(), 0700), 0);
    place("sub\xff/inner.jpg", 14);

    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();
    ASSERT_EQ(form->FileListBox->Count(), 4);
    ExpectParallel();
    QSet<QString> lines;
    QList<int> widths;
    for (int i = 0; i < 4; ++i) {
        lines << form->FileListBox->Item(i);
        form->FileListBox->SetItemIndex(i);
        widths << PaneWidth();
    }
    EXPECT_EQ(lines.size(), 4) << "every name is its own";
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, QList<int>({11, 12, 13, 14})) << "every entry shows its own file";
}

// A picture in a tree deeper than the system's path limit is gathered like one near the top:
// listed in the walk's order, with a thumbnail of its own pixels, and shown when selected.
TEST_F(Gathering, APictureBelowThePathLimitIsListedThumbnailedAndShown)
{
    const QString root = Make("tall", {});
    const QRgb blue = qRgb(0, 0, 255), red = qRgb(255, 0, 0);
    ASSERT_FALSE(Fixture::SaveWithQt(root + "/top.png", SolidImage(20, 12, blue)).isEmpty());
    const TDeepFolder deep(root, "deep");
    ASSERT_TRUE(deep.IsValid());
    ASSERT_TRUE(deep.WritePng("bottom.png", SolidImage(24, 14, red)));
    const QString bottom = deep.Bottom() + "/bottom.png";

    dialogs.AnswerDirectory(root);
    form->ActionOpenAllSubDirs->trigger();

    ASSERT_EQ(Lines(root), (QStringList{"top.png", bottom.mid(root.size() + 1)}));
    ExpectParallel();
    EXPECT_TRUE(dialogs.CallsOf(Kind::MessageBox).isEmpty());
    EXPECT_EQ(form->EditFileName->text(), root + "/top.png");
    const QRgb colours[] = {blue, red};
    for (int i = 0; i < 2; ++i) {
        const QImage thumbnail = form->ImageListLarge->Pixmap(i).toImage();
        EXPECT_EQ(thumbnail.pixel(thumbnail.rect().center()), colours[i]) << "thumbnail " << i;
    }

    form->FileListBox->SetItemIndex(1);
    EXPECT_EQ(form->EditFileName->text(), bottom);
    EXPECT_EQ(PaneWidth(), 24);
    EXPECT_EQ(form->Image->Picture().Graphic().Image().pixel(3, 3), red);
    EXPECT_TRUE(dialogs.CallsOf(Kind::MessageBox).isEmpty());
}
} // namespace

// ---------------------------------------------------------------------------------------
// The bounded store of thumbnails

namespace {
// A progressive JPEG of 8192 × 8192 pixels with 20,000 refinement scans and no data: libjpeg
// runs each scan over every block, for minutes, whatever size it is asked to decode at.
QByteArray HangingJpeg()
{
    QByteArray b("\xff\xd8\xff\xdb\x00\x43\x00", 7);
    b += QByteArray(64, '\x01');
    b += QByteArray("\xff\xc2\x00\x0b\x08\x20\x00\x20\x00\x01\x01\x11\x00", 13);
    b += QByteArray("\xff\xc4\x00\x14\x00\x01", 6) + QByteArray(16, '\0');
    b += QByteArray("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x01", 10);
    const QByteArray scan("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x10", 10);
    for (int i = 0; i < 20000; ++i)
        b += scan;
    return b + QByteArray("\xff\xd9", 2);
}

// The positions of the strip's items that lie in its viewport.
QList<int> VisibleItems(const TListView& strip)
{
    QList<int> shown;
    for (int i = 0; i < strip.Count(); ++i) {
        if (strip.visualItemRect(strip.item(i)).intersects(strip.viewport()->rect()))
            shown << i;
    }
    return shown;
}
} // namespace

class ThumbnailStore : public Gathering
{
public:
    QList<QImage> Walk(const QString& root)
    {
        form->ActionClear->trigger();
        dialogs.AnswerDirectory(root);
        form->ActionOpenAllSubDirs->trigger();
        TApplication::ProcessMessages();
        QList<QImage> thumbnails;
        for (int i = 0; i < form->ImageListLarge->Count(); ++i)
            thumbnails << form->ImageListLarge->Pixmap(i).toImage().copy();
        return thumbnails;
    }
};

// With room for a dozen thumbnails a walk of forty keeps a dozen; scrolling to the end and
// back shows each with the pixels the walk drew when it kept them all.
TEST_F(ThumbnailStore, KeepsItsBudgetAndScrollingBringsBackTheWalksOwnPixels)
{
    const QString root = Make("many", ManyPictures(40));
    const QList<QImage> drawn = Walk(root);
    ASSERT_EQ(drawn.size(), 40);

    KeepThumbnails(12);
    const qint64 budget = form->ImageListLarge->Budget();
    int mostHeld = 0;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged,
                     [&] { mostHeld = std::max(mostHeld, form->ImageListLarge->HeldCount()); });
    ASSERT_EQ(Walk(root).size(), 40);
    EXPECT_GT(mostHeld, 0);
    EXPECT_LE(mostHeld, 12);
    EXPECT_LE(form->ImageListLarge->HeldBytes(), budget);
    ExpectParallel();
    int held = 0;
    for (int i = 0; i < 40; ++i)
        held += form->ImageListLarge->Held(i) ? 1 : 0;
    EXPECT_EQ(held, form->ImageListLarge->HeldCount());

    TListView& strip = *form->PicListView;
    for (const int end : {39, 0, 20}) {
        strip.scrollToItem(strip.item(end));
        const QList<int> shown = VisibleItems(strip);
        ASSERT_FALSE(shown.isEmpty());
        ASSERT_LE(shown.size(), 12) << "the strip shows more than the store keeps";
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(shown.begin(), shown.end(),
                                   [&](int i) { return form->ImageListLarge->Held(i); });
            },
            20000))
            << "scrolled to " << end;
        for (const int i : shown)
            EXPECT_EQ(form->ImageListLarge->Pixmap(i).toImage(), drawn[i]) << "thumbnail " << i;
        EXPECT_LE(form->ImageListLarge->HeldCount(), 12);
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(StripThumbnail(i), drawn[i]) << "thumbnail " << i;
    EXPECT_LE(form->ImageListLarge->HeldBytes(), budget);
    ExpectParallel();
    QTest::qWait(50);
    EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Redrawn), 0)
        << "no answer left over";
}

// Clearing lets go of every thumbnail's pixels, and what was being drawn again for the old
// list never reaches the new one.
TEST_F(ThumbnailStore, ClearingFreesEverythingAndNothingAskedForTheOldListReachesTheNew)
{
    const QString old = Make("old", ManyPictures(20));
    const QString fresh = Make("fresh", ManyPictures(20), 40);
    const QList<QImage> drawn = Walk(fresh);
    // What a list that was cleared still leaves behind (the thumbnail the strip drew last
    // may stay in one of Qt's caches).
    form->ActionClear->trigger();
    const std::size_t left = TPixelArena::ChunkCount();

    KeepThumbnails(2);
    Walk(old);
    for (int i = 0; i < 20; ++i)
        form->ImageListLarge->Draw(i);
    QTest::qWait(5);
    form->ActionClear->trigger();
    EXPECT_EQ(form->ImageListLarge->Count(), 0);
    EXPECT_EQ(form->ImageListLarge->HeldCount(), 0);
    EXPECT_EQ(form->ImageListLarge->HeldBytes(), 0);
    EXPECT_LE(TPixelArena::ChunkCount(), left) << "every thumbnail's pixels went back";
    EXPECT_EQ(TDecoderClient::Shared().AheadCount(TAheadGroup::Redrawn), 0);

    Walk(fresh);
    QTest::qWait(100);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(StripThumbnail(i), drawn[i]) << "thumbnail " << i;
    ExpectParallel();
}

// A file whose FreeImage step raises is reported once, when the walk draws it: drawn again
// after its pixels were let go, it comes back as the walk drew it, without a message box.
TEST_F(ThumbnailStore, AFreeImageErrorIsReportedByTheWalkAloneNotByEveryRedraw)
{
    const QString root = Make("raises", {"a.png", "b.png", "c-bad.tif", "d.png"});
    TDecoderClient::SetObserver([](const QString& path, TDecodeKind kind) {
        if (kind == TDecodeKind::FreeImage && path.endsWith("c-bad.tif"))
            throw std::runtime_error("FreeImage ran out of memory");
    });
    const auto restore = qScopeGuard([] { TDecoderClient::SetObserver({}); });
    form->PicListView->hide();
    const QList<QImage> drawn = Walk(root);
    ASSERT_EQ(drawn.size(), 4);
    const qsizetype reported = dialogs.CallsOf(Kind::MessageBox).size();
    ASSERT_GE(reported, 1) << "the walk reports the file";

    KeepThumbnails(1);
    ASSERT_EQ(Walk(root).size(), 4);
    const qsizetype walked = dialogs.CallsOf(Kind::MessageBox).size();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(StripThumbnail(i), drawn[i]) << "thumbnail " << i << " in round " << round;
    }
    EXPECT_EQ(dialogs.CallsOf(Kind::MessageBox).size(), walked) << "no redraw shows a box";
    ExpectParallel();
}

// A file that hangs its helper costs the request limit once, in the walk: drawn again, it
// fails at once, however often it comes back into view. A file gone since the walk draws as
// a file that cannot be read.
TEST_F(ThumbnailStore, AHangingFileCostsItsLimitOnceAndAFileGoneDrawsAsUnreadable)
{
    using namespace std::chrono_literals;
    const QString root = Make("hang", {"a.png", "c.png", "d-notes.tif", "e.png"});
    Fixture::WriteBytes(root + "/b-hangs.jpg", HangingJpeg());
    TDecoderClient& client = TDecoderClient::Shared();
    client.SetTimeout(300ms);
    const auto restore = qScopeGuard([&] { client.SetTimeout(20s); });

    // Only what the test draws is drawn again: the strip paints nothing meanwhile.
    form->PicListView->hide();
    KeepThumbnails(1);
    Walk(root);
    ASSERT_EQ(Lines(root), (QStringList{"a.png", "b-hangs.jpg", "c.png", "d-notes.tif", "e.png"}));
    ExpectParallel();
    // What the pane decodes ahead for entry 0's neighbours is over.
    QTest::qWait(300);
    const int starts = client.StartCount();
    const QImage unreadable = StripThumbnail(3);
    ASSERT_FALSE(unreadable.isNull());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(StripThumbnail(i).isNull()) << "thumbnail " << i << " in round " << round;
        EXPECT_EQ(StripThumbnail(1), unreadable) << "round " << round;
    }
    // A request that runs out of time costs its helper, which is started again.
    EXPECT_EQ(client.StartCount(), starts) << "no helper was lost to the hanging file again";

    const QImage a = StripThumbnail(0);
    ASSERT_TRUE(QFile::remove(root + "/a.png"));
    StripThumbnail(4);
    ASSERT_FALSE(form->ImageListLarge->Held(0));
    EXPECT_NE(a, unreadable);
    EXPECT_EQ(StripThumbnail(0), unreadable);
    EXPECT_TRUE(dialogs.CallsOf(Kind::MessageBox).isEmpty());
}
