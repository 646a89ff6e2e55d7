/*
 * Tests TDirSearch, which walks one folder for names matching a shell-style mask and reports each
 * name with its attributes through FindFirst, FindNext and FindClose. Each test builds its folder
 * from TRow lists with MakeTree, and Search drains one search into TFound pairs so that the whole
 * listing can be compared at once. The fixture's tree mixes regular files of either case, dot
 * names, subfolders, a FIFO, and good, broken and looping links. Other tests cover failing
 * searches, restarting and ending a search, non-ASCII names, and folders below the path limit
 * together with OpenPictureFile and IdentityOf. The last test checks the NameFromBytes and
 * BytesFromName round trip.
 */
#include "decoding/DecoderChannel.h"
#include "platform/DirSearch.h"
#include "support/DeepFolder.h"
#include "support/Printers.h"
#include "system/FileNames.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// One row of a test folder: a path relative to the folder, and what to make there.
enum class TMake
{
    File,
    Dir,
    Fifo,
    // Made with symlink and the row's target exactly as given, so a relative target resolves from
    // the link's own folder.
    Link
};
struct TRow
{
    const char* path;
    TMake make;
    const char* target = nullptr; // for a link, what it points to
};

// Rows are made in the order given. Dir uses mkpath, but File does not create parents, so a folder
// must come before the rows inside it. A failing ASSERT here returns only from MakeTree and not
// from the calling test.
void MakeTree(const QString& root, std::initializer_list<TRow> rows)
{
    for (const TRow& row : rows) {
        const QString path = root + u'/' + QString::fromUtf8(row.path);
        // The POSIX calls below need the path in the file system's byte encoding, not as a
        // QString.
        const QByteArray native = QFile::encodeName(path);
        switch (row.make) {
        case TMake::File: {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << row.path;
            // Each file holds one byte, so none is empty.
            f.write("x");
            break;
        }
        case TMake::Dir:
            ASSERT_TRUE(QDir().mkpath(path)) << row.path;
            break;
        case TMake::Fifo:
            ASSERT_EQ(::mkfifo(native.constData(), 0644), 0) << row.path;
            break;
        case TMake::Link:
            ASSERT_EQ(::symlink(row.target, native.constData()), 0) << row.path;
            break;
        }
    }
}

struct TFound
{
    QString name;
    TFileAttributes attr;
};

// Runs one search to its end the way the walk does, and closes it.
std::vector<TFound> Search(const QString& pattern, TFileAttributes attributes)
{
    // Name and Attr are read before each FindNext moves the search on. FindClose is called only
    // after a FindFirst that succeeded, because a failed FindFirst leaves no search open.
    std::vector<TFound> found;
    TDirSearch search;
    if (search.FindFirst(pattern, attributes)) {
        do
            found.push_back({search.Name(), search.Attr()});
        while (search.FindNext());
        search.FindClose();
    }
    return found;
}

QStringList Names(const std::vector<TFound>& found)
{
    QStringList names;
    for (const TFound& f : found)
        names << f.name;
    return names;
}

// Each TEST_F gets a fresh temporary folder, which QTemporaryDir removes when the fixture is
// destroyed.
class DirSearch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // "x.jpg" is a FIFO that the mask matches but that must not be listed. "link.jpg" resolves
        // to a regular file and is listed. "broken.jpg", "loop" (a link to a directory) and
        // "selfloop.jpg" cover links that must be skipped.
        MakeTree(FDir.path(), {
                                  {"b.jpg", TMake::File},
                                  {"B.png", TMake::File},
                                  {"a.JPG", TMake::File},
                                  {"_first.jpg", TMake::File},
                                  {"noext", TMake::File},
                                  {".hidden.jpg", TMake::File},
                                  {"sub", TMake::Dir},
                                  {"sub/inner.jpg", TMake::File},
                                  {"Zdir", TMake::Dir},
                                  {".hiddendir", TMake::Dir},
                                  {".config", TMake::Dir},
                                  {"x.jpg", TMake::Fifo},
                                  {"link.jpg", TMake::Link, "b.jpg"},
                                  {"broken.jpg", TMake::Link, "nowhere.jpg"},
                                  {"loop", TMake::Link, "."},
                                  {"selfloop.jpg", TMake::Link, "selfloop.jpg"},
                              });
    }
    // The trailing separator lets a mask be appended directly.
    QString Base() const { return FDir.path() + u'/'; }

    QTemporaryDir FDir;
};

TEST_F(DirSearch, PlainSearchGivesOnlyVisibleRegularFilesInOrder)
{
    // Letters fold to upper case before comparing, so "_" (after "Z") sorts after every
    // letter, and names equal but for case come in byte order, capitals first.
    const QStringList expected = {"a.JPG", "b.jpg", "B.png", "link.jpg", "noext", "_first.jpg"};
    // "noext" appears under "*.*" too, so here "*.*" gives the same list as "*".
    for (const char* mask : {"*.*", "*"}) {
        const std::vector<TFound> found = Search(Base() + mask, {});
        EXPECT_EQ(Names(found), expected) << mask;
        // A link to a regular file is reported like the file itself, with no attribute bits.
        for (const TFound& f : found)
            EXPECT_EQ(f.attr, TFileAttributes{}) << f.name.toStdString();
    }
}

TEST_F(DirSearch, DirectorySearchAddsVisibleDirectoriesAndTheDotEntries)
{
    // "." and ".." lead, and subfolders take their sorted places among the files. Dot folders stay
    // out without faHidden, and "loop" stays out although it points to a directory.
    const std::vector<TFound> found = Search(Base() + "*", faDirectory);
    const QStringList expected = {".",        "..",    "a.JPG", "b.jpg", "B.png",
                                  "link.jpg", "noext", "sub",   "Zdir",  "_first.jpg"};
    EXPECT_EQ(Names(found), expected);
    for (const TFound& f : found) {
        const bool dir = f.name == "." || f.name == ".." || f.name == "sub" || f.name == "Zdir";
        EXPECT_EQ(f.attr, dir ? TFileAttributes(faDirectory) : TFileAttributes{})
            << f.name.toStdString();
    }
}

TEST_F(DirSearch, HiddenEntriesComeBackOnlyWhenAsked)
{
    std::vector<std::pair<QString, TFileAttributes>> hidden;
    // Only hidden-flagged entries are kept, so the expected list can name the flags exactly.
    for (const TFound& f : Search(Base() + "*", faDirectory | faHidden)) {
        if (f.attr & faHidden)
            hidden.emplace_back(f.name, f.attr);
    }
    // A dot-folder such as ".config" counts as hidden like any other dot name; "." and ".."
    // do not. A FIFO, a broken link, a link loop and a link to a directory are never reported.
    const std::vector<std::pair<QString, TFileAttributes>> expected = {
        {".config", faDirectory | faHidden},
        {".hidden.jpg", faHidden},
        {".hiddendir", faDirectory | faHidden},
    };
    EXPECT_EQ(hidden, expected);
    // Without faDirectory, the hidden folders drop out. ".hidden.jpg" sorts first because "."
    // comes before every letter.
    EXPECT_EQ(
        Names(Search(Base() + "*", faHidden)),
        QStringList({".hidden.jpg", "a.JPG", "b.jpg", "B.png", "link.jpg", "noext", "_first.jpg"}));
}

TEST_F(DirSearch, OtherMasksMatchAsShellPatterns)
{
    // The mask matches case-sensitively, so "a.JPG" is left out, as are the FIFO and the broken
    // and self-looping links.
    EXPECT_EQ(Names(Search(Base() + "*.jpg", {})),
              QStringList({"b.jpg", "link.jpg", "_first.jpg"}));
    // A mask in a subfolder lists that folder only; the search does not descend.
    EXPECT_EQ(Names(Search(Base() + "sub/*.*", {})), QStringList({"inner.jpg"}));
}

TEST(DirSearchFails, WhenTheFolderCannotBeReadOrNothingMatches)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // "onlyhidden" holds only dot names, so a search without faHidden finds nothing there. "afile"
    // is a file used where a folder is expected.
    MakeTree(dir.path(), {{"empty", TMake::Dir},
                          {"onlyhidden", TMake::Dir},
                          {"onlyhidden/.a.jpg", TMake::File},
                          {"onlyhidden/.d", TMake::Dir},
                          {"afile", TMake::File}});
    const struct
    {
        const char* pattern;
        TFileAttributes attributes;
    } rows[] = {
        {"/missing/*.*", {}},    {"/missing/*", faDirectory}, {"/empty/*.*", {}},
        {"/onlyhidden/*.*", {}}, {"/afile/*", faDirectory},   {"/empty/*.png", faDirectory},
    };
    for (const auto& row : rows) {
        TDirSearch search;
        EXPECT_FALSE(search.FindFirst(dir.path() + row.pattern, row.attributes)) << row.pattern;
        EXPECT_FALSE(search.IsOpen());
        EXPECT_FALSE(search.FindNext());
        EXPECT_TRUE(search.Name().isEmpty());
    }
    // An empty folder still holds "." and "..", which a directory search reports.
    EXPECT_EQ(Names(Search(dir.path() + "/empty/*", faDirectory)), QStringList({".", ".."}));
}

TEST(DirSearchFails, WhenTheFolderIsUnreadable)
{
    // Skipped for root, for which the mode bits would not make the folder unreadable.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a folder whatever its mode bits";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MakeTree(dir.path(), {{"locked", TMake::Dir}, {"locked/a.jpg", TMake::File}});
    const QByteArray locked = QFile::encodeName(dir.path() + "/locked");
    // Mode 0 removes both read and search permission on the folder.
    ASSERT_EQ(::chmod(locked.constData(), 0), 0);
    TDirSearch search;
    // EXPECT rather than ASSERT lets the next line run. That line restores the mode so the
    // temporary folder can be removed.
    EXPECT_FALSE(search.FindFirst(dir.path() + "/locked/*.*", {}));
    ::chmod(locked.constData(), 0755);
}

TEST(DirSearchState, RestartsCleanlyAndEndsForGood)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MakeTree(dir.path(), {{"one.jpg", TMake::File}, {"two.jpg", TMake::File}});
    TDirSearch search;
    ASSERT_TRUE(search.FindFirst(dir.path() + "/*.*", {}));
    EXPECT_EQ(search.Name(), QStringLiteral("one.jpg"));
    // A second FindFirst on an open search starts over.
    ASSERT_TRUE(search.FindFirst(dir.path() + "/*.*", {}));
    EXPECT_EQ(search.Name(), QStringLiteral("one.jpg"));
    EXPECT_TRUE(search.FindNext());
    EXPECT_EQ(search.Name(), QStringLiteral("two.jpg"));
    EXPECT_FALSE(search.FindNext());
    // Once the end is reached, further FindNext calls stay false and the name stays empty.
    EXPECT_FALSE(search.FindNext());
    EXPECT_TRUE(search.Name().isEmpty());
    search.FindClose();
    // A second FindClose on a closed search must be harmless.
    search.FindClose();
    EXPECT_FALSE(search.IsOpen());
}

TEST(DirSearchNames, NonAsciiNamesRoundTrip)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The name mixes a Latin letter with a diacritic and CJK characters, so it cannot pass as
    // ASCII or Latin-1.
    const QString name = QString::fromUtf8("\u00C4rger \u65E5\u672C.jpg");
    QFile f(dir.path() + u'/' + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QStringList names = Names(Search(dir.path() + "/*.*", {}));
    ASSERT_EQ(names, QStringList({name}));
    // The reported name must open the file that was created, not just compare equal as a string.
    EXPECT_TRUE(QFile::exists(dir.path() + u'/' + names.front()));
}

// Below the path limit a folder lists as it does above it, links and special files included,
// and its pictures open and stat by their full paths; what is not there fails as it would.
TEST(DirSearchDeep, ListsOpensAndStatsBelowThePathLimit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // BottomFd is used below as the directory descriptor for the *at calls, so the entries are
    // created without handing the full deep path to the system. Bottom() gives that same folder's
    // path for the searches.
    const TDeepFolder deep(dir.path(), "deep");
    ASSERT_TRUE(deep.IsValid());
    ASSERT_TRUE(deep.Write("picture.jpg", "x"));
    const int bottom = deep.BottomFd();
    ASSERT_EQ(::mkdirat(bottom, "sub", 0700), 0);
    ASSERT_EQ(::mkfifoat(bottom, "fifo.jpg", 0600), 0);
    ASSERT_EQ(::symlinkat("picture.jpg", bottom, "link.jpg"), 0);
    ASSERT_EQ(::symlinkat("nowhere.jpg", bottom, "broken.jpg"), 0);
    ASSERT_EQ(::symlinkat(".", bottom, "loop"), 0);

    const QString base = deep.Bottom() + u'/';
    // Below the limit, the FIFO, the broken link and the loop are left out just as they are above
    // it.
    EXPECT_EQ(Names(Search(base + "*.*", {})), QStringList({"link.jpg", "picture.jpg"}));
    const std::vector<TFound> all = Search(base + "*", faDirectory);
    EXPECT_EQ(Names(all), QStringList({".", "..", "link.jpg", "picture.jpg", "sub"}));
    // The last entry is "sub", so this checks that a deep subfolder still carries faDirectory.
    EXPECT_EQ(all.back().attr, TFileAttributes(faDirectory));
    // The folder's own path with its separator, as a listing of "/" keeps it.
    EXPECT_EQ(Names(Search(base + "sub/*", faDirectory)), QStringList({".", ".."}));

    TFileIdentity opened, linked, now;
    QString error;
    // A result of 0 or more from Get() is taken as success; on failure, error holds the reason
    // shown.
    EXPECT_GE(OpenPictureFile(base + "picture.jpg", &opened, &error).Get(), 0) << qPrintable(error);
    EXPECT_GE(OpenPictureFile(base + "link.jpg", &linked, &error).Get(), 0) << qPrintable(error);
    ASSERT_TRUE(IdentityOf(base + "link.jpg", &now));
    // Opening through the link yields the target's identity, and IdentityOf on the link agrees
    // with both.
    EXPECT_EQ(linked, opened);
    EXPECT_EQ(now, opened);
    EXPECT_EQ(opened.size, 1);

    // A FIFO is refused without blocking; a missing name is missing, at the bottom or above.
    EXPECT_LT(OpenPictureFile(base + "fifo.jpg", &now, &error).Get(), 0);
    EXPECT_EQ(error, QStringLiteral("Not a regular file"));
    for (const QString& missing : {base + "missing.jpg", base + "gone/picture.jpg"}) {
        EXPECT_LT(OpenPictureFile(missing, &now, &error).Get(), 0);
        EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOENT)));
        EXPECT_FALSE(IdentityOf(missing, &now));
    }
    // A missing folder part way down the path makes the search fail rather than list anything.
    EXPECT_FALSE(TDirSearch().FindFirst(base + "gone/*", faDirectory));
}

} // namespace

// NameFromBytes must map any byte string, valid UTF-8 or not, to a QString that BytesFromName
// turns back into the same bytes.
TEST(FileNames, BytesRoundTripAndStayApart)
{
    const QByteArray names[] = {"plain.jpg",
                                "\xff.jpg",
                                "\xfe.jpg",
                                "\xef\xbf\xbd.jpg",
                                "caf\xc3\xa9",
                                "half\xc3",
                                "\xed\xa0\x80surrogate",
                                "\xc0\xafoverlong",
                                "\xf0\x9f\x93\xb7"
                                "camera"};
    QSet<QString> seen;
    for (const QByteArray& bytes : names) {
        const QString name = NameFromBytes(bytes);
        EXPECT_EQ(BytesFromName(name), bytes) << bytes.toHex().constData();
        seen << name;
    }
    // The set size equals the number of inputs only if no two byte strings became the same name.
    EXPECT_EQ(seen.size(), int(std::size(names)));
    // Valid UTF-8 must decode as ordinary UTF-8, so well-formed names read as their usual text.
    EXPECT_EQ(NameFromBytes("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(BytesFromName(QString::fromUtf8("\xf0\x9f\x93\xb7")), QByteArray("\xf0\x9f\x93\xb7"));
}
