#pragma once

#include <QString>

class TReport;
struct TTableFigures;

// A list of hundreds of thousands of entries: memory beyond the thumbnails' budget, whether
// the walk stays linear, and how soon End and a scroll to the middle show their thumbnails.
// The tree is hard links of a few small JPEGs; the walk runs in a process of its own
// (RunLargeListProbe).

// Set in the probe's environment: RunMemoryProbe then runs RunLargeListProbe instead.
inline constexpr char kLargeListProbe[] = "KESTRAVA_BENCH_LARGE_LIST";

int RunLargeListProbe(const QString& dir);

// With the memory part in the run: builds the tree (500,000 entries, 2,000 for the smoke
// corpus, KESTRAVA_BENCH_LARGE_LIST_N for another size), measures it and adds the rows.
void AddLargeListRows(TReport& report, const TTableFigures& f);
