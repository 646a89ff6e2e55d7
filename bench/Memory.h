#pragma once

#include <QJsonObject>
#include <QString>

// Memory, each walk in a process of its own so that nothing before it counts: the benchmark
// starts itself with --memory-probe DIR, which runs RunMemoryProbe.

// One walk of dir in a fresh window; prints its figures as one line of JSON and answers the
// exit code.
int RunMemoryProbe(const QString& dir);

// The figures of one walk of dir, measured in a new process; empty when it failed.
QJsonObject MemoryOfWalk(const QString& dir);
