#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the helpers' large decodes may hold at one time, together: about what two progressive
// camera JPEGs of 24 megapixels take, so that a walk of camera photos decodes several at once
// and yet the program and its helpers stay small beside the desktop's other programs.
// One progressive photo of 24 megapixels (72 MB of coefficients) beside one of 12, or three
// of 12. The helpers' own working sets, the program's and what goes over the budget after
// the patience below come on top of it: a walk of camera photos stays well below 250 MB.
constexpr std::uint64_t kDecodeMemoryBudget = 120'000'000;
// A decode waits no longer than this for memory held by others: a helper is never held back
// long by another's picture, at the cost of going over the budget for a while.
constexpr std::chrono::milliseconds kWorkingMemoryPatience(2000);
// A decode somebody waits for (the pane's picture) waits only this long for memory held by
// work asked ahead.
constexpr std::chrono::milliseconds kAwaitedMemoryPatience(100);

// One helper's ask for working memory that is not granted yet.
struct TMemoryAsk
{
    std::size_t slot = 0;
    std::uint64_t bytes = 0;
    bool awaited = false;
    std::chrono::steady_clock::time_point since;
};

struct TMemoryGrants
{
    std::vector<std::size_t> granted;                          // granted now, in this order
    std::optional<std::chrono::steady_clock::time_point> next; // when an ask left is due
};

// Which asks are granted, with granted bytes held already: in order, awaited asks before
// those of work asked ahead, then the oldest first. An ask is granted when it fits within the
// budget, when nothing is held (one picture larger than the budget still decodes), or when
// its patience ran out; once one does not fit, none behind it is granted before it but for
// patience.
TMemoryGrants GrantsDue(std::uint64_t granted, std::uint64_t budget, std::vector<TMemoryAsk> asks,
                        std::chrono::steady_clock::time_point now);

// The budget that KESTRAVA_DECODE_MEMORY_MB names in MiB (fractions allowed), a knob for
// tests and diagnosis; otherwise kDecodeMemoryBudget.
std::uint64_t DecodeMemoryBudgetFromEnvironment();
