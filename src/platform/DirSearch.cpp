/*
 * ListFolder opens a folder, stamps it, reads every entry, and keeps regular files, links to
 * regular files and directories. It marks dot-names hidden and sorts the entries by an upper-cased
 * key and then by raw bytes. TDirSearch::FindFirst copies the entries of such a listing that pass
 * the mask and attribute filter into its own vector. FindNext moves FPos through that vector, and
 * Name and Attr read the entry at FPos. The pattern overload splits the pattern with
 * FolderOfPattern and reads the folder fresh.
 */
#include "DirSearch.h"

#include "system/FileAccess.h"
#include "system/FileNames.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

struct TRawEntry
{
    QByteArray Bytes;
    QString Name;
    // Computed once per entry, so that sort comparisons do not fold names again; "readme.Txt" gets
    // the key "README.TXT".
    QString Key; // the name upper-cased code unit by code unit, for the order
    TFileAttributes Attr;
};

QString SortKey(const QString& name)
{
    QString key = name;
    for (QChar& c : key)
        c = c.toUpper();
    return key;
}

bool MatchesMask(const QByteArray& mask, const QByteArray& name)
{
    // This shortcut is needed because fnmatch would make "*.*" require a dot and reject "README".
    // With flags 0, the match is case-sensitive and "*" also matches a leading dot.
    if (mask == "*" || mask == "*.*")
        return true;
    return ::fnmatch(mask.constData(), name.constData(), 0) == 0;
}

// Which kind of entry this is: a regular file, a directory to report, or nothing to report.
enum class TKind
{
    File,
    Directory,
    Skip
};

TKind KindOfStat(const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return TKind::File;
    if (S_ISDIR(st.st_mode))
        return TKind::Directory;
    return TKind::Skip;
}

TKind KindOf(int dirFd, const dirent& entry)
{
    struct stat st;
    // d_type is trusted when set; DT_LNK goes on to the following stat below, and FIFOs, sockets
    // and devices fall to Skip.
    switch (entry.d_type) {
    case DT_REG:
        return TKind::File;
    case DT_DIR:
        return TKind::Directory;
    case DT_LNK:
        break;
    case DT_UNKNOWN:
        // Some file systems do not fill d_type; only then does an entry cost a stat.
        if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return TKind::Skip;
        if (!S_ISLNK(st.st_mode))
            return KindOfStat(st);
        break;
    default:
        return TKind::Skip;
    }
    // A link counts as the file it points to; a link to a directory is never entered.
    if (::fstatat(dirFd, entry.d_name, &st, 0) != 0)
        return TKind::Skip;
    const TKind target = KindOfStat(st);
    return target == TKind::File ? TKind::File : TKind::Skip;
}

TFolderStamp StampOf(const struct stat& st)
{
    // Device and inode tell which folder it is; the modification time to the nanosecond changes
    // when an entry is added, removed or renamed.
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

} // namespace

std::optional<TFolderStamp> StampFolder(const QByteArray& folder)
{
    struct stat st;
    if (StatPath(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return StampOf(st);
}

TFolderListing ListFolder(const QByteArray& folder)
{
    TFolderListing listing;
    DIR* dir = OpenFolder(folder);
    // An unopenable folder gives Readable false, no entries and no stamp.
    if (!dir)
        return listing;
    listing.Readable = true;
    std::vector<TRawEntry> raw;
    const int dirFd = ::dirfd(dir);
    // Taken before the entries are read: a change while they are read makes the stamp old.
    struct stat st;
    // fstat on the open handle stamps the folder actually being read, even if its path is replaced
    // meanwhile; a failure leaves Stamp empty while Readable is true.
    if (::fstat(dirFd, &st) == 0)
        listing.Stamp = StampOf(st);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray bytes(entry->d_name);
        const bool dots = bytes == "." || bytes == "..";
        // "." and ".." skip KindOf and are always reported as directories.
        const TKind kind = dots ? TKind::Directory : KindOf(dirFd, *entry);
        if (kind == TKind::Skip)
            continue;
        TFileAttributes attr;
        if (kind == TKind::Directory)
            attr |= faDirectory;
        if (!dots && bytes.startsWith('.'))
            attr |= faHidden;
        QString name = NameFromBytes(bytes);
        QString key = SortKey(name);
        raw.push_back({bytes, std::move(name), std::move(key), attr});
    }
    ::closedir(dir);
    std::sort(raw.begin(), raw.end(), [](const TRawEntry& a, const TRawEntry& b) {
        // Keys are already upper-cased, so the comparison is case-sensitive. Bytes then break
        // ties: "A" and "a" share the key "A", and 0x41 puts "A" first.
        if (const int c = QString::compare(a.Key, b.Key, Qt::CaseSensitive))
            return c < 0;
        return a.Bytes < b.Bytes;
    });
    listing.Entries.reserve(raw.size());
    for (TRawEntry& r : raw)
        listing.Entries.push_back({std::move(r.Bytes), std::move(r.Name), r.Attr});
    return listing;
}

QByteArray FolderOfPattern(const QString& pattern, QByteArray* mask)
{
    const QByteArray encoded = BytesFromName(pattern);
    const qsizetype slash = encoded.lastIndexOf('/');
    if (mask)
        *mask = encoded.mid(slash + 1);
    // The folder keeps its trailing separator, so "/" + "*" lists the root.
    return slash < 0 ? QByteArray(".") : encoded.left(slash + 1);
}

bool TDirSearch::FindFirst(const QString& pattern, TFileAttributes attributes)
{
    QByteArray mask;
    const QByteArray folder = FolderOfPattern(pattern, &mask);
    return FindFirst(ListFolder(folder), NameFromBytes(mask), attributes);
}

bool TDirSearch::FindFirst(const TFolderListing& listing, const QString& mask,
                           TFileAttributes attributes)
{
    // Closing first drops the previous search's entries even when this one finds nothing.
    FindClose();
    const QByteArray maskBytes = BytesFromName(mask);
    const TFileAttributes filtered = faHidden | faSysFile | faVolumeId | faDirectory;
    for (const TFolderEntry& entry : listing.Entries) {
        // An entry is dropped if it carries any filtered bit the caller did not ask for. A hidden
        // directory searched with faDirectory leaves faHidden and is dropped; ListFolder never
        // sets faSysFile or faVolumeId.
        if ((entry.Attr & filtered & ~attributes) || !MatchesMask(maskBytes, entry.Bytes))
            continue;
        FEntries.push_back({entry.Name, entry.Attr});
    }
    // No match leaves FOpen false, so Name is empty and FindNext returns false.
    if (FEntries.empty())
        return false;
    FPos = 0;
    FOpen = true;
    return true;
}

bool TDirSearch::FindNext()
{
    if (!FOpen || FPos >= FEntries.size())
        return false;
    // FPos may reach Count and stays there, so later calls keep returning false and Name returns
    // the empty string.
    ++FPos;
    return FPos < FEntries.size();
}

void TDirSearch::FindClose()
{
    FEntries.clear();
    // clear keeps the capacity; shrink_to_fit gives the memory of a large listing back.
    FEntries.shrink_to_fit();
    FPos = 0;
    FOpen = false;
}

const QString& TDirSearch::Name() const
{
    // A static empty string lets a reference come back when no entry is in hand.
    static const QString none;
    return FOpen && FPos < FEntries.size() ? FEntries[FPos].Name : none;
}

TFileAttributes TDirSearch::Attr() const
{
    return FOpen && FPos < FEntries.size() ? FEntries[FPos].Attr : TFileAttributes{};
}
