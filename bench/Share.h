#pragma once

#include <QString>

class TBenchDialogs;
class TMainForm;
class TReport;
struct TCorpus;

// A photo share on a NAS: the corpus mirrored by kestrava-share (ShareFs.cpp), a FUSE pass-through
// that waits a set round trip per call and carries reads over one link of a set bandwidth, with the
// kernel keeping names and attributes for 1 s and no pages. The camera set with previews and the
// large tree of small JPEGs are each walked from local disk and from the share (5 ms and 40 MB/s;
// 20 ms and 10 MB/s, a share over Wi-Fi), with the time, the time to the first entry, and the
// share's calls and bytes per picture. Adds its rows to the report; a machine without FUSE gets a
// note instead.
void AddShareRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs, const TCorpus& corpus,
                  const QString& scratch, int runs);
