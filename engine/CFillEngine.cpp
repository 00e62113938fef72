// CFillEngine: the fill job's frame: the grids made from the surface, the
// visits one after the other, and the result written back. The visit itself
// is CFillEngineVisit.cpp; running visits on many threads with the same
// result is CFillEngineScheduler.cpp.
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

CFillEngine::CFillEngine() : m_pool(std::make_unique<CFillThreadPool>()) {}

CFillEngine::~CFillEngine() = default;

CFillEngine& CFillEngine::Instance()
{
    static CFillEngine engine;
    return engine;
}

int32_t CFillEngine::ThreadCount() const
{
    if (m_threadCount > 0)
        return m_threadCount;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

int32_t CFillEngine::ThreadsFor(int64_t visits) const
{
    if (visits <= 1)
        return 1;
    if (m_threadCount > 0)
        return m_threadCount;
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(ThreadCount(), visits / kVisitsPerThread)));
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
            // Out of memory, in this thread or a worker, or a surface or
            // progress adapter that throws: the locks are already released
            // by their guards, the workers are back waiting and the image was
            // not touched. Give the memory back; the completion must still be
            // called, the caller waits for it.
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
        // A stop asked for while the lists were built ends the job before
        // the ordering, as one during the visits does.
        if (progress != nullptr && progress->IsCancelled())
            return -1;

        // Every attempt starts from the same seed, so a rerun replays the
        // draws of the abandoned one exactly.
        CFillRandom order(m_figures.seed);
        OrderTargets(m_targets, order);
        if (progress != nullptr && progress->IsCancelled())
            return -1;
        const int64_t visits = static_cast<int64_t>(m_targets.size());
        m_figures.visits = visits;

        // One visit's working state per thread, nothing more.
        const int32_t threads = ThreadsFor(visits);
        std::vector<VisitScratch>().swap(m_scratch);
        reserveBudget(bufferBytes() + static_cast<std::size_t>(threads) * sizeof(VisitScratch));
        m_scratch.resize(static_cast<std::size_t>(threads));

        m_offsets.Reset(m_imageWidth, m_imageHeight);
        if (m_budget != 0) {
            const std::size_t used = bufferBytes() - m_offsets.Bytes();
            m_offsets.SetByteLimit(m_budget > used ? m_budget - used : 1);
        } else {
            m_offsets.SetByteLimit(0);
        }
        // What every gathering reads before it may go by tiles.
        m_offsets.EnsureProduced(kScanLimit);

        if (progress != nullptr) {
            progress->SetLabel(kLabelFilling);
            progress->SetRange(0, static_cast<int32_t>(visits));
            progress->SetStep(1);
        }

        const Outcome outcome = runVisits(progress, threads);
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
        if (outcome == Outcome::Abandoned) {
            // A neighbour lay outside the work area: the whole image it is.
            margin = std::numeric_limits<int32_t>::max();
            continue;
        }
        if (outcome != Outcome::Finished)
            return -1;
        break;
    }

    return writeBack(surface) ? 0 : -1;
}

std::size_t CFillEngine::bufferBytes() const
{
    return m_source.capacity() * sizeof(uint32_t) + m_cells.capacity() * sizeof(Cell)
        + m_targets.capacity() * sizeof(GridPoint) + m_sources.capacity() * sizeof(int32_t)
        + m_tileKnown.capacity() * sizeof(uint64_t) + m_scratch.capacity() * sizeof(VisitScratch)
        + m_offsets.Bytes();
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
    std::vector<GridPoint>().swap(m_targets);
    std::vector<int32_t>().swap(m_sources);
    std::vector<uint64_t>().swap(m_tileKnown);
    std::vector<VisitScratch>().swap(m_scratch);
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
    std::vector<uint64_t>().swap(m_tileKnown);
    m_targets.clear();
    m_sources.clear();
    const int32_t tilesX = (area.width + kTile - 1) >> kTileBits;
    const int32_t tilesY = (area.height + kTile - 1) >> kTileBits;
    const std::size_t tiles = static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY);
    const std::size_t need = static_cast<std::size_t>(padded) * sizeof(uint32_t) + static_cast<std::size_t>(cells) * sizeof(Cell)
        + tiles * sizeof(uint64_t)
        + static_cast<std::size_t>(std::max<int64_t>(visits, static_cast<int64_t>(m_targets.capacity()))) * sizeof(GridPoint)
        + static_cast<std::size_t>(std::max<int64_t>(sourceCount, static_cast<int64_t>(m_sources.capacity()))) * sizeof(int32_t);
    reserveBudget(need);
    m_source.assign(static_cast<std::size_t>(padded), kBlocked);
    m_cells.assign(static_cast<std::size_t>(cells), Cell{0, -1});
    m_tileKnown.assign(tiles, 0);
    m_tilesX = tilesX;
    m_tilesY = tilesY;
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
            if (sel[x] == 0) {
                cell[x].work = kKnown;
                m_tileKnown[tileOf(x, y)] |= tileBit(x, y);
            } else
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

// Position p of the run is visit number visits - 1 - p: the sequence is
// visited from its last entry to its first.
GridPoint CFillEngine::targetAt(int64_t position) const
{
    return m_targets[m_targets.size() - 1 - static_cast<std::size_t>(position)];
}

CFillEngine::Outcome CFillEngine::runVisits(IFillProgress* progress, int threads)
{
    const int64_t visits = static_cast<int64_t>(m_targets.size());
    if (m_trace != nullptr)
        m_trace->assign(static_cast<std::size_t>(visits), FillVisitRecord{});
    Outcome outcome = threads > 1 ? runSpeculative(progress, threads) : runSequential(progress);
    if (outcome == Outcome::Finished && progress != nullptr && progress->IsCancelled())
        outcome = Outcome::Cancelled;
    return outcome;
}

CFillEngine::Outcome CFillEngine::runSequential(IFillProgress* progress)
{
    m_figures.threads = 1;
    m_figures.widest = 1;
    VisitScratch& scratch = m_scratch[0];
    const int64_t visits = static_cast<int64_t>(m_targets.size());
    for (int64_t p = 0; p < visits; ++p) {
        // A cancelled job writes nothing, so reading the flag changes no
        // result. It is read before every visit: the first visits of a large
        // selection gather their neighbours from far away and can each take
        // milliseconds, and closing the application waits for this.
        if (progress != nullptr) {
            if (progress->IsCancelled())
                return Outcome::Cancelled;
            progress->StepIt();
        }
        const VisitOutcome outcome = computeVisit(scratch, p, true);
        if (outcome.status == VisitStatus::Abandoned)
            return Outcome::Abandoned;
        applyVisit(p, outcome);
    }
    return Outcome::Finished;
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
