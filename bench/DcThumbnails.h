#pragma once

#include "Thumbnails.h"

#include <QStringList>

class TReport;

// The helper's thumbnail of a progressive JPEG from its DC scans, in this process, beside
// Qt's decode of the same file at 1/8: the processor time per file and how far apart the
// two pictures are.
struct TDcFigures
{
    TMethod dc;            // CPU ms per progressive file: read, DC scans, scaled to fit 60 x 60
    TMethod floor;         // CPU ms per file of the whole set: the floor, timed by its CPU
    TMethod ownFloor;      // the same, of the progressive files alone
    int files = 0;         // progressive files in the set
    int refused = 0;       // of them, those the DC scans could not serve
    int largest = -1;      // levels of any channel between the pictures at 1/8: at most,
    double median = -1;    // and at the median pixel of all files
    int thumbLargest = -1; // the same once both are scaled to fit 60 x 60
    double thumbMedian = -1;
};

// Runs the DC-scan thumbnails and the floor over the set, runs times, and compares the
// pictures once.
TDcFigures RunDcThumbnails(const QStringList& files, int runs);

// The row of the DC-scan thumbnail against the floor, with the differences measured.
void AddDcRows(TReport& report, const TDcFigures& figures, int runs, const QString& pending);
