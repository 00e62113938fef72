// CNeighbourOffsets: band-wise production of the nearest-first offset list.
#include "CNeighbourOffsets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Largest a with a * a <= v, for v >= 0.
int64_t floorSqrt(int64_t v)
{
    int64_t a = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    while (a > 0 && a * a > v)
        --a;
    while ((a + 1) * (a + 1) <= v)
        ++a;
    return a;
}

// Smallest a >= 0 with a * a >= v.
int64_t ceilSqrt(int64_t v)
{
    if (v <= 0)
        return 0;
    const int64_t a = floorSqrt(v);
    return a * a == v ? a : a + 1;
}

int64_t squaredLength(const GridPoint& p)
{
    return static_cast<int64_t>(p.x) * p.x + static_cast<int64_t>(p.y) * p.y;
}

} // namespace

void CNeighbourOffsets::Reset(int32_t width, int32_t height)
{
    m_width = std::max<int32_t>(width, 1);
    m_height = std::max<int32_t>(height, 1);
    m_produced.store(0, std::memory_order_relaxed);
    m_nextLength = 0;
    const int64_t mx = m_width - 1;
    const int64_t my = m_height - 1;
    m_maxLength = mx * mx + my * my;
}

void CNeighbourOffsets::Release()
{
    for (auto& chunk : m_chunks)
        chunk.reset();
    m_allocated = 0;
    std::vector<GridPoint>().swap(m_band);
    m_produced.store(0, std::memory_order_relaxed);
    m_nextLength = 0;
}

int64_t CNeighbourOffsets::TotalCount() const
{
    return (2 * static_cast<int64_t>(m_width) - 1) * (2 * static_cast<int64_t>(m_height) - 1);
}

std::size_t CNeighbourOffsets::Bytes() const
{
    return (chunkStart(m_allocated) + m_band.capacity()) * sizeof(GridPoint);
}

const GridPoint& CNeighbourOffsets::operator[](std::size_t i) const
{
    const int k = chunkOf(i);
    return m_chunks[k][i - chunkStart(k)];
}

CNeighbourOffsets::Run CNeighbourOffsets::RunFrom(std::size_t i) const
{
    const std::size_t produced = Produced();
    if (i >= produced)
        return Run{nullptr, nullptr};
    const int k = chunkOf(i);
    const std::size_t start = chunkStart(k);
    const std::size_t end = std::min(produced, chunkStart(k + 1));
    const GridPoint* chunk = m_chunks[k].get();
    return Run{chunk + (i - start), chunk + (end - start)};
}

bool CNeighbourOffsets::Extend()
{
    std::lock_guard<std::mutex> lock(m_extending);
    return extendLocked();
}

void CNeighbourOffsets::EnsureProduced(std::size_t count)
{
    if (Produced() >= count)
        return;
    std::lock_guard<std::mutex> lock(m_extending);
    while (Produced() < count && extendLocked()) {
    }
}

bool CNeighbourOffsets::extendLocked()
{
    if (m_nextLength > m_maxLength)
        return false;

    // Each band roughly doubles the range of squared lengths, and with it the
    // number of entries, so the work per produced entry stays constant.
    const int64_t low = m_nextLength;
    int64_t high = std::max<int64_t>(low * 2, low + 64);
    high = std::min(high, m_maxLength + 1);

    const int64_t dyLimit = std::min<int64_t>(floorSqrt(high - 1), m_height - 1);
    const int64_t dxLimit = m_width - 1;

    // Row dy of the band holds the |dx| from aMin to aMax (both signs; 0 once).
    const auto forEachRow = [&](auto&& row) {
        for (int64_t dy = -dyLimit; dy <= dyLimit; ++dy) {
            const int64_t rest = dy * dy;
            const int64_t aMin = ceilSqrt(low - rest);
            const int64_t aMax = std::min(floorSqrt(high - 1 - rest), dxLimit);
            if (aMin <= aMax)
                row(dy, aMin, aMax);
        }
    };

    // Count first, so that the band and the chunks it lands in are
    // allocated (and checked against the limit) before anything is written.
    std::size_t count = 0;
    forEachRow([&count](int64_t, int64_t aMin, int64_t aMax) {
        count += static_cast<std::size_t>(aMin == 0 ? 2 * aMax + 1 : 2 * (aMax - aMin + 1));
    });
    const std::size_t first = Produced();
    const std::size_t needed = first + count;
    int chunks = m_allocated;
    while (chunkStart(chunks) < needed)
        ++chunks;
    if (chunks > kChunks)
        throw std::bad_alloc();
    const std::size_t bandCapacity = std::max(m_band.capacity(), count);
    if (m_byteLimit != 0 && (chunkStart(chunks) + bandCapacity) * sizeof(GridPoint) > m_byteLimit)
        throw std::bad_alloc();
    m_band.clear();
    m_band.reserve(count);
    for (; m_allocated < chunks; ++m_allocated)
        m_chunks[m_allocated].reset(new GridPoint[kFirstChunk << m_allocated]);

    forEachRow([this](int64_t dy, int64_t aMin, int64_t aMax) {
        const int32_t y = static_cast<int32_t>(dy);
        for (int64_t dx = -aMax; dx <= -aMin; ++dx)
            m_band.push_back(GridPoint{static_cast<int32_t>(dx), y});
        for (int64_t dx = std::max<int64_t>(aMin, 1); dx <= aMax; ++dx)
            m_band.push_back(GridPoint{static_cast<int32_t>(dx), y});
    });

    // Within the band: squared length, then dy, then dx. No two entries share
    // all three keys, so the result does not depend on the sort's stability.
    std::sort(m_band.begin(), m_band.end(), [](const GridPoint& a, const GridPoint& b) {
        const int64_t la = squaredLength(a);
        const int64_t lb = squaredLength(b);
        if (la != lb)
            return la < lb;
        if (a.y != b.y)
            return a.y < b.y;
        return a.x < b.x;
    });

    // Into the chunks, then visible to readers all at once.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t at = first + done;
        const int k = chunkOf(at);
        const std::size_t room = chunkStart(k + 1) - at;
        const std::size_t n = std::min(room, count - done);
        std::memcpy(m_chunks[k].get() + (at - chunkStart(k)), m_band.data() + done, n * sizeof(GridPoint));
        done += n;
    }
    m_nextLength = high;
    m_produced.store(needed, std::memory_order_release);
    return true;
}
