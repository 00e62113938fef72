// What colour the structure fill may give a hole pixel: one of the allowed
// pixels' colours, or, where none lies within the reach of its last step's
// snap, a colour composed of them. Plain C++, for the tests of every area.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace fillcolours
{
// The snap's reach in RGB levels, in a picture of many colours.
constexpr int kSnapReach = 4;

// Colours as 0xRRGGBB (any order of the channels, the same for all).
inline int Distance2(uint32_t a, uint32_t b)
{
    int total = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = int(a >> shift & 255) - int(b >> shift & 255);
        total += d * d;
    }
    return total;
}

// Whether colour is one of allowed (sorted), or farther than the reach
// from every one of them.
inline bool TakenOrComposed(const std::vector<uint32_t>& allowed, uint32_t colour)
{
    if (std::binary_search(allowed.begin(), allowed.end(), colour))
        return true;
    int best = std::numeric_limits<int>::max();
    for (uint32_t a : allowed)
        best = std::min(best, Distance2(a, colour));
    return best > kSnapReach * kSnapReach;
}
} // namespace fillcolours
