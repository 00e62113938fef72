// The matching cost of one channel difference.
//
// A Lorentzian robust error, ln(1 + (d / 29.952)^2), scaled so that the
// difference 256 costs exactly 65536: small differences weigh with their
// square, large ones only logarithmically. Index -256 is never a real channel
// difference; it prices one channel of a neighbour that cannot be compared.
#pragma once

#include <cstdint>

class CDiffCost
{
public:
    static constexpr int kLowest = -256;
    static constexpr int kHighest = 255;
    static constexpr int kSize = kHighest - kLowest + 1;

    // The 512 entries, d = -256 first.
    static const int32_t* Table();
    // Pointer at d = 0, so Centre()[d] works for every d in -256 .. 255.
    static const int32_t* Centre() { return Table() - kLowest; }
    static int32_t At(int d) { return Centre()[d]; }

    // Fills table[0 .. 511] (d = -256 .. 255); the same values every time.
    static void Build(int32_t* table);
};
