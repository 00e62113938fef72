// CStructureFill: the job's frame: the pyramid made from the surface, the
// stages run level by level on the task pool with their progress, timing and
// stop, and the finest level written back. The stages themselves: the
// exemplar fill and the patch matches (CStructureFillSearch.cpp), the votes
// (CStructureFillVotes.cpp), the seams and the composition
// (CStructureFillCompose.cpp).
#include "CStructureFill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <thread>

#include "CFillRandom.h"
#include "StructureFillParts.h"
#include "CTaskPool.h"
#include "SurfaceAccess.h"

std::size_t CStructureFill::Level::Bytes() const
{
    return bytesOf(colour) + bytesOf(flags) + bytesOf(sources) + bytesOf(centres) + bytesOf(centreOf)
        + bytesOf(bands) + bytesOf(targetRows) + bytesOf(targets) + bytesOf(match) + bytesOf(cost)
        + bytesOf(weight) + bytesOf(trust);
}

int32_t CStructureFill::RadiusFor(int32_t holeExtent)
{
    return holeExtent > kLargeHole ? 6 : 5;
}

CStructureFill& CStructureFill::Instance()
{
    static CStructureFill fill;
    return fill;
}

int CStructureFill::FillJobProc(IFillSurface* surface, IFillProgress* progress,
                                const FillCompletion& done, const FillJobOptions& options)
{
    m_figures = StructureJobFigures{};
    m_stageStart = 0;
    std::fill(std::begin(m_workPlan), std::end(m_workPlan), 0);
    m_workTotal = 0;
    int result = -1;
    if (surface != nullptr) {
        try {
            result = runJob(*surface, progress, options);
        } catch (...) {
            // Out of memory, or an adapter that throws: the guards have
            // released the locks and the image is untouched.
            result = -1;
        }
    }
    m_levels.clear();
    m_levels.shrink_to_fit();
    m_from.clear();
    m_from.shrink_to_fit();
    m_pool = nullptr;
    m_progress = nullptr;
    endStages();
    m_figures.result = result;
    if (done)
        done(result);
    return result;
}

int CStructureFill::runJob(IFillSurface& surface, IFillProgress* progress, const FillJobOptions& options)
{
    beginStage(StructureStage::Preparing);
    if (progress != nullptr)
        progress->SetLabel(kLabelPreparing);
    m_figures.seed = options.seed ? *options.seed : static_cast<uint32_t>(std::time(nullptr));
    m_progress = progress;
    m_stopped = false;
    int threads = m_threads;
    if (threads == 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    CTaskPool pool(threads);
    m_pool = &pool;
    m_figures.threads = pool.Threads();

    const Outcome prepared = prepare(surface);
    if (prepared == Outcome::NoPatches) {
        // No whole patch of sources: the pixel-by-pixel job needs only pixels.
        m_levels.clear();
        m_pool = nullptr;
        m_figures.threads = 0;
        m_figures.exact = true;
        FillJobOptions exact = options;
        exact.seed = m_figures.seed;
        return m_exact.FillJobProc(&surface, progress, {}, exact);
    }
    if (prepared != Outcome::Finished || cancelled())
        return -1;

    const Outcome filled = fillLevels(progress);
    m_progress = nullptr;
    m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
    m_pool = nullptr;
    if (filled != Outcome::Finished)
        return -1;
    beginStage(StructureStage::Writing);
    return writeBack(surface) ? 0 : -1;
}

std::size_t CStructureFill::bufferBytes() const
{
    std::size_t total = 0;
    for (const Level& level : m_levels)
        total += level.Bytes();
    return total;
}

CStructureFill::Outcome CStructureFill::prepare(IFillSurface& surface)
{
    m_levels.clear();
    MaskLock maskLock(surface);
    PixelRows selection, sourceMask;
    if (!surface.LockMasks(selection, sourceMask))
        return Outcome::Failed;
    maskLock.Hold();
    const int32_t width = selection.width;
    const int32_t height = selection.height;
    if (width <= 0 || height <= 0 || !UsableRows(selection, width, height, 1)
        || !UsableRows(sourceMask, width, height, 1))
        return Outcome::Failed;

    // The masks in bands of rows, each scanned on its own, and the bands'
    // boxes joined; each band also finds the box of the hole alone (the
    // patches' size follows the hole's).
    const int32_t scanRows = std::max<int32_t>(kBandRows, kScanPixels / width);
    const int32_t scanBands = (height + scanRows - 1) / scanRows;
    std::vector<MaskBox> boxes(static_cast<std::size_t>(scanBands)), holes(static_cast<std::size_t>(scanBands));
    runTasks(scanBands, [&](int32_t b) {
        const int32_t top = b * scanRows, rows = std::min(scanRows, height - top);
        PixelRows sel = selection, src = sourceMask;
        sel.scan0 = const_cast<uint8_t*>(RowAt(selection, top));
        src.scan0 = const_cast<uint8_t*>(RowAt(sourceMask, top));
        sel.height = src.height = rows;
        MaskBox& part = boxes[static_cast<std::size_t>(b)];
        part = ScanMasks(sel, src, width, rows);
        MaskBox& hole = holes[static_cast<std::size_t>(b)];
        hole.left = width;
        hole.top = height;
        for (int32_t y = 0; y < rows && part.targets > 0; ++y) {
            const uint8_t* row = RowAt(sel, y);
            for (int32_t x = 0; x < width; ++x)
                if (row[x] != 0) {
                    hole.left = std::min(hole.left, x);
                    hole.right = std::max(hole.right, x);
                    hole.top = std::min(hole.top, top + y);
                    hole.bottom = top + y;
                }
        }
        if (part.right >= 0) {
            part.top += top;
            part.bottom += top;
        }
    });
    if (cancelled())
        return Outcome::Cancelled;
    MaskBox box;
    box.left = width;
    box.top = height;
    int32_t holeLeft = width, holeRight = -1, holeTop = height, holeBottom = -1;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const MaskBox& part = boxes[b];
        box.targets += part.targets;
        box.sources += part.sources;
        if (part.right >= 0) {
            box.left = std::min(box.left, part.left);
            box.right = std::max(box.right, part.right);
            box.top = std::min(box.top, part.top);
            box.bottom = std::max(box.bottom, part.bottom);
        }
        if (holes[b].right >= 0) {
            holeLeft = std::min(holeLeft, holes[b].left);
            holeRight = std::max(holeRight, holes[b].right);
            holeTop = std::min(holeTop, holes[b].top);
            holeBottom = std::max(holeBottom, holes[b].bottom);
        }
    }
    if (box.targets == 0 || box.sources == 0)
        return Outcome::Failed;
    const int32_t radius = RadiusFor(std::max(holeRight - holeLeft + 1, holeBottom - holeTop + 1));
    const int32_t side = 2 * radius + 1;
    m_figures.radius = radius;
    // A patch over the hole reaches one radius beyond its centre, and its
    // centre lies up to one radius beyond the hole.
    const FillRect area = box.Grown(2 * radius, width, height);
    if (static_cast<int64_t>(area.width) * area.height > std::numeric_limits<int32_t>::max() / 4)
        throw std::bad_alloc();
    m_area = area;
    m_figures.workArea = area;

    m_levels.reserve(kMaxLevels);
    m_levels.emplace_back();
    Level& base = m_levels.back();
    base.radius = radius;
    base.width = area.width;
    base.height = area.height;
    const std::size_t cells = static_cast<std::size_t>(area.width) * area.height;
    base.flags.assign(cells, 0);
    base.colour.assign(3 * cells, 0);
    runTasks(area.height, [&](int32_t y) {
        const uint8_t* sel = RowAt(selection, area.y + y) + area.x;
        const uint8_t* src = RowAt(sourceMask, area.y + y) + area.x;
        uint8_t* flags = &base.flags[static_cast<std::size_t>(y) * area.width];
        for (int32_t x = 0; x < area.width; ++x)
            flags[x] = sel[x] != 0 ? kTarget : (src[x] != 255 ? kAllowed : 0);
    });
    maskLock.Release();

    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(area, false, image))
        return Outcome::Failed;
    imageLock.Hold();
    if (!UsableRows(image, area.width, area.height, 3))
        return Outcome::Failed;
    runTasks(area.height, [&](int32_t y) {
        const uint8_t* px = RowAt(image, y);
        uint8_t* out = &base.colour[3 * static_cast<std::size_t>(y) * area.width];
        const uint8_t* flags = &base.flags[static_cast<std::size_t>(y) * area.width];
        // The hole's own pixels are what is to be removed: never read them.
        for (int32_t x = 0; x < area.width; ++x)
            if ((flags[x] & kTarget) == 0)
                for (int c = 0; c < 3; ++c)
                    out[3 * x + c] = px[3 * x + c];
    });
    if (cancelled())
        return Outcome::Cancelled;
    imageLock.Release();

    findCentres(base);
    if (cancelled())
        return Outcome::Cancelled;
    if (base.sources.empty() || base.centres.empty())
        return Outcome::NoPatches;

    // Coarser levels while the hole stays wider than a few patches and
    // enough whole source patches remain.
    int32_t holeExtent = std::max(box.right - box.left + 1, box.bottom - box.top + 1);
    while (static_cast<int32_t>(m_levels.size()) < kMaxLevels) {
        holeExtent = (holeExtent + 1) / 2;
        const Level& fine = m_levels.back();
        if (holeExtent < kCoarsestHole || (fine.width + 1) / 2 < 3 * side || (fine.height + 1) / 2 < 3 * side)
            break;
        Level coarse;
        coarse.radius = radius;
        buildCoarser(fine, coarse);
        findCentres(coarse);
        if (cancelled())
            return Outcome::Cancelled;
        if (coarse.centres.empty() || wideSources(coarse) < kMinSources)
            break;
        m_levels.push_back(std::move(coarse));
    }
    m_figures.levels = static_cast<int32_t>(m_levels.size());
    return Outcome::Finished;
}

// Pixels whose square of 4 radii + 1 (twice a patch, less one) is all allowed.
int32_t CStructureFill::wideSources(const Level& level)
{
    const int32_t radius = level.radius;
    const int32_t w = level.width, h = level.height;
    const int32_t reach = 2 * radius;
    std::vector<int32_t> sums(static_cast<std::size_t>(w + 1) * (h + 1), 0);
    auto sumAt = [&](int32_t x, int32_t y) -> int32_t& { return sums[static_cast<std::size_t>(y) * (w + 1) + x]; };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            sumAt(x + 1, y + 1) = ((level.flags[static_cast<std::size_t>(y) * w + x] & kAllowed) ? 1 : 0)
                + sumAt(x + 1, y) + sumAt(x, y + 1) - sumAt(x, y);
    const int32_t side = 2 * reach + 1;
    int32_t count = 0;
    for (int32_t y = 0; y + side <= h; ++y)
        for (int32_t x = 0; x + side <= w; ++x)
            count += sumAt(x + side, y + side) - sumAt(x + side, y) - sumAt(x, y + side) + sumAt(x, y) == side * side;
    return count;
}

// A coarse pixel is in the hole when any of its pixels is, allowed when all
// are, and has the mean colour of its pixels outside the hole.
void CStructureFill::buildCoarser(const Level& fine, Level& coarse)
{
    coarse.width = (fine.width + 1) / 2;
    coarse.height = (fine.height + 1) / 2;
    const std::size_t cells = static_cast<std::size_t>(coarse.width) * coarse.height;
    coarse.flags.assign(cells, 0);
    coarse.colour.assign(3 * cells, 0);
    runTasks(coarse.height, [&](int32_t y) {
        for (int32_t x = 0; x < coarse.width; ++x) {
            int32_t sum[3] = {0, 0, 0};
            int32_t known = 0;
            bool target = false, allowed = true;
            for (int32_t j = 0; j < 2; ++j) {
                for (int32_t i = 0; i < 2; ++i) {
                    const int32_t fx = std::min(2 * x + i, fine.width - 1);
                    const int32_t fy = std::min(2 * y + j, fine.height - 1);
                    const int32_t p = fy * fine.width + fx;
                    const uint8_t f = fine.flags[static_cast<std::size_t>(p)];
                    target |= (f & kTarget) != 0;
                    allowed &= (f & kAllowed) != 0;
                    if ((f & kTarget) == 0) {
                        for (int c = 0; c < 3; ++c)
                            sum[c] += fine.colour[3 * static_cast<std::size_t>(p) + c];
                        ++known;
                    }
                }
            }
            const std::size_t q = static_cast<std::size_t>(y) * coarse.width + x;
            coarse.flags[q] = target ? kTarget : (allowed ? kAllowed : 0);
            if (known > 0)
                for (int c = 0; c < 3; ++c)
                    coarse.colour[3 * q + c] = static_cast<uint8_t>((sum[c] + known / 2) / known);
        }
    });
}

// Source centres (whole patch allowed), target centres (patch inside the
// level and overlapping the hole), the hole's pixels, and the bands.
void CStructureFill::findCentres(Level& level)
{
    const int32_t radius = level.radius, side = 2 * radius + 1;
    const int32_t w = level.width;
    const int32_t h = level.height;
    level.centreOf.assign(static_cast<std::size_t>(w) * h, -1);
    auto flagAt = [&](int32_t x, int32_t y) { return level.flags[static_cast<std::size_t>(y) * w + x]; };
    // Each band of rows finds its own pixels twice: first to count them,
    // then to write them where the counts of the bands before it end, so
    // the lists are in row order as one pass would make them (and no
    // thread but the job's allocates).
    const int32_t bandCount = (h + kBandRows - 1) / kBandRows;
    struct Counts
    {
        int32_t sources = 0, centres = 0, targets = 0;
    };
    std::vector<Counts> first(static_cast<std::size_t>(bandCount) + 1);
    std::vector<int32_t> runs(2 * static_cast<std::size_t>(w) * bandCount, 0);
    auto findBand = [&](int32_t band, bool write) {
        Counts at = write ? first[static_cast<std::size_t>(band)] : Counts{};
        const int32_t top = band * kBandRows, bottom = std::min(h, top + kBandRows);
        for (int32_t y = top; y < bottom; ++y)
            for (int32_t x = 0; x < w; ++x)
                if (flagAt(x, y) & kTarget) {
                    if (write)
                        level.targets[static_cast<std::size_t>(at.targets)] = y * w + x;
                    ++at.targets;
                }
        // Per column, counts over the window of rows around the current row:
        // summed in full for the band's first row, then slid down a row.
        int32_t* allowedRun = &runs[2 * static_cast<std::size_t>(w) * band];
        int32_t* targetRun = allowedRun + w;
        const int32_t firstRow = std::max(top, radius);
        for (int32_t y = firstRow; y < std::min(bottom, h - radius); ++y) {
            if (y == firstRow) {
                std::fill(allowedRun, allowedRun + w, 0);
                std::fill(targetRun, targetRun + w, 0);
                for (int32_t j = -radius; j <= radius; ++j) {
                    const uint8_t* row = &level.flags[static_cast<std::size_t>(y + j) * w];
                    for (int32_t x = 0; x < w; ++x) {
                        allowedRun[x] += (row[x] & kAllowed) != 0;
                        targetRun[x] += (row[x] & kTarget) != 0;
                    }
                }
            } else {
                const uint8_t* gone = &level.flags[static_cast<std::size_t>(y - radius - 1) * w];
                const uint8_t* come = &level.flags[static_cast<std::size_t>(y + radius) * w];
                for (int32_t x = 0; x < w; ++x) {
                    allowedRun[x] += ((come[x] & kAllowed) != 0) - ((gone[x] & kAllowed) != 0);
                    targetRun[x] += ((come[x] & kTarget) != 0) - ((gone[x] & kTarget) != 0);
                }
            }
            int32_t allowed = 0, target = 0;
            for (int32_t x = 0; x < w; ++x) {
                allowed += allowedRun[x];
                target += targetRun[x];
                if (x >= side) {
                    allowed -= allowedRun[x - side];
                    target -= targetRun[x - side];
                }
                if (x < side - 1)
                    continue;
                const int32_t centre = y * w + (x - radius);
                if (allowed == side * side) {
                    if (write) {
                        level.flags[static_cast<std::size_t>(centre)] |= kSourceCentre;
                        level.sources[static_cast<std::size_t>(at.sources)] = centre;
                    }
                    ++at.sources;
                }
                if (target > 0) {
                    if (write) {
                        const std::size_t k = static_cast<std::size_t>(at.centres);
                        level.centres[k] = centre;
                        level.centreOf[static_cast<std::size_t>(centre)] = at.centres;
                        level.trust[k] = static_cast<float>(std::pow(kTrustBase, static_cast<double>(target) / side));
                    }
                    ++at.centres;
                }
            }
        }
        if (!write)
            first[static_cast<std::size_t>(band) + 1] = at;
    };
    runTasks(bandCount, [&](int32_t band) { findBand(band, false); });
    for (std::size_t band = 1; band < first.size(); ++band) {
        first[band].sources += first[band - 1].sources;
        first[band].centres += first[band - 1].centres;
        first[band].targets += first[band - 1].targets;
    }
    const Counts& all = first.back();
    level.sources.assign(static_cast<std::size_t>(all.sources), 0);
    level.centres.assign(static_cast<std::size_t>(all.centres), 0);
    level.targets.assign(static_cast<std::size_t>(all.targets), 0);
    level.trust.assign(static_cast<std::size_t>(all.centres), 0.0f);
    runTasks(bandCount, [&](int32_t band) { findBand(band, true); });
    runs.clear();
    runs.shrink_to_fit();

    // The bands of kBandRows rows, for the centres and for the hole's pixels.
    auto bandsOf = [&](const std::vector<int32_t>& pixels, std::vector<int32_t>& bands) {
        bands.assign(static_cast<std::size_t>(bandCount) + 1, 0);
        std::size_t k = 0;
        for (int32_t b = 0; b <= bandCount; ++b) {
            while (k < pixels.size() && pixels[k] / w < b * kBandRows)
                ++k;
            bands[static_cast<std::size_t>(b)] = static_cast<int32_t>(k);
        }
        bands[static_cast<std::size_t>(bandCount)] = static_cast<int32_t>(pixels.size());
    };
    bandsOf(level.centres, level.bands);
    bandsOf(level.targets, level.targetRows);
    level.match.assign(level.centres.size(), -1);
    level.cost.assign(level.centres.size(), std::numeric_limits<int32_t>::max());
    level.weight.assign(level.centres.size(), 1.0f);
}

// Asked by the job's own thread only: between stages, and between the
// tasks it runs itself inside a stage, so that a cancel ends the job within
// one band's work.
bool CStructureFill::cancelled()
{
    if (!m_stopped && m_progress != nullptr && m_progress->IsCancelled())
        m_stopped = true;
    return m_stopped;
}

void CStructureFill::beginStage(StructureStage stage)
{
    endStages();
    if (m_figures.lastStage >= 0) {
        m_workBefore += m_workStage;
        m_workStage = 0;
    }
    m_workDone.store(0);
    m_workStage = m_workPlan[static_cast<std::size_t>(stage)];
    m_figures.lastStage = static_cast<int32_t>(stage);
    m_stageStart = wallSeconds();
    m_stageCpuStart = processCpuSeconds();
    if (m_observer)
        m_observer(stage);
}

// Closes the stage begun last, if one is open.
void CStructureFill::endStages()
{
    if (m_stageStart <= 0 || m_figures.lastStage < 0)
        return;
    const std::size_t at = static_cast<std::size_t>(m_figures.lastStage);
    m_figures.stageSeconds[at] += wallSeconds() - m_stageStart;
    m_figures.stageCpuSeconds[at] += processCpuSeconds() - m_stageCpuStart;
    m_stageStart = 0;
}

void CStructureFill::runTasks(int32_t count, const std::function<void(int32_t)>& task)
{
    if (m_stopped)
        return;
    m_pool->Run(count, task, [this] {
        reportProgress();
        return cancelled();
    });
    reportProgress();
}

// Called by any thread, for work it has done in the current stage.
void CStructureFill::addWork(int64_t units)
{
    m_workDone.fetch_add(units, std::memory_order_relaxed);
}

// On the job's thread: the steps due for the work of the stages before the
// current one and what was done of the current one, within its plan, so a
// stage whose estimate was short never runs ahead into the next one's.
void CStructureFill::reportProgress()
{
    if (m_progress == nullptr || m_workTotal <= 0)
        return;
    const int64_t done = m_workBefore + std::min(m_workDone.load(std::memory_order_relaxed), m_workStage);
    const int32_t due = static_cast<int32_t>(std::min<int64_t>(kProgressSteps, done * kProgressSteps / m_workTotal));
    while (m_reported < due) {
        m_progress->StepIt();
        ++m_reported;
    }
}

// Work planned for each stage from the levels' sizes.
void CStructureFill::planWork()
{
    std::fill(std::begin(m_workPlan), std::end(m_workPlan), 0);
    const int32_t coarsest = static_cast<int32_t>(m_levels.size()) - 1;
    for (int32_t l = coarsest; l >= 0; --l) {
        const Level& level = m_levels[static_cast<std::size_t>(l)];
        const int64_t area = int64_t(2 * level.radius + 1) * (2 * level.radius + 1);
        const int64_t centres = static_cast<int64_t>(level.centres.size());
        const int64_t targets = static_cast<int64_t>(level.targets.size());
        const int32_t rounds = l == coarsest ? kCoarseRounds : (l == 0 ? kFinestRounds : kFineRounds);
        const int32_t searches = l == 0 ? kFineSearches : kCoarseSearches;
        // Pricing before the rounds and after each, the searches, the votes
        // (the final one at the image's own scale weighs kModeWork).
        const int64_t search = l == 0 ? kSearchWork : kCoarseSearchWork;
        int64_t work = (rounds + 1) * centres * area + rounds * searches * centres * area * search
            + rounds * targets * area + (l < coarsest ? targets * area : 0);
        if (l == 0)
            work += (kModeWork - 1) * targets * area;
        if (l == coarsest) {
            m_workPlan[static_cast<std::size_t>(StructureStage::Exemplar)] = exemplarWork(level);
        }
        const StructureStage stage = l == 0 ? StructureStage::Finest : StructureStage::Coarse;
        m_workPlan[static_cast<std::size_t>(stage)] += work;
    }
    const int64_t holePixels = static_cast<int64_t>(m_levels.front().targets.size());
    const int64_t membrane = kMembraneSweeps * kMembraneWork * holePixels;
    m_workPlan[static_cast<std::size_t>(StructureStage::Seams)] = membrane + holePixels;
    const int64_t area = int64_t(2 * m_levels.front().radius + 1) * (2 * m_levels.front().radius + 1);
    m_workPlan[static_cast<std::size_t>(StructureStage::Composing)] = membrane + holePixels * (area + kComposeWork);
    m_workTotal = 0;
    for (int64_t w : m_workPlan)
        m_workTotal += w;
}

int32_t CStructureFill::searchStride(const Level& level)
{
    int32_t stride = 1;
    while (level.sources.size() > kFullSearch * static_cast<std::size_t>(stride * stride))
        ++stride;
    return stride;
}

std::size_t CStructureFill::searchedSources(const Level& level)
{
    const int32_t stride = searchStride(level);
    if (stride == 1)
        return level.sources.size();
    std::size_t count = 0;
    for (int32_t src : level.sources)
        count += (src % level.width) % stride == 0 && (src / level.width) % stride == 0;
    return count;
}

// The exemplar fill compares each hole pixel's patch, about, with every
// searched source patch (see exemplarFill).
int64_t CStructureFill::exemplarWork(const Level& level)
{
    return static_cast<int64_t>(kExemplarWork * static_cast<double>(level.targets.size())
                                * static_cast<double>(searchedSources(level)));
}

CStructureFill::Outcome CStructureFill::fillLevels(IFillProgress* progress)
{
    const int32_t coarsest = static_cast<int32_t>(m_levels.size()) - 1;
    auto roundsAt = [coarsest](int32_t l) {
        return l == coarsest ? kCoarseRounds : (l == 0 ? kFinestRounds : kFineRounds);
    };
    planWork();
    m_workBefore = 0;
    m_workStage = 0;
    m_reported = 0;
    if (progress != nullptr) {
        progress->SetLabel(kLabelFilling);
        progress->SetRange(0, kProgressSteps);
        progress->SetStep(1);
    }

    for (int32_t l = coarsest; l >= 0; --l) {
        if (cancelled())
            return Outcome::Cancelled;
        m_current = l;
        Level& level = m_levels[static_cast<std::size_t>(l)];
        int32_t stream = 0;
        if (l == coarsest) {
            beginStage(StructureStage::Exemplar);
            exemplarFill(level);
            seedMatches(level, stream++);
            if (cancelled())
                return Outcome::Cancelled;
            beginStage(l > 0 ? StructureStage::Coarse : StructureStage::Finest);
        } else {
            if (l == 0)
                beginStage(StructureStage::Finest);
            inheritMatches(m_levels[static_cast<std::size_t>(l + 1)], level, stream++);
            m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
            // The coarser level has passed its field on; its memory can go.
            m_levels[static_cast<std::size_t>(l + 1)] = Level{};
            std::fill(level.weight.begin(), level.weight.end(), 1.0f);
            vote(level);
        }
        priceMatches(level);
        const int32_t searches = l == 0 ? kFineSearches : kCoarseSearches;
        for (int32_t round = 0, rounds = roundsAt(l); round < rounds; ++round) {
            for (int32_t s = 0; s < searches; ++s) {
                if (cancelled())
                    return Outcome::Cancelled;
                searchMatches(level, stream, (stream & 1) == 0);
                ++stream;
            }
            // At the image's own scale each round but the last takes the
            // best patch's pixels, unblended: the next search then matches
            // against sharp texture, not against a blur that smooth sources
            // fit best. The last takes the votes' mode.
            if (l == 0 && round + 1 == rounds) {
                weighMatches(level);
                voteMode(level);
            } else if (l == 0) {
                voteBest(level);
            } else {
                weighMatches(level);
                vote(level);
            }
            priceMatches(level);
            if (cancelled())
                return Outcome::Cancelled;
        }
        if (l == 0 && !cancelled()) {
            beginStage(StructureStage::Seams);
            const std::vector<float> offsets = seamOffsets(level);
            if (cancelled())
                return Outcome::Cancelled;
            beginStage(StructureStage::Composing);
            composeFill(level, offsets);
        }
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes());
    }
    if (cancelled())
        return Outcome::Cancelled;
    // The rest of the bar: what the plans overestimated.
    m_workBefore = m_workTotal;
    reportProgress();
    return Outcome::Finished;
}

bool CStructureFill::writeBack(IFillSurface& surface)
{
    const Level& base = m_levels.front();
    ImageLock imageLock(surface);
    PixelRows image;
    if (!surface.LockImage(m_area, true, image))
        return false;
    imageLock.Hold();
    if (!UsableRows(image, m_area.width, m_area.height, 3))
        return false;
    for (int32_t y = 0; y < m_area.height; ++y) {
        uint8_t* px = image.scan0 + y * image.stride;
        const uint8_t* from = &base.colour[3 * static_cast<std::size_t>(y) * m_area.width];
        const uint8_t* flags = &base.flags[static_cast<std::size_t>(y) * m_area.width];
        // Only the hole is written: the lock may hand out rows whose other
        // pixels already hold the image.
        for (int32_t x = 0; x < m_area.width; ++x)
            if (flags[x] & kTarget)
                for (int c = 0; c < 3; ++c)
                    px[3 * x + c] = from[3 * x + c];
    }
    return imageLock.Release();
}
