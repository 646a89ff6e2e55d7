#pragma once

#include "Thumbnails.h"

#include <QSize>
#include <QString>

#include <vector>

class TBenchDialogs;
class TMainForm;

// The display: ShowPicture of one entry and the pane's paint of it, beside a bare full decode,
// and where the time beyond that decode goes.

// ShowPicture of one entry and the pane's first paint of it.
double TimeShowPicture(TMainForm& form, int index);

struct TDisplay
{
    QString file;
    TMethod show, bare;
    // Where the time beyond the bare decode goes: the helper's answer alone, and the pane's
    // smooth scaling of the decoded picture to the size it is drawn at.
    TMethod request, scaling;
};

// The helper's answer and the pane's smooth scaling of d's file, once each, for a pane of
// that size.
void TimeDisplayParts(TDisplay& d, QSize pane);

// CopyToBitmap of a blank picture of that size at 24 bits: FreeImage's picture handed to a
// platform bitmap, as the display's second loader hands it. NaN when the copy fails.
double TimeCopyToBitmap(int width, int height);

// The next photo of a folder, selected with the Down key once the window has been idle for a
// while (what decoding the neighbours ahead is for): from the key to the end of the pane's
// first paint of that photo, for `steps` keys in a row over the folder's first pictures.
// NaN for a step whose photo was not painted within 10 s.
std::vector<double> TimeNextPhotos(TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
                                   int steps);
