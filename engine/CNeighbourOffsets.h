// NeighbourOffsets: every displacement (dx, dy) with |dx| < width and
// |dy| < height, nearest first.
//
// The whole list of a photo runs to tens of millions of entries, while a visit
// nearly always stops after a few dozen, so the list is produced lazily, one
// band of squared lengths at a time, and only when a reader asks for an entry
// beyond what exists. Offsets of one squared length come ordered by dy, then
// by dx; that tie order is fixed, so the sequence depends only on the bounds.
//
// Threads: entries live in chunks that never move once allocated (each twice
// the size of the one before), and a band becomes visible only once it is
// written whole, so any number of threads may read the produced entries while
// one of them extends the list. Extending is serialised by a mutex; Reset,
// Release and SetByteLimit must not overlap any other call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FillJob.h"

class CNeighbourOffsets
{
public:
    CNeighbourOffsets() = default;
    CNeighbourOffsets(const CNeighbourOffsets&) = delete;
    CNeighbourOffsets& operator=(const CNeighbourOffsets&) = delete;

    // Starts a new sequence for an image of width x height pixels (both >= 1).
    // Keeps the storage of the previous one.
    void Reset(int32_t width, int32_t height);

    // Releases the storage.
    void Release();

    // Entries produced so far; entry 0 is (0, 0) once anything is produced.
    std::size_t Produced() const { return m_produced.load(std::memory_order_acquire); }
    const GridPoint& operator[](std::size_t i) const;

    // Produced entries from i on that lie side by side in memory: [begin, end).
    // Empty when entry i has not been produced.
    struct Run
    {
        const GridPoint* begin;
        const GridPoint* end;
    };
    Run RunFrom(std::size_t i) const;

    // Produces the next band. False when the sequence is complete.
    bool Extend();

    // Makes at least count entries exist (or the whole sequence when shorter).
    void EnsureProduced(std::size_t count);

    bool Complete() const { return static_cast<int64_t>(Produced()) >= TotalCount(); }

    // (2 * width - 1) * (2 * height - 1).
    int64_t TotalCount() const;

    // Heap bytes held.
    std::size_t Bytes() const;

    // Upper bound of Bytes(); exceeding it throws std::bad_alloc (0: none).
    void SetByteLimit(std::size_t bytes) { m_byteLimit = bytes; }

private:
    // Chunk k holds kFirstChunk << k entries, from index kFirstChunk * (2^k - 1).
    static constexpr int kFirstChunkBits = 11;
    static constexpr std::size_t kFirstChunk = std::size_t(1) << kFirstChunkBits;
    static constexpr int kChunks = 40;
    static int chunkOf(std::size_t i)
    {
        return 63 - __builtin_clzll((i >> kFirstChunkBits) + 1);
    }
    static std::size_t chunkStart(int k) { return kFirstChunk * ((std::size_t(1) << k) - 1); }

    bool extendLocked();

    std::unique_ptr<GridPoint[]> m_chunks[kChunks];
    int m_allocated = 0;                   // chunks 0 .. m_allocated - 1 exist
    std::atomic<std::size_t> m_produced{0};
    std::vector<GridPoint> m_band;         // the band being produced, sorted here first
    std::mutex m_extending;
    int32_t m_width = 1;
    int32_t m_height = 1;
    // Every offset with squared length below m_nextLength has been produced.
    int64_t m_nextLength = 0;
    int64_t m_maxLength = 0;
    std::size_t m_byteLimit = 0;
};
