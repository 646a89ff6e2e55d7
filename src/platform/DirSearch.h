#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// Attribute bits of a directory entry, with the values the Windows search uses.
enum TFileAttribute : unsigned
{
    faHidden = 0x02,
    faSysFile = 0x04,
    faVolumeId = 0x08,
    faDirectory = 0x10,
};
Q_DECLARE_FLAGS(TFileAttributes, TFileAttribute)
Q_DECLARE_OPERATORS_FOR_FLAGS(TFileAttributes)

// Everything a search of one folder can report, read once and sorted (see TDirSearch), so
// that searches with different masks and bits can share it. Made by ListFolder on any
// thread; Readable is false when the folder could not be read.
struct TFolderEntry
{
    QByteArray Bytes;
    QString Name;
    TFileAttributes Attr;
};
// What tells whether a folder changed: which folder it is and when its entries last changed.
struct TFolderStamp
{
    unsigned long long Device = 0;
    unsigned long long Inode = 0;
    long long Seconds = 0;
    long Nanoseconds = 0;
    bool operator==(const TFolderStamp&) const = default;
};
struct TFolderListing
{
    bool Readable = false;
    std::vector<TFolderEntry> Entries;
    // The folder as it was when its reading began.
    std::optional<TFolderStamp> Stamp;
};
using TFolderListingPtr = std::shared_ptr<const TFolderListing>;
// folder ends with a separator, or is "." for the current folder.
TFolderListing ListFolder(const QByteArray& folder);
// The folder's stamp now; nothing when it cannot be looked at.
std::optional<TFolderStamp> StampFolder(const QByteArray& folder);
// The folder a search pattern lists, and the mask that stays: "/a/b/*.*" gives "/a/b/" and
// "*.*".
QByteArray FolderOfPattern(const QString& pattern, QByteArray* mask = nullptr);

// A directory search in the shape of find-first / find-next / find-close.
//
// FindFirst(pattern, attributes) lists the folder of `pattern` (everything up to its last
// separator); the rest of `pattern` is the mask, where "*" and "*.*" both match every name.
// An entry comes back only when each of its hidden, system, volume-label and directory bits
// was requested: with no bits only plain files come back, with faDirectory files and
// directories, never hidden ones.
//
// On POSIX a name beginning with "." is hidden, except "." and "..", which are reported as
// directories as Windows reports them. Only regular files and links to regular files are
// files; FIFOs, sockets, devices and broken links are not reported at all (opening a FIFO
// blocks), and neither are links to directories, so a walk never follows one into a loop.
// Names come sorted case-insensitively (upper-case folding, as NTFS orders them), then by
// their exact bytes, so a folder lists the same on every machine.
//
// A folder deeper than the system's path limit is listed like any other (system/FileAccess.h).
//
// The whole folder is read by FindFirst; FindNext and FindClose only move through and drop
// that list. The destructor closes a search still open.
class TDirSearch
{
public:
    TDirSearch() = default;
    TDirSearch(const TDirSearch&) = delete;
    TDirSearch& operator=(const TDirSearch&) = delete;
    ~TDirSearch() { FindClose(); }

    // True when the search started and holds its first entry; false when the folder cannot
    // be read or nothing in it matches, and then there is nothing to close.
    bool FindFirst(const QString& pattern, TFileAttributes attributes);
    // The same over a listing read before: its entries that match mask and attributes.
    bool FindFirst(const TFolderListing& listing, const QString& mask, TFileAttributes attributes);
    // True when the next entry is in hand; false at the end.
    bool FindNext();
    void FindClose();

    bool IsOpen() const { return FOpen; }
    // The whole listing of an open search, for looking ahead of the entry in hand: its
    // position, the number of entries, and any entry's name.
    std::size_t Position() const { return FPos; }
    std::size_t Count() const { return FEntries.size(); }
    const QString& NameAt(std::size_t position) const { return FEntries[position].Name; }
    // The entry in hand: its name without folder, and its attribute bits.
    const QString& Name() const;
    TFileAttributes Attr() const;

private:
    struct TEntry
    {
        QString Name;
        TFileAttributes Attr;
    };

    std::vector<TEntry> FEntries;
    std::size_t FPos = 0;
    bool FOpen = false;
};
