// NeighbourOffsets: every displacement (dx, dy) with |dx| < width and
// |dy| < height, nearest first.
//
// The whole list of a photo runs to tens of millions of entries, while a visit
// nearly always stops after a few dozen, so the list is produced lazily, one
// band of squared lengths at a time, and only when a reader asks for an entry
// beyond what exists. Offsets of one squared length come ordered by dy, then
// by dx; that tie order is fixed, so the sequence depends only on the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::size_t Produced() const { return m_list.size(); }
    const GridPoint* Data() const { return m_list.data(); }
    const GridPoint& operator[](std::size_t i) const { return m_list[i]; }

    // Produces the next band. False when the sequence is complete.
    bool Extend();

    // Makes at least count entries exist (or the whole sequence when shorter).
    void EnsureProduced(std::size_t count);

    bool Complete() const { return m_nextLength > m_maxLength; }

    // (2 * width - 1) * (2 * height - 1).
    int64_t TotalCount() const;

    // Heap bytes held.
    std::size_t Bytes() const { return m_list.capacity() * sizeof(GridPoint); }

    // Upper bound of Bytes(); exceeding it throws std::bad_alloc (0: none).
    void SetByteLimit(std::size_t bytes) { m_byteLimit = bytes; }

private:
    std::vector<GridPoint> m_list;
    int32_t m_width = 1;
    int32_t m_height = 1;
    // Every offset with squared length below m_nextLength has been produced.
    int64_t m_nextLength = 0;
    int64_t m_maxLength = 0;
    std::size_t m_byteLimit = 0;
};
