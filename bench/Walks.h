#pragma once

#include "Thumbnails.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class TBenchDialogs;

class TBenchDialogs;
class TMainForm;

// The walks: Open Dir Recursively in a real window over a tree, timed from the command to its
// end with every turn of the message loop, and the walk that meets a file which hangs its
// decoder.

// The pane every window figure is taken at.
inline const QSize kPane(1000, 800);
// The pictures beside the hanging file in the walk that waits on it.
constexpr int kHangPictures = 6;

// A few turns of the message loop: what is posted and what it posts in turn is handled.
void Settle();

// Grows the window by what the picture pane lacks, then moves the splitters so that the pane
// takes exactly that, a few tries at most.
void SizePane(TMainForm& form, QSize pane);

// The window a probe process measures: its dialogs answered by dialogs, its helpers started,
// shown with a picture pane of pane, and settled.
std::unique_ptr<TMainForm> ShowProbeWindow(TBenchDialogs& dialogs, QSize pane);

struct TWalk
{
    int entries = 0;
    int thumbnails = 0;
    int stripItems = 0;
    double total = 0;
    double firstPicture = -1; // from the start of the walk
    double firstEntry = -1;   // the first entry appended, from the start of the walk
    double firstGap = 0;      // start to the first turn: holds the first display
    double longestGap = 0;    // between two turns
    QString longestGapFile;   // the entry last appended when that gap began
    double tailGap = 0;       // last turn to the end: holds the closing selection
    // Median time from one appended entry to the next, over the first and the last tenth of
    // the entries: equal when no per-entry cost grows with the list.
    double earlyEntry = 0, lateEntry = 0;
    int turns = 0;
    QString firstFile;
    // CPU time over the walk: the window's thread, and every helper of the pool together.
    double windowCpu = 0, helperCpu = 0;
};

// One walk of dir through the menu's command, on an emptied list.
TWalk Walk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir);

// Which entry the longest gap followed, and that file's own thumbnail time.
QString LongestGapText(const TWalk& w, const TMethod& thumbnails);

struct TWalkSeries
{
    QString dir;
    int expected = 0;
    std::vector<TWalk> runs;
    std::vector<double> Field(double TWalk::*f) const
    {
        std::vector<double> v;
        for (const TWalk& w : runs)
            v.push_back(w.*f);
        return v;
    }
    bool Complete() const
    {
        return !runs.empty() && runs.front().entries == expected &&
               runs.front().thumbnails == expected && runs.front().stripItems == expected;
    }
};

struct THangWalk
{
    double total = 0;
    // The longest the window left each side unanswered (see TAliveProbe).
    double tick = 0, paint = 0, answer = 0;
    double firstTick = 0, laterTick = 0; // see TAliveProbe
    int ticks = 0, paints = 0, answers = 0;
    int entries = 0, thumbnails = 0;
    int requests = 0;     // requests the helpers took during the walk
    int hostileAsked = 0; // how often the program asked for the hostile file
    double Longest() const { return std::max({tick, paint, answer}); }
};

// A folder of 640x480 JPEGs with the hostile file in the middle of its listing. Each run
// makes its own: a new file, which the program has not yet learnt to refuse at once.
QString MakeHangFolder(const QString& root, const QStringList& pictures, int run, QString* hostile);

THangWalk HangWalk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
                   const QString& hostile);

// The JPEGs below dir, sorted.
QStringList PicturesBelow(const QString& dir);
