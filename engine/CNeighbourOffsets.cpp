// CNeighbourOffsets: band-wise production of the nearest-first offset list.
#include "CNeighbourOffsets.h"

#include <algorithm>
#include <cmath>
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
    m_list.clear();
    m_nextLength = 0;
    const int64_t mx = m_width - 1;
    const int64_t my = m_height - 1;
    m_maxLength = mx * mx + my * my;
}

void CNeighbourOffsets::Release()
{
    std::vector<GridPoint>().swap(m_list);
    m_nextLength = 0;
}

int64_t CNeighbourOffsets::TotalCount() const
{
    return (2 * static_cast<int64_t>(m_width) - 1) * (2 * static_cast<int64_t>(m_height) - 1);
}

bool CNeighbourOffsets::Extend()
{
    if (Complete())
        return false;

    // Each band roughly doubles the range of squared lengths, and with it the
    // number of entries, so the work per produced entry stays constant.
    const int64_t low = m_nextLength;
    int64_t high = std::max<int64_t>(low * 2, low + 64);
    high = std::min(high, m_maxLength + 1);

    const std::size_t first = m_list.size();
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

    // Count first so the band goes in with a single allocation.
    std::size_t count = 0;
    forEachRow([&count](int64_t, int64_t aMin, int64_t aMax) {
        count += static_cast<std::size_t>(aMin == 0 ? 2 * aMax + 1 : 2 * (aMax - aMin + 1));
    });
    const std::size_t needed = first + count;
    if (needed > m_list.capacity()) {
        const std::size_t grown = std::max(needed, m_list.capacity() + m_list.capacity() / 2);
        if (m_byteLimit != 0 && grown * sizeof(GridPoint) > m_byteLimit)
            throw std::bad_alloc();
        m_list.reserve(grown);
    }

    forEachRow([this](int64_t dy, int64_t aMin, int64_t aMax) {
        const int32_t y = static_cast<int32_t>(dy);
        for (int64_t dx = -aMax; dx <= -aMin; ++dx)
            m_list.push_back(GridPoint{static_cast<int32_t>(dx), y});
        for (int64_t dx = std::max<int64_t>(aMin, 1); dx <= aMax; ++dx)
            m_list.push_back(GridPoint{static_cast<int32_t>(dx), y});
    });

    // Within the band: squared length, then dy, then dx. No two entries share
    // all three keys, so the result does not depend on the sort's stability.
    std::sort(m_list.begin() + static_cast<std::ptrdiff_t>(first), m_list.end(),
              [](const GridPoint& a, const GridPoint& b) {
                  const int64_t la = squaredLength(a);
                  const int64_t lb = squaredLength(b);
                  if (la != lb)
                      return la < lb;
                  if (a.y != b.y)
                      return a.y < b.y;
                  return a.x < b.x;
              });

    m_nextLength = high;
    return true;
}

void CNeighbourOffsets::EnsureProduced(std::size_t count)
{
    while (m_list.size() < count && Extend()) {
    }
}
