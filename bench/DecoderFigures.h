#pragma once

#include "Stats.h"

#include <QString>

// The guarded decoder: one request beside the same decode in this process, and the request
// that follows a helper's death.

struct TDecoderFigures
{
    TSummary request; // a 1-pixel PNG through the helper
    TSummary bare;    // the same decode in this process
    // The request after the helper was killed between two requests, which pays for the
    // restart: in a client of one helper, so that no other idle helper can take it.
    TSummary afterCrash;
    int restarts = 0;
    bool ok = true;
};

// Runs requests for the 1-pixel PNG, 200 per run, and kills a helper 5 times per run.
TDecoderFigures RunDecoder(const QString& onePixel, int runs);
