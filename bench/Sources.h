#pragma once

#include "Thumbnails.h"
#include "Walks.h"

#include <QString>
#include <QStringList>

class TBenchDialogs;
class TMainForm;
class TReport;
struct TCorpus;

// Thumbnails from the cheaper sources: the camera's embedded preview (the camera set's copy
// with previews) and the desktop's thumbnail cache (the camera set's entries), beside the
// same pictures decoded.
struct TSourceFigures
{
    TMethod previews;       // RenderThumbnail per file, the copy with previews
    TMethod floor;          // the floor of the camera set's own files
    double previewRead = 0; // bytes the helpers read, over every pass of previews
    int previewFiles = 0;   // files of those passes
    double plainRead = 0;   // the same for the camera set without previews
    int plainFiles = 0;
    TWalkSeries withPreviews, withCache;
    // The stale ones (previews of cropped pictures, entries of another modification time),
    // each asked for once, and how many of them a thumbnail was made from.
    int stale = 0, staleUsed = 0;
    // The usable ones, and how many were used.
    int usable = 0, usableUsed = 0;
    bool thumbnails = false, walks = false;
};

// The helpers' thumbnails, over runs; walks runs the two walks (the caller walks the camera
// set without either source already). XDG_CACHE_HOME points at an empty folder outside the
// cache walk, and is left so.
TSourceFigures RunSources(const TCorpus& corpus, TMainForm& form, TBenchDialogs& dialogs, int runs,
                          bool thumbnails, bool walks, const QString& emptyCache);

// The section of the table: per file beside the floor, read bytes, the walks beside the walk
// without sources, the stale ones used.
void AddSourceRows(TReport& report, const TSourceFigures& f, const TWalkSeries& plainWalk,
                   const QString& pending);
