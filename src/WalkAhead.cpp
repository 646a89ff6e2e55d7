/*
 * Builds the listing a walk reads from one folder listing, searching it once for names that pass
 * the picture-name test and once for subfolders, and indexes the subfolder names in a set.
 */
#include "WalkAhead.h"

TWalkListingPtr MakeWalkListing(TFolderListing Listing)
{
    auto Made = std::make_shared<TWalkListing>();
    Made->Listing = std::move(Listing);
    TDirSearch Files;
    if (Files.FindFirst(Made->Listing, QStringLiteral("*.*"), {})) {
        do {
            if (IsPictureName(Files.Name()))
                Made->Pictures << Files.Name();
        } while (Files.FindNext());
    }
    TDirSearch Dirs;
    if (Dirs.FindFirst(Made->Listing, QStringLiteral("*"), faDirectory)) {
        do {
            const QString& Name = Dirs.Name();
            // Only entries with the directory attribute are kept, never "." or "..".
            if (Name != QStringLiteral(".") && !Name.isEmpty() && Name != QStringLiteral("..") &&
                (Dirs.Attr() & faDirectory))
                Made->Subfolders << Name;
        } while (Dirs.FindNext());
    }
    Made->SubfolderSet = QSet<QString>(Made->Subfolders.begin(), Made->Subfolders.end());
    return Made;
}
