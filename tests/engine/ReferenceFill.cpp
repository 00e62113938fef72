// ReferenceFill: whole-image fill job for equivalence tests.
#include "ReferenceFill.h"

#include <algorithm>
#include <cmath>

#include "CFillRandom.h"

// Fills the selected pixels of an image on one thread, copying into each the source pixel whose
// surroundings best match its own. Run builds the grids, the target and source lists and the
// tables, then visits targets from the end of the list to its start. Each visit gathers up to 16
// nearest known pixels, tries the places their own sources suggest, then random ones. What a visit
// writes is seen by later visits, so their order is part of the result. The trace holds one record
// per visit, in that order.
std::vector<GridPoint> ReferenceOffsets(int32_t width, int32_t height)
{
    std::vector<GridPoint> list;
    for (int32_t dy = 1 - height; dy <= height - 1; ++dy)
        for (int32_t dx = 1 - width; dx <= width - 1; ++dx)
            list.push_back(GridPoint{dx, dy});
    std::sort(list.begin(), list.end(), [](const GridPoint& a, const GridPoint& b) {
        const int64_t la = int64_t(a.x) * a.x + int64_t(a.y) * a.y;
        const int64_t lb = int64_t(b.x) * b.x + int64_t(b.y) * b.y;
        if (la != lb)
            return la < lb;
        // Ties in distance are broken by y, then x, so no two offsets compare equal and the order
        // doesn't depend on the sort. Offset (0,0) always comes first.
        if (a.y != b.y)
            return a.y < b.y;
        return a.x < b.x;
    });
    return list;
}

// Table of colour difference costs, indexed by difference + 256. A difference of 0 costs 0, and
// -256 gives log(74.05) / l, about 65536. Two bytes differ by at most 255, so entry 0 is never a
// real difference and serves as the penalty for an unusable pixel.
std::vector<int32_t> ReferenceDiffCost()
{
    std::vector<int32_t> table(512);
    const double l = std::log(74.05135510263715);
    for (int d = -256; d <= 255; ++d) {
        const double x = d * 0.00390625 / 0.117;
        table[d + 256] = static_cast<int32_t>(65536.0 * std::log(1.0 + x * x) / l);
    }
    return table;
}

namespace {

struct PixelState
{
    uint8_t known;
    uint8_t hasSource;
    int32_t sourceX;
    int32_t sourceY;
};

struct Entry
{
    GridPoint offset;
    // Points into StateGrid, which must not be resized while entries are in use.
    const PixelState* state;
    uint8_t colour[3];
};

class Reference
{
public:
    Reference(const ReferenceJob& job, uint32_t seed) : W(job.width), H(job.height), m_job(job), m_seed(seed), m_random(seed) {}

    ReferenceOutcome Run()
    {
        ReferenceOutcome out;
        out.image = m_job.image;
        const size_t cells = size_t(W) * H;
        WorkImage = m_job.image;
        // Colours are copied and compared from this untouched image, so a pixel already filled
        // never serves as source material.
        SourceImage = WorkImage;
        SelectionCopy = m_job.selection;
        SourceAllowed = m_job.sourceMask;
        StateGrid.assign(cells, PixelState{0, 0, 0, 0});
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                PixelState& s = StateGrid[size_t(y) * W + x];
                s.hasSource = 0;
                if (SelectionCopy[size_t(y) * W + x] == 0) {
                    s.known = 1;
                } else {
                    s.known = 0;
                    TargetList.push_back(GridPoint{x, y});
                }
            }
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                uint8_t& b = SourceAllowed[size_t(y) * W + x];
                // After the inversion nonzero means usable: a mask byte of 0 becomes 255 and 100
                // becomes 155, while only 255 becomes 0 and is excluded.
                b = uint8_t(255 - b);
                if (b != 0)
                    SourceList.push_back(GridPoint{x, y});
            }
        // With nothing to fill or to copy from, the image goes back as it came, with an empty
        // trace.
        if (SourceList.empty() || TargetList.empty())
            return out;
        NeighbourOffsets = ReferenceOffsets(W, H);
        DiffCost = ReferenceDiffCost();
        OrderTargets();
        TriedStamp.assign(cells, -1);
        const int32_t n = int32_t(TargetList.size());
        for (int32_t i = n - 1; i >= 0; --i) {
            // Each visit draws from its own stream, keyed by the seed and the
            // visit number; the target order came from the job's stream.
            m_random = CFillRandom::ForVisit(m_seed, uint32_t(i));
            VisitTarget(TargetList[size_t(i)], i);
            out.trace.push_back(FillVisitRecord{TargetList[size_t(i)], BestPos, BestCost, count});
        }
        out.image = WorkImage;
        out.result = 0;
        return out;
    }

private:
    // Swaps every entry with one drawn from the whole list, then appends shrinking prefixes of it.
    // With 10 targets the prefixes hold 7, 5, 3, 2 and 1, giving 28 visits. Run walks backwards,
    // so the short prefixes come first and the full list last, and early entries are refined most
    // often.
    void OrderTargets()
    {
        const size_t n = TargetList.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t j = m_random.Below(uint32_t(n));
            std::swap(TargetList[i], TargetList[j]);
        }
        size_t m = n;
        for (;;) {
            m = (3 * m) / 4;
            if (m == 0)
                break;
            for (size_t k = 0; k < m; ++k)
                TargetList.push_back(TargetList[k]);
        }
    }

    bool inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < W && y < H; }

    void VisitTarget(GridPoint t, int32_t v)
    {
        // Marked before the search so that the target itself becomes entry 0, which ScoreCandidate
        // relies on.
        StateGrid[size_t(t.y) * W + t.x].known = 1;
        count = 0;
        for (const GridPoint& o : NeighbourOffsets) {
            const int32_t px = t.x + o.x, py = t.y + o.y;
            if (inside(px, py) && StateGrid[size_t(py) * W + px].known == 1) {
                Entry& e = NeighbourSet[count];
                e.offset = o;
                e.state = &StateGrid[size_t(py) * W + px];
                for (int i = 0; i < 3; ++i)
                    e.colour[i] = WorkImage[(size_t(py) * W + px) * 3 + i];
                ++count;
                if (count == 16)
                    break;
            }
        }
        // Above any possible total (16 * 3 * 65536 is about 3.1 million), so the first candidate
        // scored always sets BestPos.
        BestCost = 1073741824;
        for (int32_t k = 0; k < count; ++k) {
            if (BestCost == 0)
                break;
            const PixelState* s = NeighbourSet[k].state;
            const GridPoint o = NeighbourSet[k].offset;
            if (s->hasSource == 1) {
                // Continues the neighbour's copy: one at offset (1,0) taken from (40,20) suggests
                // (39,20). On a repeat visit entry 0 suggests the target's own previous source.
                const GridPoint c{s->sourceX - o.x, s->sourceY - o.y};
                if (inside(c.x, c.y) && SourceAllowed[size_t(c.y) * W + c.x] != 0
                    && TriedStamp[size_t(c.y) * W + c.x] != v) {
                    ScoreCandidate(c);
                    // Stamping with the visit number saves clearing the grid; the initial -1
                    // matches no visit.
                    TriedStamp[size_t(c.y) * W + c.x] = v;
                }
            }
        }
        for (int r = 0; r < 500; ++r) {
            // Nothing can beat cost 0. Stopping early leaves draws unused, which can't shift later
            // visits because each has its own stream.
            if (BestCost == 0)
                break;
            ScoreCandidate(SourceList[m_random.Below(uint32_t(SourceList.size()))]);
        }
        for (int i = 0; i < 3; ++i)
            WorkImage[(size_t(t.y) * W + t.x) * 3 + i] = SourceImage[(size_t(BestPos.y) * W + BestPos.x) * 3 + i];
        PixelState& s = StateGrid[size_t(t.y) * W + t.x];
        s.hasSource = 1;
        s.sourceX = BestPos.x;
        s.sourceY = BestPos.y;
    }

    void ScoreCandidate(GridPoint c)
    {
        int32_t cost = 0;
        for (int32_t k = 0; k < count; ++k) {
            const GridPoint o = NeighbourSet[k].offset;
            const int32_t qx = c.x + o.x, qy = c.y + o.y;
            if (!inside(qx, qy) || SourceAllowed[size_t(qy) * W + qx] == 0) {
                cost += 3 * DiffCost[0];
            } else if (k != 0) {
                // Entry 0 is the target, whose colour is still to be chosen, so only the
                // candidate's usability counts there.
                for (int i = 0; i < 3; ++i)
                    cost += DiffCost[size_t(NeighbourSet[k].colour[i] - SourceImage[(size_t(qy) * W + qx) * 3 + i] + 256)];
            }
            // Costs only grow, so a candidate that reaches the best is dropped; on a tie the
            // earlier one stays.
            if (cost >= BestCost)
                return;
        }
        BestCost = cost;
        BestPos = c;
    }

    const int32_t W, H;
    const ReferenceJob& m_job;
    const uint32_t m_seed;
    CFillRandom m_random;
    std::vector<uint8_t> WorkImage, SourceImage, SelectionCopy, SourceAllowed;
    std::vector<PixelState> StateGrid;
    std::vector<int32_t> TriedStamp;
    std::vector<GridPoint> TargetList, SourceList, NeighbourOffsets;
    std::vector<int32_t> DiffCost;
    Entry NeighbourSet[16];
    int32_t count = 0;
    int32_t BestCost = 0;
    GridPoint BestPos{0, 0};
};

} // namespace

ReferenceOutcome RunReferenceFill(const ReferenceJob& job, uint32_t seed)
{
    return Reference(job, seed).Run();
}
