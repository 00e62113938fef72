// The fill job's pseudo-random generator.
//
// wyrand: a 64-bit Weyl sequence mixed by one 64 x 64 -> 128-bit multiply.
// It passes BigCrush and PractRand, costs about two nanoseconds a draw (the
// search draws up to 500 per visit), and its whole state is one integer, so
// a job replays exactly from its seed. Bounded draws use Lemire's multiply-shift with rejection, which is
// exactly uniform over the range (no modulo bias).
//
// The job draws from two kinds of stream: the job's own (Seed), from which
// the target order is drawn, and one per visit (ForVisit), a function of the
// seed and the visit number alone. wyrand's output is a mix of its starting
// point plus a counter, so a visit's stream is that counter keyed by the seed
// and the visit: what a visit draws never depends on how many draws other
// visits made, which lets visits run in any order or side by side.
#pragma once

#include <cstdint>

class CFillRandom
{
public:
    explicit CFillRandom(uint32_t seed = 0) { Seed(seed); }

    void Seed(uint32_t seed)
    {
        // Spread the 32-bit seed over the state so that near seeds do not
        // start on near points of the sequence.
        m_state = Mix(seed + 0x9e3779b97f4a7c15ULL);
    }

    // splitmix64's finaliser: every bit of z reaches every bit of the result.
    static uint64_t Mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // The stream of visit `visit` of a job seeded with `seed`.
    static CFillRandom ForVisit(uint32_t seed, uint32_t visit)
    {
        CFillRandom r;
        // splitmix64 of a Weyl sequence keyed by the seed: neighbouring visit
        // numbers land on unrelated starting points.
        r.m_state = Mix((static_cast<uint64_t>(seed) << 32 | 0x5bd1e995u) * 0xd6e8feb86659fd93ULL
                        + (static_cast<uint64_t>(visit) + 1) * 0x9e3779b97f4a7c15ULL);
        return r;
    }

    uint32_t Next()
    {
        m_state += 0xa0761d6478bd642fULL;
        const unsigned __int128 m = static_cast<unsigned __int128>(m_state) * (m_state ^ 0xe7037ed1a0b428dbULL);
        return static_cast<uint32_t>(static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m));
    }

    // Uniform over 0 .. range - 1; range must be at least 1.
    uint32_t Below(uint32_t range)
    {
        uint64_t m = static_cast<uint64_t>(Next()) * range;
        uint32_t low = static_cast<uint32_t>(m);
        if (low < range) {
            // Products whose low word falls below 2^32 mod range would make the
            // first few results more likely; draw again for those.
            const uint32_t threshold = static_cast<uint32_t>(0u - range) % range;
            while (low < threshold) {
                m = static_cast<uint64_t>(Next()) * range;
                low = static_cast<uint32_t>(m);
            }
        }
        return static_cast<uint32_t>(m >> 32);
    }

private:
    uint64_t m_state = 0;
};
