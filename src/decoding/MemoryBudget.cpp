/*
 * Sets the decode memory budget and decides which waiting asks get memory now. The budget comes
 * from an environment variable in MiB when it holds a positive number of at most 1024×1024, and
 * from kDecodeMemoryBudget otherwise. Asks are granted in order while they fit, or once their
 * patience runs out, and the earliest due time of the asks left is reported.
 */
#include "decoding/MemoryBudget.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

std::uint64_t DecodeMemoryBudgetFromEnvironment()
{
    const QByteArray value = qgetenv("KESTRAVA_DECODE_MEMORY_MB");
    bool ok = false;
    const double mb = value.trimmed().toDouble(&ok);
    // The negated test also turns away NaN, which compares false with everything.
    if (!ok || !(mb > 0) || mb > 1024 * 1024)
        return kDecodeMemoryBudget;
    return std::uint64_t(std::llround(mb * 1024 * 1024));
}

TMemoryGrants GrantsDue(std::uint64_t granted, std::uint64_t budget, std::vector<TMemoryAsk> asks,
                        std::chrono::steady_clock::time_point now)
{
    std::stable_sort(asks.begin(), asks.end(), [](const TMemoryAsk& a, const TMemoryAsk& b) {
        if (a.awaited != b.awaited)
            return a.awaited;
        return a.since < b.since;
    });
    TMemoryGrants grants;
    bool blocked = false;
    for (const TMemoryAsk& ask : asks) {
        const auto due =
            ask.since + (ask.awaited ? kAwaitedMemoryPatience : kWorkingMemoryPatience);
        // granted == 0 lets one ask larger than the whole budget through. Testing granted <=
        // budget first keeps budget - granted from wrapping when late grants already went over the
        // budget.
        const bool fits = granted == 0 || (granted <= budget && ask.bytes <= budget - granted);
        if ((fits && !blocked) || now >= due) {
            grants.granted.push_back(ask.slot);
            granted += ask.bytes;
            continue;
        }
        blocked = true;
        if (!grants.next || due < *grants.next)
            grants.next = due;
    }
    return grants;
}
