#pragma once

#include "DecoderFigures.h"
#include "Display.h"
#include "Thumbnails.h"
#include "Walks.h"

#include <QJsonObject>
#include <QSize>
#include <QString>

#include <chrono>
#include <vector>

class TBenchDialogs;
class TReport;
struct TCorpus;

// What a run measured, as the table reads it.
struct TTableFigures
{
    int runs;
    bool onlySome; // --only left parts out: a missing figure is not run rather than pending
    const TCorpus& corpus;
    TThumbSet& camera;
    TThumbSet& small;
    // The camera set with a colour profile, and the same files without one, run by run.
    TMethod& cameraProfiled;
    TMethod& cameraPlain;
    const QString& profiledNote;
    const TDecoderFigures& decoder;
    QSize paneSize;
    TWalkSeries& treeSmall;
    TWalkSeries& treeLarge;
    TWalkSeries& cameraWalk;
    const TMethod& treeFloor;
    const QStringList& treeFiles;
    bool walks;
    const std::vector<TDisplay>& display;
    bool displays;
    const TMethod& copyToBitmap; // 4000 x 3000 at 24 bits
    const TMethod& nextPhoto;    // the Down key to the next camera photo's paint
    const std::vector<THangWalk>& hangs;
    std::chrono::milliseconds hangLimit;
    const QJsonObject& memSmall;
    const QJsonObject& memLarge;
    const QJsonObject& memShown; // the large pictures' folder, its first one shown
    const QJsonObject& memWalk;  // the program and its helpers through the camera walk
    const TBenchDialogs& dialogs;
};

// Adds every row of the table, its figures and its notes to the report.
void AddTable(TReport& report, TTableFigures& f);
