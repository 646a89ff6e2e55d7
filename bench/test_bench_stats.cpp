/*
 * Checks the benchmark's statistics and its report. Summarize must give the count, the median, a
 * nearest-rank 95th percentile, the minimum, the maximum and the total. AtMost must turn two
 * optional figures into a verdict. FormatMs and FormatBytes must format times and sizes. TReport
 * must lay rows out as Markdown and JSON.
 */
#include "Report.h"
#include "Stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One table case: the samples, with the median and the 95th percentile that Summarize must give
// for them.
struct TSummaryCase
{
    std::vector<double> samples;
    double median, p95;
};

class SummarizeTest : public testing::TestWithParam<TSummaryCase>
{
};

TEST_P(SummarizeTest, MedianAndNearestRankPercentile)
{
    const TSummary s = Summarize(GetParam().samples);
    EXPECT_EQ(s.count, int(GetParam().samples.size()));
    EXPECT_DOUBLE_EQ(s.median, GetParam().median);
    EXPECT_DOUBLE_EQ(s.p95, GetParam().p95);
}

// Returns n down to 1, so Summarize must sort before it picks a rank.
std::vector<double> OneTo(int n)
{
    std::vector<double> v;
    for (int i = n; i >= 1; --i) // unsorted on purpose
        v.push_back(i);
    return v;
}

// The median of an even count is the mean of the middle two, as in 4 and 2 giving 3. The
// percentile is the sample at rank ceil(0.95 × count): for 101 samples the rank is ceil(95.95) =
// 96, and for 2 samples it is ceil(1.9) = 2, which gives 4.
INSTANTIATE_TEST_SUITE_P(Table, SummarizeTest,
                         testing::Values(TSummaryCase{{7}, 7, 7}, TSummaryCase{{4, 2}, 3, 4},
                                         TSummaryCase{{5, 1, 3}, 3, 5},
                                         // 19 of 20 samples do not exceed the 19th.
                                         TSummaryCase{OneTo(20), 10.5, 19},
                                         TSummaryCase{OneTo(19), 10, 19},
                                         TSummaryCase{OneTo(100), 50.5, 95},
                                         TSummaryCase{OneTo(101), 51, 96}));

TEST(Summarize, NoSamplesGiveAnEmptySummary)
{
    const TSummary s = Summarize({});
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.total, 0);
}

TEST(Summarize, KeepsExtremesAndTotal)
{
    const TSummary s = Summarize({3, 9, 1, 5});
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 9);
    EXPECT_EQ(s.total, 18);
}

TEST(AtMost, PendingWithoutBothFigures)
{
    // A missing figure or a NaN leaves the verdict pending. Otherwise equal figures meet the bound
    // and anything above it misses.
    EXPECT_EQ(AtMost(std::nullopt, 1.0), TVerdict::Pending);
    EXPECT_EQ(AtMost(1.0, std::nullopt), TVerdict::Pending);
    EXPECT_EQ(AtMost(std::nan(""), 1.0), TVerdict::Pending);
    EXPECT_EQ(AtMost(1.0, 1.0), TVerdict::Met);
    EXPECT_EQ(AtMost(1.01, 1.0), TVerdict::Missed);
}

TEST(Format, MillisecondsKeepThreeSignificantDigits)
{
    // From 1000 ms up no fraction is kept, so 1520.4 shows four digits. Sizes keep one decimal:
    // 14400 / 1024 = 14.06 shows as 14.1 KiB.
    EXPECT_EQ(FormatMs(0.0421).toStdString(), "0.042 ms");
    EXPECT_EQ(FormatMs(3.714).toStdString(), "3.71 ms");
    EXPECT_EQ(FormatMs(41.23).toStdString(), "41.2 ms");
    EXPECT_EQ(FormatMs(1520.4).toStdString(), "1520 ms");
    EXPECT_EQ(FormatMs(std::nan("")).toStdString(), "n/a");
    EXPECT_EQ(FormatBytes(14400).toStdString(), "14.1 KiB");
    EXPECT_EQ(FormatBytes(3 * 1024 * 1024).toStdString(), "3.0 MiB");
}

TEST(Report, TableRowsKeepTheirCellsAndVerdicts)
{
    TReport report;
    report.AddSection(QStringLiteral("Thumbnails"));
    report.Add({QStringLiteral("a | b"),
                QStringLiteral("1 ms"),
                QStringLiteral("2 ms"),
                {},
                QStringLiteral("≤ 2×"),
                TVerdict::Missed});
    report.Add({QStringLiteral("later"), QStringLiteral("pending"), {}, {}, {}, TVerdict::Pending});
    const QString md = report.Markdown();
    // A pipe inside a cell is escaped, an empty cell becomes two spaces, and only a missed verdict
    // is in bold.
    EXPECT_TRUE(md.contains(QStringLiteral("| **Thumbnails** |")));
    EXPECT_TRUE(md.contains(QStringLiteral("| a \\| b | 1 ms | 2 ms |  | ≤ 2× | **missed** |")));
    EXPECT_TRUE(md.contains(QStringLiteral("| later | pending |  |  |  | pending |")));
    EXPECT_EQ(report.Count(TVerdict::Missed), 1);
    EXPECT_EQ(report.Count(TVerdict::Pending), 1);
    EXPECT_TRUE(report.Json().contains("\"result\": \"missed\""));
}

} // namespace
