#pragma once

#include <QStringList>

class TBenchDialogs;
class TMainForm;
class TReport;

// A share that stalls, made in the program's own file layer (the seam the tests use): a walk
// whose one open and one listing each take `stallMs` while everything else answers at once,
// timed for how long the window leaves the desktop unanswered and how long the walk takes;
// and Stop pressed while a listing stalls, an open stalls and a decode hangs, timed from the
// click to the walk's end. Adds its rows to the report.
void AddStallRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs,
                  const QStringList& pictures, const QString& scratch, int runs, int stallMs);
