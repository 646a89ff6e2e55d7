#pragma once

#include <QString>

class TBenchDialogs;
class TMainForm;
class TReport;

// A strip of thumbnails that only FreeImage reads (large PNGs named .jpg), whose pixels the
// strip let go, scrolled through: the longest message turn while they are drawn again, which
// is how long the window holds its input. Adds its row to the report.
void AddRedrawRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs, const QString& scratch,
                   int count);
