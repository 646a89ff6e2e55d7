#pragma once

#include <QString>

class TBenchDialogs;
class TMainForm;
class TReport;

// HEIC and AVIF: a phone's 12-megapixel photo shown in the pane beside libheif's bare decode
// of the same file in this process, a HEIC's thumbnail from its own thumbnail beside the full
// decode of the same request, and File, Open of a hundred such HEICs beside what the helpers
// could make of them at the one-core rate of their own thumbnails. The pictures are made here
// with heif-enc and avifenc; without them the rows are pending.
void AddModernFormatRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs,
                         const QString& scratch, int runs, bool smoke);
