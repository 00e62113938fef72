// The fill job's pseudo-random generator.
//
// PCG32 (64-bit linear congruential state, XSH-RR output): small, fast and
// statistically sound, and its whole state is two integers, so a job can be
// replayed exactly from its seed. Bounded draws use Lemire's multiply-shift
// with rejection, which is exactly uniform over the range (no modulo bias).
#pragma once

#include <cstdint>

class CFillRandom
{
public:
    explicit CFillRandom(uint32_t seed = 0) { Seed(seed); }

    void Seed(uint32_t seed)
    {
        m_state = 0;
        Next();
        m_state += 0x853c49e6748fea9bULL + seed;
        Next();
    }

    uint32_t Next()
    {
        const uint64_t old = m_state;
        m_state = old * 6364136223846793005ULL + kIncrement;
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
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

    // The whole state, so that draws made ahead can be taken back exactly.
    uint64_t State() const { return m_state; }
    void SetState(uint64_t state) { m_state = state; }

private:
    static constexpr uint64_t kIncrement = 1442695040888963407ULL;
    uint64_t m_state = 0;
};
