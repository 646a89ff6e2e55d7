#pragma once

#include <QString>

class TReport;
struct TCorpus;

// Kestrava as a whole process beside nsxiv, the leanest of the viewers Debian ships, on the
// same folders under a virtual display of their own: from exec to the walk's end (Stop
// disabled again with every entry listed, read from the window over the accessibility bus;
// nsxiv's end is its thumbnail cache holding one entry per file), in alternating rounds. Each
// round gives the ratio of its two times, the process tree's CPU time and its peak memory
// (PSS and the sum of resident memory over every process the program started). Kestrava also
// walks the small set with a filled desktop cache of 256 px (large/) and of 128 px (normal/)
// entries, beside the same walk without one.
//
// Rows are added to report; a missing nsxiv, Xvfb or session bus leaves a note instead.
void AddPeerRows(TReport& report, const TCorpus& corpus, int runs, const QString& scratch);
