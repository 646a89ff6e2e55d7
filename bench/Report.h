#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTextStream>

#include <optional>

struct TSummary;

enum class TVerdict
{
    Met,
    Missed,
    Pending, // the code it measures is not there yet, or the figure it compares with is missing
    Info     // a figure without a target
};

// One line of the table. Median and p95 are already formatted with their unit.
struct TRow
{
    QString what;
    QString median;
    QString p95;
    QString compared; // ratios to the floor and to other tools, or empty
    QString target;   // the target in words, or empty
    TVerdict verdict = TVerdict::Info;
};

// value <= limit; Pending when either is missing (or not a number).
TVerdict AtMost(std::optional<double> value, std::optional<double> limit);

// Milliseconds with as many decimals as they deserve: 0.042 ms, 3.71 ms, 41.2 ms, 1520 ms.
QString FormatMs(double ms);
// "1.08×"
QString FormatRatio(double ratio);
// Kibibytes or mebibytes, from bytes.
QString FormatBytes(double bytes);

// The table, printed at the end and written to a file beside the same figures as JSON.
class TReport
{
public:
    void AddSection(const QString& title);
    void Add(TRow row);
    // Notes printed below the table: what was skipped, what went wrong, how a figure was taken.
    void AddNote(const QString& note);

    // Raw figures by name, for the JSON.
    QJsonObject& Figures() { return FFigures; }
    void SetMachine(QJsonObject machine) { FMachine = std::move(machine); }

    QString Markdown() const;
    QByteArray Json() const;

    int Count(TVerdict verdict) const;

private:
    struct TLine
    {
        bool section = false;
        QString title;
        TRow row;
    };
    QList<TLine> FLines;
    QStringList FNotes;
    QJsonObject FFigures;
    QJsonObject FMachine;
};

// Standard output, where the progress lines and then the table go.
QTextStream& Out();
// One progress line: "bench: " and the text.
void Say(const QString& text);
