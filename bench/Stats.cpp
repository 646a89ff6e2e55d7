/*
 * Reduces a list of samples to count, median, nearest-rank 95th percentile, extremes and sum by
 * sorting a copy. NowMs gives monotonic milliseconds for differences only.
 */
#include "Stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

TSummary Summarize(std::vector<double> samples)
{
    TSummary s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    s.count = int(n);
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // Integer arithmetic for the rank: 0.95 * 20 in floating point is not quite 19.
    const std::size_t rank = (n * 95 + 99) / 100;
    s.p95 = samples[std::max<std::size_t>(rank, 1) - 1];
    s.min = samples.front();
    s.max = samples.back();
    s.total = std::accumulate(samples.begin(), samples.end(), 0.0);
    return s;
}

double NowMs()
{
    using namespace std::chrono;
    // Only differences between two readings mean anything, because the clock's zero point is not
    // fixed.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}
