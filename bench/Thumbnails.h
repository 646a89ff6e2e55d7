#pragma once

#include "FreeBitmap.h"
#include "Stats.h"

#include <QString>
#include <QStringList>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

// Thumbnails: RenderThumbnail's two paths beside the least work a thumbnail can cost here
// (the floors) and beside vipsthumbnail and djpeg when they are installed. The floors serve
// the walks' and the display's figures as well.

constexpr int kEdge = 60;

// The least work a 60-pixel thumbnail of the file can cost here: the header, then a decode
// at the reduced size (libjpeg's DCT scaling for a JPEG).
double FloorScaledDecode(const QString& path);

// A bare full decode, optionally followed by the smooth scaling that a full-decode thumbnail
// needs.
double FloorFullDecode(const QString& path, bool scaleToThumbnail);

// RenderThumbnail of the file into a fresh target.
double TimeRenderThumbnail(const QString& path);
// The same, made as options say.
double TimeRenderThumbnailWith(const QString& path, const TThumbnailOptions& options);

// The samples of one way of doing the work: NaN is a failure.
struct TMethod
{
    std::vector<double> perFile; // every file of every run
    std::vector<double> runTotals;
    std::map<QString, std::vector<double>> byFile;
    int failures = 0;

    void Add(const QString& file, double ms)
    {
        if (std::isnan(ms)) {
            ++failures;
            return;
        }
        perFile.push_back(ms);
        byFile[file].push_back(ms);
    }
    TSummary Files() const { return Summarize(perFile); }
    TSummary Totals() const { return Summarize(runTotals); }
    // The slowest file, by its median over the runs.
    double SlowestFile() const
    {
        double worst = std::nan("");
        for (const auto& [file, samples] : byFile) {
            const double m = Summarize(samples).median;
            if (std::isnan(worst) || m > worst)
                worst = m;
        }
        return worst;
    }
};

struct TThumbSet
{
    QString name;
    QStringList files;
    TMethod floor, fullFloor, fast, full, vips, djpeg;
    QString toolNote;
};

// One run of `one` over every file, each file and the run's total recorded in method.
void RunPass(TMethod& method, const QStringList& files,
             const std::function<double(const QString&)>& one);

// Every method over the set, runs times.
void RunThumbnails(TThumbSet& set, int runs);

// Copies of the files into dir, each tagged with an Adobe RGB profile, so that the helper
// converts every thumbnail; empty when one cannot be written.
QStringList ProfiledCopies(const QStringList& files, const QString& dir);
