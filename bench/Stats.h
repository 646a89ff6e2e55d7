#pragma once

#include <vector>

// What the report says of a set of timings (or sizes): how many, the middle, the 95th
// percentile and the extremes.
struct TSummary
{
    int count = 0;
    double median = 0;
    double p95 = 0;
    double min = 0;
    double max = 0;
    double total = 0;
};

// Median: the middle sample, or the mean of the two middle ones. The 95th percentile by
// nearest rank: the smallest sample that at least 95 % of the samples do not exceed, so
// with fewer than 20 samples it is the largest. No samples give a summary of count 0.
TSummary Summarize(std::vector<double> samples);

// Milliseconds since an arbitrary start, on the monotonic clock.
double NowMs();
