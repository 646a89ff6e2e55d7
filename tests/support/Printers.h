#pragma once

#include <QString>

#include <ostream>

// Readable failures for paths and texts: GoogleTest finds this by argument-dependent lookup.
void PrintTo(const QString& text, std::ostream* os);
