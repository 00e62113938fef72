// CFillEngine's visit: for one target the best-matching allowed source by
// the known neighbours (the far offsets gathered, the random search over the
// sources), and the transfer of its colour when the visit is committed.
#include "CFillEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CDiffCost.h"
#include "GridAtomics.h"
#include "SurfaceAccess.h"
#include "TargetOrder.h"

// ---------------------------------------------------------------------------
// One visit

CFillEngine::VisitOutcome CFillEngine::computeVisit(VisitScratch& scratch, int64_t position, bool mayExtend,
                                                    const std::atomic<int32_t>* halted)
{
    const int32_t visit = static_cast<int32_t>(static_cast<int64_t>(m_targets.size()) - 1 - position);
    if (visit == m_failingVisit)
        throw std::bad_alloc();
    const GridPoint target = targetAt(position);
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t padded = m_paddedWidth;
    const Cell* const cells = m_cells.data();
    const int32_t* const byValue = costByValue();
    scratch.random = CFillRandom::ForVisit(m_figures.seed, static_cast<uint32_t>(visit));

    VisitOutcome out{VisitStatus::Done, -1, 0, 0, 0};
    Neighbour* const set = scratch.set;
    const auto take = [&](Neighbour& n, GridPoint o, uint32_t work, int32_t source) {
        n.delta = o.y * padded + o.x;
        n.cost0 = byValue - static_cast<int32_t>(work & 0xff);
        n.cost1 = byValue - static_cast<int32_t>((work >> 8) & 0xff);
        n.cost2 = byValue - static_cast<int32_t>((work >> 16) & 0xff);
        n.dx = o.x;
        n.dy = o.y;
        n.source = source;
    };

    // Gather up to 16 known pixels, nearest first. The target itself is the
    // first: (0, 0) leads the offsets, and the visit makes it known.
    const Cell& self = cells[target.y * width + target.x];
    take(set[0], GridPoint{0, 0}, loadRelaxed(self.work), loadRelaxed(self.source));
    int32_t count = 1;
    int32_t reach = 0;
    std::size_t i = 1;
    bool byTiles = true;
    while (count < 16) {
        if (byTiles && i >= kScanLimit) {
            // Little is known around the target: the tiles tell where the
            // known pixels are, unless the work area's edge is too near.
            byTiles = false;
            FarHit hits[15];
            const int32_t found = gatherFar(target, hits, out, halted);
            if (found >= 0) {
                if (out.status != VisitStatus::Done)
                    return out;
                count = 1;
                for (int32_t k = 0; k < found; ++k) {
                    const FarHit& h = hits[k];
                    take(set[count++], GridPoint{h.dx, h.dy}, h.work, h.source);
                    reach = std::max(reach, std::max(std::abs(h.dx), std::abs(h.dy)));
                }
                break;
            }
        }
        const CNeighbourOffsets::Run run = m_offsets.RunFrom(i);
        if (run.begin == run.end) {
            if (m_offsets.Complete() && i >= m_offsets.Produced()) {
                // Every offset read: the visit read the whole image.
                out.reach = std::numeric_limits<int64_t>::max();
                break;
            }
            if (!mayExtend) {
                out.status = VisitStatus::NeedsOffsets;
                return out;
            }
            m_offsets.EnsureProduced(i + 1);
            continue;
        }
        // The first visits of a large selection gather from millions of
        // offsets; a cancelled run stops them between stretches of 4096.
        const GridPoint* o = run.begin;
        std::ptrdiff_t stretch = std::min<std::ptrdiff_t>(run.end - run.begin, 4096);
        if (byTiles)
            stretch = std::min<std::ptrdiff_t>(stretch, static_cast<std::ptrdiff_t>(kScanLimit - i));
        const GridPoint* const end = run.begin + stretch;
        if (halted != nullptr && i > 4096 && halted->load(std::memory_order_relaxed) != 0) {
            out.status = VisitStatus::Halted;
            return out;
        }
        for (; o != end; ++o) {
            const int32_t px = target.x + o->x;
            const int32_t py = target.y + o->y;
            if (static_cast<uint32_t>(px) >= static_cast<uint32_t>(width)
                || static_cast<uint32_t>(py) >= static_cast<uint32_t>(height)) {
                // Outside the work area but inside the image is a known pixel
                // whose colour this attempt does not hold.
                const int64_t ix = int64_t(px) + m_area.x;
                const int64_t iy = int64_t(py) + m_area.y;
                if (ix >= 0 && iy >= 0 && ix < m_imageWidth && iy < m_imageHeight) {
                    out.status = VisitStatus::Abandoned;
                    out.reach = int64_t(o->x) * o->x + int64_t(o->y) * o->y;
                    return out;
                }
                continue;
            }
            const Cell& cell = cells[py * width + px];
            const uint32_t work = loadRelaxed(cell.work);
            if ((work & kKnown) == 0)
                continue;
            take(set[count], *o, work, loadRelaxed(cell.source));
            reach = std::max(reach, std::max(std::abs(o->x), std::abs(o->y)));
            if (++count == 16) {
                out.reach = int64_t(o->x) * o->x + int64_t(o->y) * o->y;
                break;
            }
        }
        i += static_cast<std::size_t>(o - run.begin);
    }
    scratch.count = count;
    scratch.bestCost = kStartCost;
    scratch.bestIndex = -1;
    // Neighbours within the padding can be read for any candidate unchecked.
    const bool checked = reach > kPad;

    // Candidates implied by the sources of filled neighbours, each scored once
    // per visit. One outside the work area is outside the image or not
    // allowed, and is skipped either way.
    const uint32_t* const source = m_source.data();
    int32_t tried[16];
    int32_t triedCount = 0;
    for (int32_t k = 0; k < count && scratch.bestCost != 0; ++k) {
        const Neighbour& n = set[k];
        if (n.source < 0)
            continue;
        int32_t index, cx = 0, cy = 0;
        if (!checked) {
            // The offset is within the padding, so the step lands on the
            // padded grid: outside the work area it finds a blocked word.
            index = n.source - n.delta;
        } else {
            cx = n.source % padded - kPad - n.dx;
            cy = n.source / padded - kPad - n.dy;
            if (static_cast<uint32_t>(cx) >= static_cast<uint32_t>(width)
                || static_cast<uint32_t>(cy) >= static_cast<uint32_t>(height))
                continue;
            index = (cy + kPad) * padded + cx + kPad;
        }
        if (source[index] == kBlocked || std::find(tried, tried + triedCount, index) != tried + triedCount)
            continue;
        if (checked)
            scoreFrom<true>(scratch, source + index, cx, cy, 1, 0);
        else
            scoreFrom<false>(scratch, source + index, 0, 0, 1, 0);
        tried[triedCount++] = index;
    }

    if (scratch.bestCost != 0) {
        if (checked)
            searchRandom<true>(scratch);
        else
            searchRandom<false>(scratch);
    }
    out.bestIndex = scratch.bestIndex;
    out.bestCost = scratch.bestCost;
    out.count = count;
    return out;
}

// The offsets are ordered by squared length, then dy, then dx; the first 15
// known pixels in that order besides the target are the 15 smallest by those
// keys. Tiles are taken in rings around the target's tile, their known
// pixels read from the tile's bits, until no pixel beyond the rings can beat the 15th
// found. Pixels outside the work area but inside the image count as known
// (reaching one abandons the attempt): the nearest of them lies straight
// across the nearest edge of the area that is not the image's.
//
// While other visits commit, what the tiles and cells read may be older or
// newer than the commits the visit started after, but only for the targets
// of those commits, and any of them within the reach makes the visit be
// computed again; bits are only ever set, so a pixel known then is never
// missed.
int32_t CFillEngine::gatherFar(GridPoint target, FarHit* hits, VisitOutcome& out,
                               const std::atomic<int32_t>* halted) const
{
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t x = target.x;
    const int32_t y = target.y;
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    int64_t outside = kNone;   // squared length to the nearest pixel outside the area, inside the image
    const auto across = [&outside](bool open, int64_t gap) {
        if (open)
            outside = std::min(outside, gap * gap);
    };
    across(m_area.x > 0, x + 1);
    across(m_area.x + width < m_imageWidth, width - x);
    across(m_area.y > 0, y + 1);
    across(m_area.y + height < m_imageHeight, height - y);

    // hits[0 .. found - 1] in offset order.
    const auto before = [](const FarHit& a, const FarHit& b) {
        if (a.length != b.length)
            return a.length < b.length;
        if (a.dy != b.dy)
            return a.dy < b.dy;
        return a.dx < b.dx;
    };
    int32_t found = 0;
    const Cell* const cells = m_cells.data();
    const int32_t tx = x >> kTileBits;
    const int32_t ty = y >> kTileBits;

    const auto takeTile = [&](int32_t i, int32_t j) {
        uint64_t bits = __atomic_load_n(&m_tileKnown[static_cast<std::size_t>(j) * m_tilesX + i], __ATOMIC_RELAXED);
        if (bits == 0)
            return;
        const int32_t x0 = i << kTileBits, y0 = j << kTileBits;
        if (found == 15) {
            // Nearest point of the tile against the latest hit.
            const int64_t gx = x < x0 ? x0 - x : (x >= x0 + kTile ? x - (x0 + kTile - 1) : 0);
            const int64_t gy = y < y0 ? y0 - y : (y >= y0 + kTile ? y - (y0 + kTile - 1) : 0);
            if (gx * gx + gy * gy > hits[14].length)
                return;
        }
        for (; bits != 0; bits &= bits - 1) {
            const int32_t bit = __builtin_ctzll(bits);
            const int32_t px = x0 + (bit & (kTile - 1));
            const int32_t py = y0 + (bit >> kTileBits);
            const int32_t dx = px - x;
            const int32_t dy = py - y;
            const int64_t length = int64_t(dx) * dx + int64_t(dy) * dy;
            if (length == 0 || (found == 15 && length > hits[14].length))
                continue;
            const FarHit hit{length, dy, dx, 0, 0};
            int32_t k = found;
            if (found < 15)
                ++found;
            else if (before(hit, hits[14]))
                k = 14;
            else
                continue;
            for (; k > 0 && before(hit, hits[k - 1]); --k)
                hits[k] = hits[k - 1];
            hits[k] = hit;
        }
    };

    for (int32_t ring = 0;; ++ring) {
        if (halted != nullptr && (ring & 7) == 7 && halted->load(std::memory_order_relaxed) != 0) {
            out.status = VisitStatus::Halted;
            return 0;
        }
        const int32_t left = tx - ring, right = tx + ring, top = ty - ring, bottom = ty + ring;
        const int32_t i0 = std::max(left, 0), i1 = std::min(right, m_tilesX - 1);
        if (top >= 0)
            for (int32_t i = i0; i <= i1; ++i)
                takeTile(i, top);
        if (ring > 0 && bottom < m_tilesY)
            for (int32_t i = i0; i <= i1; ++i)
                takeTile(i, bottom);
        if (ring > 0) {
            for (int32_t j = std::max(top + 1, 0); j <= std::min(bottom - 1, m_tilesY - 1); ++j) {
                if (left >= 0)
                    takeTile(left, j);
                if (right < m_tilesX)
                    takeTile(right, j);
            }
        }

        // Every pixel of the area beyond the rings is at least this far.
        int64_t beyond = kNone;
        const auto side = [&beyond](bool open, int64_t gap) {
            if (open)
                beyond = std::min(beyond, gap * gap);
        };
        side(left > 0, x - int64_t(left) * kTile + 1);
        side(right < m_tilesX - 1, (int64_t(right) + 1) * kTile - x);
        side(top > 0, y - int64_t(top) * kTile + 1);
        side(bottom < m_tilesY - 1, (int64_t(bottom) + 1) * kTile - y);
        const bool whole = beyond == kNone;
        if (!(found == 15 && hits[14].length < beyond) && !whole)
            continue;

        const int64_t last = found == 15 ? hits[14].length : kNone;
        if (last == outside && last != kNone)
            return -1;   // a tie with the edge: which comes first is up to the offsets' order
        if (outside < last) {
            // The reading would meet the edge first.
            out.status = VisitStatus::Abandoned;
            out.reach = outside;
            return 0;
        }
        for (int32_t k = 0; k < found; ++k) {
            const Cell& cell = cells[static_cast<std::size_t>(y + hits[k].dy) * width + (x + hits[k].dx)];
            hits[k].work = loadRelaxed(cell.work);
            hits[k].source = loadRelaxed(cell.source);
        }
        out.reach = last;   // kNone: every offset read, the whole image
        return found;
    }
}

// Transfer from SourceImage and record the source. A known target that
// keeps its source keeps its colour too: nothing that a visit reads changes.
bool CFillEngine::applyVisit(int64_t position, const VisitOutcome& outcome)
{
    const GridPoint target = targetAt(position);
    Cell& t = m_cells[static_cast<std::size_t>(target.y) * m_area.width + target.x];
    const bool known = (t.work & kKnown) != 0;
    const bool changed = !known || t.source != outcome.bestIndex;
    if (!known) {
        // Only the committing thread writes the tiles; bits are only set,
        // and before the commit is published.
        uint64_t& tile = m_tileKnown[tileOf(target.x, target.y)];
        __atomic_store_n(&tile, tile | tileBit(target.x, target.y), __ATOMIC_RELAXED);
    }
    if (changed) {
        storeRelaxed(t.source, outcome.bestIndex);
        storeRelaxed(t.work, unpackFields(m_source[static_cast<std::size_t>(outcome.bestIndex)]) | kKnown);
    }

    if (m_trace != nullptr) {
        const int32_t bx = outcome.bestIndex % m_paddedWidth - kPad;
        const int32_t by = outcome.bestIndex / m_paddedWidth - kPad;
        (*m_trace)[static_cast<std::size_t>(position)] = FillVisitRecord{
            GridPoint{target.x + m_area.x, target.y + m_area.y}, GridPoint{bx + m_area.x, by + m_area.y},
            outcome.bestCost, outcome.count};
    }
    return changed;
}

template <bool Checked>
uint32_t CFillEngine::neighbourWord(const uint32_t* at, int32_t x, int32_t y, const Neighbour& n) const
{
    if (Checked) {
        // Outside the work area is outside the image or not allowed.
        const int32_t qx = x + n.dx;
        const int32_t qy = y + n.dy;
        if (static_cast<uint32_t>(qx) >= static_cast<uint32_t>(m_area.width)
            || static_cast<uint32_t>(qy) >= static_cast<uint32_t>(m_area.height))
            return kBlocked;
    }
    return at[n.delta];
}

// The three channel costs of one neighbour against a SourceImage word; a
// blocked word costs 3 x 65536 through the same look-ups.
inline int32_t CFillEngine::priceNeighbour(const Neighbour& n, uint32_t word)
{
    return n.cost0[word & kField] + n.cost1[(word >> 9) & kField] + n.cost2[word >> 18];
}

// Prices neighbours first .. count - 1 of the candidate on top of cost and
// makes it the best if the total is strictly lower. Stops as soon as the
// running total reaches the best: adding more can only make it higher.
template <bool Checked>
void CFillEngine::scoreFrom(VisitScratch& scratch, const uint32_t* at, int32_t x, int32_t y, int32_t first,
                            int32_t cost) const
{
    const int32_t best = scratch.bestCost;
    int32_t total = cost;
    if (total >= best)
        return;
    for (int32_t k = first; k < scratch.count; ++k) {
        const Neighbour& n = scratch.set[k];
        total += priceNeighbour(n, neighbourWord<Checked>(at, x, y, n));
        if (total >= best)
            return;
    }
    scratch.bestCost = total;
    scratch.bestIndex = static_cast<int32_t>(at - m_source.data());
}

// Up to 500 random allowed positions, scored in the order drawn, until one
// costs 0. They go in batches: a batch is drawn ahead, its first neighbours
// are priced for all of it at once, and only candidates still below the best
// of the batch's start go on one by one (the best only falls, so no candidate
// dropped there could have won). Draws made ahead of a candidate that reached
// cost 0 are simply dropped: the stream is the visit's own, and nothing else
// reads it.
template <bool Checked>
void CFillEngine::searchRandom(VisitScratch& scratch) const
{
    const int32_t* const sources = m_sources.data();
    const uint32_t sourceCount = static_cast<uint32_t>(m_sources.size());
    const int32_t padded = m_paddedWidth;
    // Rows by a multiply, not a division per candidate; the estimate is
    // off by at most one and put right.
    const double perRow = 1.0 / padded;
    const int32_t depth = std::min<int32_t>(kFilterDepth + 1, scratch.count);

    // Each candidate by the address of its word in m_source, so that a
    // neighbour's word is one load away.
    const uint32_t* at[kBatch];
    int32_t xs[kBatch];  // their positions in the work area, checked search only
    int32_t ys[kBatch];
    int32_t partial[kBatch];
    int32_t alive[kBatch];

    for (int remaining = 500; remaining > 0 && scratch.bestCost != 0;) {
        const int size = std::min(kBatch, remaining);
        remaining -= size;
        {
            // The first neighbour's word of each candidate is read next:
            // ask for it while the rest of the batch is drawn.
            const uint32_t* const words = m_source.data();
            const int32_t first = depth > 1 ? scratch.set[1].delta : 0;
            for (int j = 0; j < size; ++j) {
                const uint32_t* const c = words + sources[scratch.random.Below(sourceCount)];
                at[j] = c;
                if (!Checked)
                    __builtin_prefetch(c + first);
            }
        }
        if (Checked) {
            for (int j = 0; j < size; ++j) {
                const int32_t index = static_cast<int32_t>(at[j] - m_source.data());
                int32_t row = static_cast<int32_t>(index * perRow);
                row -= row * padded > index;
                row += (row + 1) * padded <= index;
                xs[j] = index - row * padded - kPad;
                ys[j] = row - kPad;
            }
        }

        // Breadth first over the batch, without branches on the data.
        const int32_t threshold = scratch.bestCost;
        int live = size;
        if (depth > 1) {
            const Neighbour& n = scratch.set[1];
            live = 0;
            for (int j = 0; j < size; ++j) {
                partial[j] = priceNeighbour(n, neighbourWord<Checked>(at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, n));
                alive[live] = j;
                live += partial[j] < threshold;
            }
        } else {
            for (int j = 0; j < size; ++j) {
                partial[j] = 0;
                alive[j] = j;
            }
        }
        for (int32_t k = 2; k < depth; ++k) {
            const Neighbour& n = scratch.set[k];
            int kept = 0;
            for (int a = 0; a < live; ++a) {
                const int j = alive[a];
                partial[j] += priceNeighbour(n, neighbourWord<Checked>(at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, n));
                alive[kept] = j;
                kept += partial[j] < threshold;
            }
            live = kept;
        }

        // The survivors, in the order drawn.
        for (int a = 0; a < live; ++a) {
            const int j = alive[a];
            scoreFrom<Checked>(scratch, at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, depth, partial[j]);
            if (scratch.bestCost == 0)
                return;
        }
    }
}

