#pragma once

#include <QJsonObject>
#include <QString>

class TReport;

// The proportional memory (PSS) of the program and its decoder helpers together, through a
// walk of a folder and after it. The walk runs in a fresh process of its own (the benchmark
// starts itself with --walk-memory-probe DIR), which this process samples from outside, so
// that neither the sampling nor what came before counts.

// How long after the walk the second figure is taken: long enough for idle helpers to end.
inline constexpr int kAfterWalkMs = 10000;

// The walk of dir in a fresh window: prints "walking MS" and "walked MS" on the monotonic
// clock, stays idle with its message loop running a while after, and answers the exit code.
int RunWalkMemoryProbe(const QString& dir);

// The figures of one such walk of dir: the peak of the sum during it, the sum a second after
// it (its helpers idle) and kAfterWalkMs after it, each split into the program and its
// helpers; empty when it failed.
QJsonObject WalkMemory(const QString& dir);

// The table's rows of those figures; pending carries the word for a figure not measured.
void AddWalkMemoryRows(TReport& report, const QJsonObject& figures, const QString& pending);
