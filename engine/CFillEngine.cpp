// CFillEngine: frame of the fill job, best-match search and pixel transfer.
#include "CFillEngine.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>

#include "CDiffCost.h"
#include "TargetOrder.h"

namespace {

// Unlocks whatever the job still holds when it leaves a step early, also
// when an allocation fails halfway.
class MaskLock
{
public:
    explicit MaskLock(IFillSurface& surface) : m_surface(surface) {}
    ~MaskLock() { Release(); }
    void Hold() { m_held = true; }
    void Release()
    {
        if (m_held) {
            m_held = false;
            m_surface.UnlockMasks();
        }
    }

private:
    IFillSurface& m_surface;
    bool m_held = false;
};

class ImageLock
{
public:
    explicit ImageLock(IFillSurface& surface) : m_surface(surface) {}
    ~ImageLock() { Release(); }
    void Hold() { m_held = true; }
    bool Release()
    {
        if (!m_held)
            return false;
        m_held = false;
        return m_surface.UnlockImage();
    }

private:
    IFillSurface& m_surface;
    bool m_held = false;
};

std::ptrdiff_t magnitude(std::ptrdiff_t v) { return v < 0 ? -v : v; }

bool usableRows(const PixelRows& rows, int32_t width, int32_t height, int32_t bytesPerPixel)
{
    return rows.scan0 != nullptr && rows.width == width && rows.height == height
        && magnitude(rows.stride) >= static_cast<std::ptrdiff_t>(width) * bytesPerPixel;
}

const uint8_t* rowAt(const PixelRows& rows, int32_t r) { return rows.scan0 + r * rows.stride; }

// Extent of the bytes of one mask row that differ from `empty`.
struct RowExtent
{
    int32_t first = -1;
    int32_t last = -1;
    int64_t count = 0;
};

RowExtent scanRow(const uint8_t* row, int32_t width, uint8_t empty)
{
    RowExtent e;
    uint64_t emptyWord;
    std::memset(&emptyWord, empty, sizeof emptyWord);
    int32_t x = 0;
    // Masks are mostly one value; skip them eight bytes at a time.
    while (x + 8 <= width) {
        uint64_t w;
        std::memcpy(&w, row + x, sizeof w);
        if (w != emptyWord)
            break;
        x += 8;
    }
    while (x < width && row[x] == empty)
        ++x;
    if (x == width)
        return e;
    e.first = x;
    int32_t end = width;
    while (end - 8 > x) {
        uint64_t w;
        std::memcpy(&w, row + end - 8, sizeof w);
        if (w != emptyWord)
            break;
        end -= 8;
    }
    while (row[end - 1] == empty)
        --end;
    e.last = end - 1;
    for (int32_t i = e.first; i < end; ++i)
        e.count += row[i] != empty;
    return e;
}

} // namespace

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
        } catch (const std::bad_alloc&) {
            // The locks are already released by their guards; give the
            // memory back, the image was not touched.
            releaseGrids();
            result = -1;
        } catch (const std::length_error&) {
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

        const std::size_t cells = m_cells.size();
        reserveBudget(bufferBytes() + cells * sizeof(int32_t));
        m_tried.assign(cells, -1);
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
        + m_sources.capacity() * sizeof(GridPoint) + m_offsets.Bytes();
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
    std::vector<GridPoint>().swap(m_sources);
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
    if (width <= 0 || height <= 0 || !usableRows(selection, width, height, 1)
        || !usableRows(sourceMask, width, height, 1))
        return Outcome::Failed;
    m_imageWidth = width;
    m_imageHeight = height;

    // Box of the targets and the allowed sources, and how many there are.
    int32_t boxLeft = width, boxRight = -1, boxTop = height, boxBottom = -1;
    int64_t targetCount = 0, sourceCount = 0;
    for (int32_t y = 0; y < height; ++y) {
        const RowExtent t = scanRow(rowAt(selection, y), width, 0);
        const RowExtent s = scanRow(rowAt(sourceMask, y), width, 255);
        for (const RowExtent* e : {&t, &s}) {
            if (e->count == 0)
                continue;
            boxLeft = std::min(boxLeft, e->first);
            boxRight = std::max(boxRight, e->last);
            boxTop = std::min(boxTop, y);
            boxBottom = std::max(boxBottom, y);
        }
        targetCount += t.count;
        sourceCount += s.count;
    }
    if (targetCount == 0 || sourceCount == 0)
        return Outcome::Failed;

    FillRect area;
    const int64_t grow = margin;
    area.x = static_cast<int32_t>(std::max<int64_t>(0, boxLeft - grow));
    area.y = static_cast<int32_t>(std::max<int64_t>(0, boxTop - grow));
    area.width = static_cast<int32_t>(std::min<int64_t>(width, boxRight + grow + 1) - area.x);
    area.height = static_cast<int32_t>(std::min<int64_t>(height, boxBottom + grow + 1) - area.y);

    // Indices into the work area and visit numbers are 32-bit, as is the
    // progress range; a job beyond that is refused rather than overflowed.
    const int64_t cells = static_cast<int64_t>(area.width) * area.height;
    const int64_t visits = VisitSequenceLength(targetCount);
    if (cells > std::numeric_limits<int32_t>::max() || visits > std::numeric_limits<int32_t>::max())
        throw std::bad_alloc();

    // The previous job's grids go before this job's are allocated.
    std::vector<uint32_t>().swap(m_source);
    std::vector<Cell>().swap(m_cells);
    std::vector<int32_t>().swap(m_tried);
    m_targets.clear();
    m_sources.clear();
    const std::size_t need = static_cast<std::size_t>(cells) * (sizeof(uint32_t) + sizeof(Cell))
        + static_cast<std::size_t>(std::max<int64_t>(visits, static_cast<int64_t>(m_targets.capacity()))) * sizeof(GridPoint)
        + static_cast<std::size_t>(std::max<int64_t>(sourceCount, static_cast<int64_t>(m_sources.capacity()))) * sizeof(GridPoint);
    reserveBudget(need);
    m_source.assign(static_cast<std::size_t>(cells), 0);
    m_cells.assign(static_cast<std::size_t>(cells), Cell{0, -1});
    m_targets.reserve(static_cast<std::size_t>(visits));
    m_sources.reserve(static_cast<std::size_t>(sourceCount));
    m_area = area;
    m_figures.workArea = area;

    // TargetList and SourceList in row-major order; inside the work area that
    // is the order the whole image would give them.
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* sel = rowAt(selection, area.y + y) + area.x;
        const uint8_t* src = rowAt(sourceMask, area.y + y) + area.x;
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        uint32_t* source = &m_source[static_cast<std::size_t>(y) * area.width];
        for (int32_t x = 0; x < area.width; ++x) {
            if (sel[x] == 0)
                cell[x].work = kKnown;
            else
                m_targets.push_back(GridPoint{x, y});
            if (src[x] != 255) {
                source[x] = kAllowed;
                m_sources.push_back(GridPoint{x, y});
            }
        }
    }
    maskLock.Release();

    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(area, false, image))
        return Outcome::Failed;
    imageLock.Hold();
    if (!usableRows(image, area.width, area.height, 3))
        return Outcome::Failed;
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t* px = rowAt(image, y);
        Cell* cell = &m_cells[static_cast<std::size_t>(y) * area.width];
        uint32_t* source = &m_source[static_cast<std::size_t>(y) * area.width];
        for (int32_t x = 0; x < area.width; ++x, px += 3) {
            const uint32_t colour = px[0] | (uint32_t(px[1]) << 8) | (uint32_t(px[2]) << 16);
            cell[x].work |= colour;
            if (source[x] != 0)
                source[x] |= colour;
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
        // A cancelled job writes nothing, so how often the flag is read does
        // not change any result; every 256 visits keeps the call cheap.
        if (progress != nullptr) {
            if (((visits - 1 - i) & 255) == 0 && progress->IsCancelled())
                return Outcome::Cancelled;
            progress->StepIt();
        }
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
    Cell* const cells = m_cells.data();
    const int32_t targetIndex = target.y * width + target.x;
    cells[targetIndex].work |= kKnown;

    // Gather up to 16 known pixels, nearest first. The target itself is the
    // first: (0, 0) leads the offsets and it was just marked known.
    int32_t count = 0;
    int32_t minDx = 0, maxDx = 0, minDy = 0, maxDy = 0;
    for (std::size_t i = 0;; ++i) {
        if (i == m_offsets.Produced()) {
            bool more = false;
            while (i == m_offsets.Produced() && (more = m_offsets.Extend())) {
            }
            if (!more && i == m_offsets.Produced())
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
        n.delta = o.y * width + o.x;
        n.c0 = static_cast<int32_t>(cell.work & 0xff);
        n.c1 = static_cast<int32_t>((cell.work >> 8) & 0xff);
        n.c2 = static_cast<int32_t>((cell.work >> 16) & 0xff);
        n.dx = o.x;
        n.dy = o.y;
        n.source = cell.source;
        minDx = std::min(minDx, o.x);
        maxDx = std::max(maxDx, o.x);
        minDy = std::min(minDy, o.y);
        maxDy = std::max(maxDy, o.y);
        if (++count == 16)
            break;
    }
    m_count = count;
    m_minDx = minDx;
    m_maxDx = maxDx;
    m_minDy = minDy;
    m_maxDy = maxDy;
    m_bestCost = kStartCost;
    m_bestIndex = -1;

    const uint32_t* const source = m_source.data();
    int32_t* const tried = m_tried.data();
    auto score = [&](int32_t x, int32_t y, int32_t index) {
        // Candidates whose whole neighbourhood lies in the work area skip the
        // per-neighbour bounds test.
        if (x + minDx >= 0 && x + maxDx < width && y + minDy >= 0 && y + maxDy < height)
            scoreCandidate<false>(x, y, index);
        else
            scoreCandidate<true>(x, y, index);
    };

    // Candidates implied by the sources of filled neighbours. One outside the
    // work area is outside the image or not allowed, and is skipped either way.
    for (int32_t k = 0; k < count && m_bestCost != 0; ++k) {
        const Neighbour& n = m_set[k];
        if (n.source < 0)
            continue;
        const int32_t cx = n.source % width - n.dx;
        const int32_t cy = n.source / width - n.dy;
        if (static_cast<uint32_t>(cx) >= static_cast<uint32_t>(width)
            || static_cast<uint32_t>(cy) >= static_cast<uint32_t>(height))
            continue;
        const int32_t c = cy * width + cx;
        if (source[c] != 0 && tried[c] != visit) {
            score(cx, cy, c);
            tried[c] = visit;
        }
    }

    // Random allowed positions.
    const GridPoint* const sources = m_sources.data();
    const uint32_t sourceCount = static_cast<uint32_t>(m_sources.size());
    for (int r = 0; r < 500 && m_bestCost != 0; ++r) {
        const GridPoint c = sources[m_random.Below(sourceCount)];
        score(c.x, c.y, c.y * width + c.x);
    }

    // Transfer from SourceImage and record the source.
    Cell& t = cells[targetIndex];
    t.work = (source[m_bestIndex] & kColour) | kKnown;
    t.source = m_bestIndex;

    if (m_trace != nullptr) {
        m_trace->push_back(FillVisitRecord{
            GridPoint{target.x + m_area.x, target.y + m_area.y},
            GridPoint{m_bestIndex % width + m_area.x, m_bestIndex / width + m_area.y},
            m_bestCost, count});
    }
    return true;
}

template <bool Bounded>
void CFillEngine::scoreCandidate(int32_t x, int32_t y, int32_t index)
{
    const int32_t* const cost = CDiffCost::Centre();
    const uint32_t* const source = m_source.data();
    const int32_t width = m_area.width;
    const int32_t height = m_area.height;
    const int32_t best = m_bestCost;
    int32_t total = 0;
    // Entry 0 is the candidate itself, always an allowed pixel: it adds nothing.
    for (int32_t k = 1; k < m_count; ++k) {
        const Neighbour& n = m_set[k];
        uint32_t word;
        if (Bounded) {
            const int32_t qx = x + n.dx;
            const int32_t qy = y + n.dy;
            // Outside the work area is outside the image or not allowed.
            word = (static_cast<uint32_t>(qx) < static_cast<uint32_t>(width)
                    && static_cast<uint32_t>(qy) < static_cast<uint32_t>(height))
                ? source[index + n.delta]
                : 0u;
        } else {
            word = source[index + n.delta];
        }
        if (word == 0) {
            total += kNotComparable;
        } else {
            total += cost[n.c0 - static_cast<int32_t>(word & 0xff)]
                + cost[n.c1 - static_cast<int32_t>((word >> 8) & 0xff)]
                + cost[n.c2 - static_cast<int32_t>((word >> 16) & 0xff)];
        }
        if (total >= best)
            return;
    }
    m_bestCost = total;
    m_bestIndex = index;
}

bool CFillEngine::writeBack(IFillSurface& surface)
{
    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(m_area, true, image))
        return false;
    imageLock.Hold();
    if (!usableRows(image, m_area.width, m_area.height, 3)) {
        imageLock.Release();
        return false;
    }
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
