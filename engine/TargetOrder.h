// OrderTargets: turns the row-major list of targets into the visit sequence.
//
// One random permutation of the n targets, followed by copies of ever shorter
// prefixes of it (each three quarters of the one before, rounded down). The
// job walks the sequence from its end, so it fills one pixel first, then a
// slightly larger random subset, and so on until the last pass fills them all.
#pragma once

#include <cstdint>
#include <vector>

#include "FillJob.h"

class CFillRandom;

// Length of the visit sequence for n targets: n + 3n/4 + ... down to the last
// length above 0. Slightly under 4n.
int64_t VisitSequenceLength(int64_t n);

// Reorders and extends targets in place. Draws exactly n numbers, one per
// entry, each uniform over the whole list. The caller reserves room for
// VisitSequenceLength(n) entries if it wants no reallocation.
void OrderTargets(std::vector<GridPoint>& targets, CFillRandom& random);
