// Reading and writing the grids' cells from several threads of a fill job.
#pragma once

#include <cstdint>

namespace {

// The grids' cells are read by every thread of a job while the committing
// thread writes them; a value read while it changes belongs to a visit that
// the commit check throws away, but it must still be read whole.
inline uint32_t loadRelaxed(const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline int32_t loadRelaxed(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void storeRelaxed(uint32_t& v, uint32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }
inline void storeRelaxed(int32_t& v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }

// One turn of a wait for another thread: tells the processor so, where it
// can be told (about 40 ns on x86).
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace
