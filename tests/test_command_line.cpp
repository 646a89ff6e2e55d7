#include "CommandLine.h"
#include "MainUnit.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "platform/Picture.h"
#include "support/FixturePictures.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedDialogs.h"
#include "support/StallingFiles.h"
#include "support/WindowFixture.h"
#include "system/FileNames.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>

namespace {

// Runs the test in a folder of its own, for relative names; the old current folder comes back.
class InFolder
{
public:
    explicit InFolder(const QString& path) : FOld(QDir::currentPath()) { QDir::setCurrent(path); }
    ~InFolder() { QDir::setCurrent(FOld); }

private:
    QString FOld;
};

TCommandLine Parse(QStringList arguments)
{
    arguments.prepend(QStringLiteral("kestrava"));
    return TCommandLine::Parse(arguments);
}

TEST(CommandLine, AnswersHelpAndTheVersionWithoutAWindow)
{
    const struct
    {
        QStringList arguments;
        QString out;
    } rows[] = {
        {{"--version"}, "Kestrava 0.02\n"},
        {{"-v"}, "Kestrava 0.02\n"},
        {{"missing.png", "--version"}, "Kestrava 0.02\n"},
        {{"--help"}, "[FILE | FOLDER]..."},
        {{"-h", "--version"}, "[FILE | FOLDER]..."},
        {{"missing.png", "--help"}, "[FILE | FOLDER]..."},
    };
    for (const auto& row : rows) {
        const TCommandLine given = Parse(row.arguments);
        const QString shown = row.arguments.join(' ');
        EXPECT_FALSE(given.OpenWindow) << qPrintable(shown);
        EXPECT_EQ(given.ExitCode, 0) << qPrintable(shown);
        EXPECT_TRUE(given.AsksForText()) << qPrintable(shown);
        EXPECT_TRUE(given.Out.contains(row.out)) << qPrintable(shown + ": " + given.Out);
        EXPECT_EQ(given.Err, QString()) << qPrintable(shown);
    }
    const QString help = Parse({"--help"}).Out;
    for (const char* part : {"--help", "--version", "File, Open", "Open Dir Recursively"})
        EXPECT_TRUE(help.contains(QLatin1String(part))) << part << "\n" << qPrintable(help);
}

TEST(CommandLine, AnUnknownOptionIsAMistakeAndOpensNothing)
{
    for (const QStringList& arguments : {QStringList{"--bogus"}, QStringList{"-x", "a.png"}}) {
        const TCommandLine given = Parse(arguments);
        EXPECT_FALSE(given.OpenWindow);
        EXPECT_EQ(given.ExitCode, 1);
        EXPECT_FALSE(given.AsksForText());
        EXPECT_TRUE(given.Err.startsWith(QStringLiteral("kestrava: Unknown option")))
            << qPrintable(given.Err);
        EXPECT_TRUE(given.Err.contains(QStringLiteral("--help"))) << qPrintable(given.Err);
        EXPECT_EQ(given.Out, QString());
        EXPECT_TRUE(given.Names.isEmpty());
    }
}

// Whether a name exists is no question for the command line: asked before the window, it
// would keep the window from coming up while a share does not answer.
TEST(CommandLine, NamesAreMadeAbsoluteInTheirOrderWithoutAskingTheFileSystem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    QDir(root).mkpath(QStringLiteral("sub/deeper"));
    QDir(root).mkpath(QStringLiteral("--help"));
    for (const char* file : {"b.png", "sub/a.jpg", "with space.png"})
        ASSERT_FALSE(Fixture::WriteBytes(root + '/' + file, "x").isEmpty());
    const InFolder here(root);

    const TStalls stalls;
    const TCommandLine given = Parse({"sub/", "b.png", "gone.png", "./sub/deeper/../a.jpg",
                                      root + "/with space.png", "", "--", "--help", "-v"});
    EXPECT_EQ(stalls.OnWindowThread(), 0);
    EXPECT_TRUE(given.OpenWindow);
    EXPECT_EQ(given.ExitCode, 0);
    EXPECT_EQ(given.Out, QString());
    const QStringList expected{root + "/sub",       root + "/b.png",          root + "/gone.png",
                               root + "/sub/a.jpg", root + "/with space.png", root + "/--help",
                               root + "/-v"};
    EXPECT_EQ(given.Names, expected);
    EXPECT_EQ(given.Given, (QStringList{"sub/", "b.png", "gone.png", "./sub/deeper/../a.jpg",
                                        root + "/with space.png", "--help", "-v"}));
    EXPECT_EQ(given.Err, QStringLiteral("kestrava: : no such file or folder\n"));
    EXPECT_EQ(TCommandLine::MissingText(QStringLiteral("gone.png")),
              QStringLiteral("kestrava: gone.png: no such file or folder\n"));

    const TCommandLine none = Parse({});
    EXPECT_TRUE(none.OpenWindow);
    EXPECT_TRUE(none.Names.isEmpty());
    EXPECT_EQ(none.Err + none.Out, QString());
}

class OpenNames : public TWindowFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_NO_FATAL_FAILURE(TWindowFixture::SetUp());
    }

    QString Path(const QString& name) const { return FDir.filePath(name); }

    QString Picture(const QString& name, int width)
    {
        const QString path = Path(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_FALSE(Fixture::SaveWithQt(path, Fixture::PatternImage(width, 8), 90).isEmpty());
        return path;
    }

    QStringList Entries() const
    {
        QStringList entries;
        for (int i = 0; i < form->FileListBox->Count(); ++i)
            entries << form->FileListBox->Item(i);
        return entries;
    }

    QTemporaryDir FDir;
};

// Two folders and the files around them all end up in the list, in the order named; the
// first entry is selected and shown, as after a walk.
TEST_F(OpenNames, FilesAndFolderTreesAreAddedInTheOrderNamed)
{
    const QString first = Picture(QStringLiteral("first.png"), 11);
    Picture(QStringLiteral("one/a.png"), 12);
    Picture(QStringLiteral("one/sub/b.jpg"), 13);
    const QString middle = Picture(QStringLiteral("middle.bmp"), 14);
    Picture(QStringLiteral("two/c.png"), 15);
    bool stopWasEnabled = false;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged,
                     [&] { stopWasEnabled = stopWasEnabled || form->ButtonBreak->isEnabled(); });

    form->OpenNames({first, Path("one"), middle, Path("two")});

    const QStringList expected{first, Path("one/a.png"), Path("one/sub/b.jpg"), middle,
                               Path("two/c.png")};
    EXPECT_EQ(Entries(), expected);
    ExpectParallel();
    // A named file is listed under its full path, as File, Open lists it; a gathered one
    // under its name, as a walk lists it.
    EXPECT_EQ(form->PicListView->Item(0)->Caption(), first);
    EXPECT_EQ(form->PicListView->Item(1)->Caption(), QStringLiteral("a.png"));
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->PicListView->ItemIndex(), 0);
    EXPECT_EQ(form->Image->Picture().Width(), 11);
    EXPECT_EQ(form->EditFileName->text(), first);
    EXPECT_TRUE(stopWasEnabled);
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

// A name that names nothing, or no longer, is skipped and told by its place; the window's
// thread never asked the file system about any of them.
TEST_F(OpenNames, ANameThatNamesNothingIsSkippedAndTold)
{
    const QString first = Picture(QStringLiteral("first.png"), 11);
    const QString last = Picture(QStringLiteral("last.png"), 12);
    const TStalls stalls;
    QList<int> missing;
    form->OpenNames({Path("gone.png"), first, Path("gone/"), last},
                    [&](int index) { missing << index; });
    EXPECT_EQ(Entries(), (QStringList{first, last}));
    EXPECT_EQ(missing, (QList<int>{0, 2}));
    EXPECT_EQ(stalls.OnWindowThread(), 0);
    ExpectParallel();
}

TEST_F(OpenNames, AFolderFirstShowsItsFirstPictureAndTheFilesFollow)
{
    Picture(QStringLiteral("tree/a.png"), 21);
    const QString file = Picture(QStringLiteral("file.png"), 22);
    int widthWhenFileAdded = -1;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, [&](const QString& text) {
        if (text == file && widthWhenFileAdded < 0)
            widthWhenFileAdded = form->Image->Picture().Width();
    });

    form->OpenNames({Path("tree"), file});

    EXPECT_EQ(Entries(), (QStringList{Path("tree/a.png"), file}));
    // Shown at once while the walk ran, and still shown at the end.
    EXPECT_EQ(widthWhenFileAdded, 21);
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->Image->Picture().Width(), 21);
    ExpectParallel();
}

// Stop ends the walk at hand and leaves the names after it; what is in stays.
TEST_F(OpenNames, StopLeavesTheNamesNotYetReached)
{
    for (const char* name : {"tree/a.png", "tree/b.png", "tree/c.png", "tree/d.png"})
        Picture(QLatin1String(name), 10);
    const QString after = Picture(QStringLiteral("after.png"), 30);
    Picture(QStringLiteral("later/e.png"), 31);
    int walked = 0;
    QObject::connect(form->EditFileName, &QLineEdit::textChanged, [&](const QString& text) {
        if (text.startsWith(Path("tree/")) && ++walked == 2)
            form->ButtonBreak->click();
    });

    form->OpenNames({Path("tree"), after, Path("later")});

    EXPECT_EQ(form->FileListBox->Count(), 2);
    EXPECT_FALSE(Entries().contains(after));
    EXPECT_EQ(form->EditFileName->text(), form->FileListBox->Item(0));
    EXPECT_FALSE(form->ButtonBreak->isEnabled());
    ExpectParallel();
}

// Names are bytes: two that are not UTF-8 name two files, each found and shown with its own
// picture, as the program receives them from its argv.
TEST_F(OpenNames, NamesThatAreNotUtf8AreTheirOwnFiles)
{
    const QByteArray folder = QFile::encodeName(FDir.path()) + '/';
    const QByteArray names[] = {folder + "\xff.jpg", folder + "\xfe.jpg"};
    for (int i = 0; i < 2; ++i) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImageWriter(&buffer, "jpeg").write(Fixture::PatternImage(21 + i, 8)));
        FILE* file = std::fopen(names[i].constData(), "wb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(jpeg.constData(), 1, std::size_t(jpeg.size()), file),
                  std::size_t(jpeg.size()));
        std::fclose(file);
    }
    // The temporary folder, listed through Qt, could not remove them.
    const auto RemoveNames = qScopeGuard([&] {
        for (const QByteArray& name : names)
            std::remove(name.constData());
    });
    const char* argv[] = {"kestrava", names[0].constData(), names[1].constData(), nullptr};

    const TCommandLine given = TCommandLine::Parse(3, argv);
    EXPECT_EQ(given.Err, QString());
    ASSERT_EQ(given.Names.size(), 2);
    EXPECT_NE(given.Names[0], given.Names[1]);

    form->OpenNames(given.Names);
    ASSERT_EQ(form->FileListBox->Count(), 2);
    ExpectParallel();
    EXPECT_EQ(BytesFromName(form->FileListBox->Item(0)), names[0]);
    EXPECT_EQ(BytesFromName(form->FileListBox->Item(1)), names[1]);
    EXPECT_EQ(form->Image->Picture().Width(), 21);
    form->FileListBox->SetItemIndex(1);
    EXPECT_EQ(form->Image->Picture().Width(), 22);
    for (int i = 0; i < 2; ++i) {
        const QImage thumbnail = form->ImageListLarge->Pixmap(i).toImage();
        EXPECT_NE(thumbnail.pixel(30, 30), qRgb(255, 255, 255)) << "thumbnail " << i;
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty());
}

// One file named: shown once as it is appended, it then is the current entry, so selecting it
// neither paints the wait notice nor decodes it again.
TEST_F(OpenNames, ASingleFileIsShownOnceAndIsTheCurrentEntry)
{
    const QString file = Picture(QStringLiteral("only.png"), 40);
    TLoadLog log;
    int displays = 0;
    QStringList others;
    QObject::connect(&form->Image->Picture(), &TPicture::Changed, [&] {
        const TPicture& pane = form->Image->Picture();
        if (pane.Width() == 40 && pane.Height() == 8)
            ++displays;
        else if (!pane.Empty())
            others << QStringLiteral("%1x%2").arg(pane.Width()).arg(pane.Height());
    });

    form->OpenNames({file});

    EXPECT_EQ(displays, 1);
    EXPECT_EQ(others, QStringList()) << "the wait notice, or anything else, was painted";
    // The pane's decode and the thumbnail's.
    EXPECT_EQ(log.paths, (QStringList{file, file}));
    EXPECT_EQ(TMainFormTestAccess::CurrentIndex(*form), 0);
    EXPECT_EQ(form->FileListBox->ItemIndex(), 0);
    EXPECT_EQ(form->PicListView->ItemIndex(), 0);
    EXPECT_EQ(form->EditFileName->text(), file);
}

// The desktop entry offers Kestrava for these types; a file manager then hands it such a
// file, under any of the type's usual extensions. Each must be shown.
TEST_F(OpenNames, EveryTypeTheDesktopEntryOffersIsShown)
{
    QFile entry(QStringLiteral(KESTRAVA_DESKTOP_ENTRY));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QStringList offered;
    for (const QByteArray& line : entry.readAll().split('\n'))
        if (line.startsWith("MimeType="))
            offered = QString::fromUtf8(line.mid(9)).split(';', Qt::SkipEmptyParts);
    ASSERT_FALSE(offered.isEmpty());

    // How a sample of each type is written: Qt's writer in this format, or FreeImage's at
    // this depth where Qt has none.
    const std::map<QString, QByteArray> writers{
        {"image/jpeg", "jpeg"},
        {"image/png", "png"},
        {"image/bmp", "bmp"},
        {"image/x-xpixmap", "xpm"},
        {"image/tiff", "tiff"},
        {"image/gif", "freeimage:8"},
        {"image/webp", "webp"},
        {"image/vnd.microsoft.icon", "ico"},
        {"image/x-tga", "freeimage:24"},
        {"image/x-portable-anymap", "ppm"},
        {"image/x-portable-bitmap", "pbm"},
        {"image/x-portable-graymap", "pgm"},
        {"image/x-portable-pixmap", "ppm"},
        {"image/x-xbitmap", "xbm"},
        {"image/vnd.wap.wbmp", "wbmp"},
        {"image/x-icns", "icns"},
        {"image/heif", "tool:heif-enc"},
        {"image/heic", "tool:heif-enc"},
        {"image/avif", "tool:avifenc"},
        {"image/jxl", "tool:cjxl"},
    };
    const QMimeDatabase types;
    const QImage sample = Fixture::PatternImage(16, 16);
    for (const QString& offeredType : offered) {
        const QMimeType type = types.mimeTypeForName(offeredType);
        // Under its own name, or an alias beside it, so that every file manager matches it.
        EXPECT_TRUE(type.name() == offeredType || offered.contains(type.name()))
            << qPrintable(offeredType);
        const auto writer = writers.find(offeredType);
        if (writer == writers.end()) {
            ADD_FAILURE() << "no sample is written for " << qPrintable(offeredType);
            continue;
        }
        const QString written = Path(QStringLiteral("sample.") + type.preferredSuffix());
        if (writer->second.startsWith("tool:")) {
            // The formats Qt writes none of are made by their own tools, from a PNG.
            const QString png = Path(QStringLiteral("sample-source.png"));
            ASSERT_TRUE(sample.save(png, "PNG"));
            const QString tool = QString::fromLatin1(writer->second.mid(5));
            const QStringList arguments = tool == QLatin1String("heif-enc")
                                              ? QStringList{QStringLiteral("-o"), written, png}
                                              : QStringList{png, written};
            ASSERT_EQ(QProcess::execute(tool, arguments), 0) << qPrintable(offeredType);
        } else if (writer->second.startsWith("freeimage:")) {
            ASSERT_FALSE(Fixture::SaveWithFreeImage(written, sample, writer->second.mid(10).toInt())
                             .isEmpty())
                << qPrintable(offeredType);
        } else {
            QImageWriter qt(written, writer->second);
            ASSERT_TRUE(qt.write(sample)) << qPrintable(offeredType + ": " + qt.errorString());
        }
        for (const QString& suffix : type.suffixes()) {
            const QString path =
                Path(QStringLiteral("as-") + suffix + QStringLiteral(".") + suffix);
            // An alias comes with the suffixes of its type, already tried.
            QFile::remove(path);
            ASSERT_TRUE(QFile::copy(written, path));
            form->ActionClear->trigger();
            form->OpenNames({path});
            EXPECT_EQ(form->FileListBox->Count(), 1);
            EXPECT_EQ(form->Image->Picture().Width(), 16) << qPrintable(path);
            EXPECT_EQ(form->Image->Picture().Height(), 16) << qPrintable(path);
        }
        QFile::remove(written);
    }
    EXPECT_TRUE(dialogs.Calls().isEmpty()) << qPrintable(dialogs.Calls().value(0).text);
}

} // namespace
