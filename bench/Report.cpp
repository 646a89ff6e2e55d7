/*
 * Collects the benchmark's table and renders it two ways: Markdown for standard output, and
 * indented JSON for a file. Rows and section headings share one ordered list, so each heading
 * keeps its place among the rows. Notes, raw figures and machine details are stored apart and
 * joined only when rendered. The free helpers turn numbers into cells with their unit and judge a
 * figure against a limit.
 */
#include "Report.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

TVerdict AtMost(std::optional<double> value, std::optional<double> limit)
{
    // A figure that was never taken, or that came out NaN, is Pending rather than Missed, so it
    // does not count as a failure.
    if (!value || !limit || std::isnan(*value) || std::isnan(*limit))
        return TVerdict::Pending;
    return *value <= *limit ? TVerdict::Met : TVerdict::Missed;
}

QString FormatMs(double ms)
{
    if (std::isnan(ms))
        return QStringLiteral("n/a");
    const double a = std::fabs(ms);
    // The decimals shrink as the magnitude grows, judged on the absolute value so that negative
    // figures get the same treatment: 0.0421 gives 3 and "0.042 ms", 41.23 gives 1 and "41.2 ms",
    // 1520.4 gives 0 and "1520 ms".
    const int decimals = a < 1 ? 3 : a < 10 ? 2 : a < 100 ? 1 : 0;
    return QStringLiteral("%1 ms").arg(ms, 0, 'f', decimals);
}

QString FormatRatio(double ratio)
{
    // Infinity, as from a division by zero, prints n/a just as NaN does.
    if (std::isnan(ratio) || std::isinf(ratio))
        return QStringLiteral("n/a");
    return QStringLiteral("%1×").arg(ratio, 0, 'f', std::fabs(ratio) < 10 ? 2 : 1);
}

QString FormatBytes(double bytes)
{
    const double kib = bytes / 1024;
    // Below 1024 KiB the figure stays in kibibytes, for example 1536 bytes gives "1.5 KiB", with
    // no decimal from 100 KiB up; 3145728 bytes gives "3.0 MiB".
    if (std::fabs(kib) < 1024)
        return QStringLiteral("%1 KiB").arg(kib, 0, 'f', std::fabs(kib) < 100 ? 1 : 0);
    return QStringLiteral("%1 MiB").arg(kib / 1024, 0, 'f', 1);
}

void TReport::AddSection(const QString& title)
{
    // A section line carries only its title; its row keeps the defaults.
    FLines.append({true, title, {}});
}

void TReport::Add(TRow row)
{
    FLines.append({false, {}, std::move(row)});
}

void TReport::AddNote(const QString& note)
{
    FNotes.append(note);
}

int TReport::Count(TVerdict verdict) const
{
    int n = 0;
    for (const TLine& line : FLines)
        n += !line.section && line.row.verdict == verdict;
    return n;
}

namespace {

QString Cell(QString text)
{
    // A bar would end the cell, a line break the row.
    return text.replace(QLatin1Char('|'), QStringLiteral("\\|"))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QString VerdictText(TVerdict verdict)
{
    switch (verdict) {
    case TVerdict::Met:
        return QStringLiteral("met");
    case TVerdict::Missed:
        // The Markdown bold makes a miss stand out; Json strips the asterisks again.
        return QStringLiteral("**missed**");
    case TVerdict::Pending:
        return QStringLiteral("pending");
    case TVerdict::Info:
        // Info falls through to an empty Result cell.
        break;
    }
    return {};
}

} // namespace

QString TReport::Markdown() const
{
    QString out;
    // The machine line is written only after SetMachine was given something; absent keys print as
    // empty text or 0.
    if (!FMachine.isEmpty()) {
        out += QStringLiteral("Run of %1 on %2 cores (%3), Qt %4.\n\n")
                   .arg(FMachine.value(QStringLiteral("date")).toString(),
                        QString::number(FMachine.value(QStringLiteral("cores")).toInt()),
                        FMachine.value(QStringLiteral("cpu")).toString(),
                        FMachine.value(QStringLiteral("qt")).toString());
    }
    out += QStringLiteral("| Measurement | Median | p95 | Compared with | Target | Result |\n"
                          "|---|---:|---:|---|---|---|\n");
    for (const TLine& line : FLines) {
        if (line.section) {
            // A heading fills the first cell in bold and leaves the other five empty, so every
            // line has as many cells as the header.
            out += QStringLiteral("| **%1** | | | | | |\n").arg(Cell(line.title));
            continue;
        }
        const TRow& r = line.row;
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                   .arg(Cell(r.what), Cell(r.median), Cell(r.p95), Cell(r.compared), Cell(r.target),
                        VerdictText(r.verdict));
    }
    if (!FNotes.isEmpty()) {
        out += QLatin1Char('\n');
        for (const QString& note : FNotes)
            out += QStringLiteral("- %1\n").arg(note);
    }
    return out;
}

QByteArray TReport::Json() const
{
    QJsonArray rows;
    for (const TLine& line : FLines) {
        // The JSON table holds rows only, so headings are lost there while the order of the rows
        // is kept.
        if (line.section)
            continue;
        const TRow& r = line.row;
        rows.append(QJsonObject{
            {QStringLiteral("what"), r.what},
            {QStringLiteral("median"), r.median},
            {QStringLiteral("p95"), r.p95},
            {QStringLiteral("compared"), r.compared},
            {QStringLiteral("target"), r.target},
            {QStringLiteral("result"), VerdictText(r.verdict).remove(QLatin1Char('*'))}});
    }
    const QJsonObject root{{QStringLiteral("machine"), FMachine},
                           {QStringLiteral("figures"), FFigures},
                           {QStringLiteral("table"), rows},
                           {QStringLiteral("notes"), QJsonArray::fromStringList(FNotes)}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QTextStream& Out()
{
    // A function-local static, built on the first call and shared by every caller, so progress
    // lines and the table come out in order on one stream.
    static QTextStream out(stdout);
    return out;
}

void Say(const QString& text)
{
    // Qt::endl flushes, so each progress line shows while the run is still going.
    Out() << "bench: " << text << Qt::endl;
}
