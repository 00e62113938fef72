// CFillEngine: frame of the fill job, best-match search and pixel transfer.
#include "CFillEngine.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <new>

#include "CDiffCost.h"
#include "SurfaceAccess.h"
#include "TargetOrder.h"


const int32_t* CFillEngine::costByValue()
{
    // Entry 255 + i holds DiffCost[-i] for i in -255 .. 255, and 65536 for
    // i in 256 .. 511: read at (table - c)[v] it gives DiffCost[c - v] for a
    // channel value v, and 65536 for the field value of a blocked pixel.
    struct Holder
    {
        int32_t values[767];
        Holder()
        {
            for (int i = -255; i <= 511; ++i)
                values[i + 255] = i <= 255 ? CDiffCost::At(-i) : 65536;
        }
    };
    static const Holder holder;
    return holder.values + 255;
}

CFillEngine& CFillEngine::Instance()
{
    static CFillEngine engine;
    return engine;
}

int CFillEngine::FillJobProc(IFillSurface* surface, IFillProgress* progress,
                             const FillCompletion& done, const FillJobOptions& options)
{
    m_figures = FillJobFigures{};
    int result = -1;
    if (surface != nullptr) {
        try {
            result = runJob(*surface, progress, options);
        } catch (...) {
            // Out of memory, or a surface or progress adapter that throws:
            // the locks are already released by their guards and the image
            // was not touched. Give the memory back; the completion must
            // still be called, the caller waits for it.
            releaseGrids();
            result = -1;
        }
    }
    m_figures.result = result;
    if (done)
        done(result);
    return result;
}

int CFillEngine::runJob(IFillSurface& surface, IFillProgress* progress, const FillJobOptions& options)
{
    if (progress != nullptr)
        progress->SetLabel(kLabelPreparing);

    m_figures.seed = options.seed ? *options.seed : static_cast<uint32_t>(std::time(nullptr));

    int32_t margin = m_firstMargin;
    for (int32_t attempt = 1;; ++attempt) {
        m_figures.attempts = attempt;
        if (prepare(surface, margin) != Outcome::Finished)
            return -1;

        // Every attempt starts from the same seed, so a rerun replays the
        // draws of the abandoned one exactly.
        m_random.Seed(m_figures.seed);
        OrderTargets(m_targets, m_random);
        const int64_t visits = static_cast<int64_t>(m_targets.size());
        m_figures.visits = visits;

        reserveBudget(bufferBytes() + m_source.size() * sizeof(int32_t));
        m_tried.assign(m_source.size(), -1);
        m_offsets.Reset(m_imageWidth, m_imageHeight);
        if (m_budget != 0) {
            const std::size_t used = bufferBytes() - m_offsets.Bytes();
            m_offsets.SetByteLimit(m_budget > used ? m_budget - used : 1);
        } else {
            m_offsets.SetByteLimit(0);
        }

        if (progress != nullptr) {
            progress->SetLabel(kLabelFilling);
            progress->SetRange(0, static_cast<int32_t>(visits));
            progress->SetStep(1);
        }

        const Outcome outcome = runVisits(progress);
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
        if (outcome == Outcome::Abandoned) {
            // A neighbour lay outside the work area: the whole image it is.
            margin = std::numeric_limits<int32_t>::max();
            continue;
        }
        if (outcome != Outcome::Finished) {
            std::vector<int32_t>().swap(m_tried);
            return -1;
        }
        break;
    }

    const bool stored = writeBack(surface);
    std::vector<int32_t>().swap(m_tried);
    return stored ? 0 : -1;
}

std::size_t CFillEngine::bufferBytes() const
{
    return m_source.capacity() * sizeof(uint32_t) + m_cells.capacity() * sizeof(Cell)
        + m_tried.capacity() * sizeof(int32_t) + m_targets.capacity() * sizeof(GridPoint)
        + m_sources.capacity() * sizeof(int32_t) + m_offsets.Bytes();
}

void CFillEngine::reserveBudget(std::size_t bytes) const
{
    if (m_budget != 0 && bytes > m_budget)
        throw std::bad_alloc();
}

void CFillEngine::releaseGrids()
{
    std::vector<uint32_t>().swap(m_source);
    std::vector<Cell>().swap(m_cells);
    std::vector<int32_t>().swap(m_tried);
    std::vector<GridPoint>().swap(m_targets);
    std::vector<int32_t>().swap(m_sources);
    m_offsets.Release();
}

CFillEngine::Outcome CFillEngine::prepare(IFillSurface& surface, int32_t margin)
{
    MaskLock maskLock(surface);
    PixelRows selection, sourceMask;
    if (!surface.LockMasks(selection, sourceMask))
        return Outcome::Failed;
    maskLock.Hold();

    // The masks define the image's size; two masks that disagree with each
    // other, or rows that cannot hold their width, would be read out of bounds.
    const int32_t width = selection.width;
    const int32_t height = selection.height;
    if (width <= 0 || height <= 0 || !UsableRows(selection, width, height, 1)
        || !UsableRows(sourceMask, width, height, 1))
        return Outcome::Failed;
    m_imageWidth = width;
    m_imageHeight = height;

    // Box of the targets and the allowed sources, and how many there are.
    const MaskBox box = ScanMasks(selection, sourceMask, width, height);
    const int64_t targetCount = box.targets;
    const int64_t sourceCount = box.sources;
    if (targetCount == 0 || sourceCount == 0)
        return Outcome::Failed;
    const FillRect area = box.Grown(margin, width, height);

    // Indices into the work area and visit numbers are 32-bit, as is the
    // progress range; a job beyond that is refused rather than overflowed.
    const int64_t cells = static_cast<int64_t>(area.width) * area.height;
    const int64_t padded = (static_cast<int64_t>(area.width) + 2 * kPad) * (static_cast<int64_t>(area.height) + 2 * kPad);
    const int64_t visits = VisitSequenceLength(targetCount);
    if (padded > std::numeric_limits<int32_t>::max() || visits > std::numeric_limits<int32_t>::max())
        throw std::bad_alloc();

    // The previous job's grids go before this job's are allocated.
    std::vector<uint32_t>().swap(m_source);
    std::vector<Cell>().swap(m_cells);
    std::vector<int32_t>().swap(m_tried);
    m_targets.clear();
    m_sources.clear();
    const std::size_t need = static_cast<std::size_t>(padded) * sizeof(uint32_t) + static_cast<std::size_t>(cells) * sizeof(Cell)
        + static_cast<std::size_t>(std::max<int64_t>(visits, static_cast<int64_t>(m_targets.capacity()))) * sizeof(GridPoint)
        + static_cast<std::size_t>(std::max<int64_t>(sourceCount, static_cast<int64_t>(m_sources.capacity()))) * sizeof(int32_t);
    reserveBudget(need);
    m_source.assign(static_cast<std::size_t>(padded), kBlocked);
    m_cells.assign(static_cast<std::size_t>(cells), Cell{0, -1});
    m_targets.reserve(static_cast<std::size_t>(visits));
    m_sources.reserve(static_cast<std::size_t>(sourceCount));
    m_area = area;
    m_paddedWidth = area.width + 2 * kPad;
    m_figures.workArea = area;

    // TargetList and SourceList in row-major order; inside the work area that
    // is the order the whole image would give them.
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* sel = RowAt(selection, area.y + y) + area.x;
        const uint8_t* src = RowAt(sourceMask, area.y + y) + area.x;
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        const int32_t rowStart = (y + kPad) * m_paddedWidth + kPad;
        for (int32_t x = 0; x < area.width; ++x) {
            if (sel[x] == 0)
                cell[x].work = kKnown;
            else
                m_targets.push_back(GridPoint{x, y});
            if (src[x] != 255) {
                m_source[static_cast<std::size_t>(rowStart + x)] = 0;
                m_sources.push_back(rowStart + x);
            }
        }
    }
    maskLock.Release();

    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(area, false, image))
        return Outcome::Failed;
    imageLock.Hold();
    if (!UsableRows(image, area.width, area.height, 3))
        return Outcome::Failed;
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* px = RowAt(image, y);
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        uint32_t* source = &m_source[static_cast<std::size_t>((y + kPad) * m_paddedWidth + kPad)];
        for (int32_t x = 0; x < area.width; ++x, px += 3) {
            const uint32_t colour = px[0] | (uint32_t(px[1]) << 8) | (uint32_t(px[2]) << 16);
            cell[x].work |= colour;
            if (source[x] != kBlocked)
                source[x] = packFields(colour);
        }
    }
    imageLock.Release();
    return Outcome::Finished;
}

CFillEngine::Outcome CFillEngine::runVisits(IFillProgress* progress)
{
    if (m_trace != nullptr)
        m_trace->clear();
    const int64_t visits = static_cast<int64_t>(m_targets.size());
    for (int64_t i = visits - 1; i >= 0; --i) {
        // A cancelled job writes nothing, so reading the flag changes no
        // result. It is read before every visit: the first visits of a large
        // selection gather their neighbours from far away and can each take
        // milliseconds, and closing the application waits for this.
        if (progress != nullptr) {
            if (progress->IsCancelled())
                return Outcome::Cancelled;
            progress->StepIt();
        }
        m_random = CFillRandom::ForVisit(m_figures.seed, static_cast<uint32_t>(i));
        if (!visitTarget(m_targets[static_cast<std::size_t>(i)], static_cast<int32_t>(i)))
            return Outcome::Abandoned;
    }
    if (progress != nullptr && progress->IsCancelled())
        return Outcome::Cancelled;
    return Outcome::Finished;
}

bool CFillEngine::visitTarget(GridPoint target, int32_t visit)
{
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t padded = m_paddedWidth;
    Cell* const cells = m_cells.data();
    const int32_t targetIndex = target.y * width + target.x;
    cells[targetIndex].work |= kKnown;

    const int32_t* const byValue = costByValue();

    // Gather up to 16 known pixels, nearest first. The target itself is the
    // first: (0, 0) leads the offsets and it was just marked known.
    int32_t count = 0;
    int32_t reach = 0;
    for (std::size_t i = 0;; ++i) {
        if (i == m_offsets.Produced()) {
            m_offsets.EnsureProduced(i + 1);
            if (i == m_offsets.Produced())
                break;
        }
        const GridPoint o = m_offsets.Data()[i];
        const int32_t px = target.x + o.x;
        const int32_t py = target.y + o.y;
        if (static_cast<uint32_t>(px) >= static_cast<uint32_t>(width)
            || static_cast<uint32_t>(py) >= static_cast<uint32_t>(height)) {
            // Outside the work area but inside the image is a known pixel
            // whose colour this attempt does not hold.
            const int64_t ix = int64_t(px) + m_area.x;
            const int64_t iy = int64_t(py) + m_area.y;
            if (ix >= 0 && iy >= 0 && ix < m_imageWidth && iy < m_imageHeight)
                return false;
            continue;
        }
        const Cell& cell = cells[py * width + px];
        if ((cell.work & kKnown) == 0)
            continue;
        Neighbour& n = m_set[count];
        n.delta = o.y * padded + o.x;
        n.cost0 = byValue - static_cast<int32_t>(cell.work & 0xff);
        n.cost1 = byValue - static_cast<int32_t>((cell.work >> 8) & 0xff);
        n.cost2 = byValue - static_cast<int32_t>((cell.work >> 16) & 0xff);
        n.dx = o.x;
        n.dy = o.y;
        n.source = cell.source;
        reach = std::max(reach, std::max(std::abs(o.x), std::abs(o.y)));
        if (++count == 16)
            break;
    }
    m_count = count;
    m_bestCost = kStartCost;
    m_bestIndex = -1;
    // Neighbours within the padding can be read for any candidate unchecked.
    const bool checked = reach > kPad;

    // Candidates implied by the sources of filled neighbours. One outside the
    // work area is outside the image or not allowed, and is skipped either way.
    const uint32_t* const source = m_source.data();
    int32_t* const tried = m_tried.data();
    for (int32_t k = 0; k < count && m_bestCost != 0; ++k) {
        const Neighbour& n = m_set[k];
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
        if (source[index] != kBlocked && tried[index] != visit) {
            if (checked)
                scoreFrom<true>(source + index, cx, cy, 1, 0);
            else
                scoreFrom<false>(source + index, 0, 0, 1, 0);
            tried[index] = visit;
        }
    }

    if (m_bestCost != 0) {
        if (checked)
            searchRandom<true>();
        else
            searchRandom<false>();
    }

    // Transfer from SourceImage and record the source.
    Cell& t = cells[targetIndex];
    t.work = unpackFields(source[m_bestIndex]) | kKnown;
    t.source = m_bestIndex;

    if (m_trace != nullptr) {
        const int32_t bx = m_bestIndex % padded - kPad;
        const int32_t by = m_bestIndex / padded - kPad;
        m_trace->push_back(FillVisitRecord{GridPoint{target.x + m_area.x, target.y + m_area.y},
                                           GridPoint{bx + m_area.x, by + m_area.y}, m_bestCost, count});
    }
    return true;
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
void CFillEngine::scoreFrom(const uint32_t* at, int32_t x, int32_t y, int32_t first, int32_t cost)
{
    const int32_t best = m_bestCost;
    int32_t total = cost;
    if (total >= best)
        return;
    for (int32_t k = first; k < m_count; ++k) {
        const Neighbour& n = m_set[k];
        total += priceNeighbour(n, neighbourWord<Checked>(at, x, y, n));
        if (total >= best)
            return;
    }
    m_bestCost = total;
    m_bestIndex = static_cast<int32_t>(at - m_source.data());
}

// Up to 500 random allowed positions, scored in the order drawn, until one
// costs 0. They go in batches: a batch is drawn ahead, its first neighbours
// are priced for all of it at once, and only candidates still below the best
// of the batch's start go on one by one (the best only falls, so no candidate
// dropped there could have won). Draws made ahead of a candidate that reached
// cost 0 are simply dropped: the stream is the visit's own, and nothing else
// reads it.
template <bool Checked>
void CFillEngine::searchRandom()
{
    const int32_t* const sources = m_sources.data();
    const uint32_t sourceCount = static_cast<uint32_t>(m_sources.size());
    const int32_t padded = m_paddedWidth;
    const int32_t depth = std::min<int32_t>(kFilterDepth + 1, m_count);

    // Each candidate by the address of its word in m_source, so that a
    // neighbour's word is one load away.
    const uint32_t* at[kBatch];
    int32_t xs[kBatch];  // their positions in the work area, checked search only
    int32_t ys[kBatch];
    int32_t partial[kBatch];
    int32_t alive[kBatch];

    for (int remaining = 500; remaining > 0 && m_bestCost != 0;) {
        const int size = std::min(kBatch, remaining);
        remaining -= size;
        {
            // The first neighbour's word of each candidate is read next:
            // ask for it while the rest of the batch is drawn.
            const uint32_t* const words = m_source.data();
            const int32_t first = depth > 1 ? m_set[1].delta : 0;
            for (int j = 0; j < size; ++j) {
                const uint32_t* const c = words + sources[m_random.Below(sourceCount)];
                at[j] = c;
                if (!Checked)
                    __builtin_prefetch(c + first);
            }
        }
        if (Checked) {
            for (int j = 0; j < size; ++j) {
                const int32_t index = static_cast<int32_t>(at[j] - m_source.data());
                xs[j] = index % padded - kPad;
                ys[j] = index / padded - kPad;
            }
        }

        // Breadth first over the batch, without branches on the data.
        const int32_t threshold = m_bestCost;
        int live = size;
        if (depth > 1) {
            const Neighbour& n = m_set[1];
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
            const Neighbour& n = m_set[k];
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
            scoreFrom<Checked>(at[j], Checked ? xs[j] : 0, Checked ? ys[j] : 0, depth, partial[j]);
            if (m_bestCost == 0)
                return;
        }
    }
}

bool CFillEngine::writeBack(IFillSurface& surface)
{
    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(m_area, true, image))
        return false;
    imageLock.Hold();
    if (!UsableRows(image, m_area.width, m_area.height, 3))
        return false;
    for (int32_t y = 0; y < m_area.height; ++y) {
        uint8_t* px = image.scan0 + y * image.stride;
        const Cell* cell = &m_cells[static_cast<std::size_t>(y) * m_area.width];
        for (int32_t x = 0; x < m_area.width; ++x, px += 3) {
            const uint32_t colour = cell[x].work;
            px[0] = static_cast<uint8_t>(colour);
            px[1] = static_cast<uint8_t>(colour >> 8);
            px[2] = static_cast<uint8_t>(colour >> 16);
        }
    }
    return imageLock.Release();
}
