// CStructureFill: pyramid, nearest-neighbour field search and voting.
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
#include "CTaskPool.h"
#include "SurfaceAccess.h"

namespace {

constexpr uint8_t kTarget = 1;        // a hole pixel at this level
constexpr uint8_t kAllowed = 2;       // may serve as a source
constexpr uint8_t kSourceCentre = 4;  // its whole patch is allowed

// Hole pixels this near a known pixel take their copy from the patch whose
// source continues the known pixels around them best (edgeSource).
constexpr int32_t kEdgeReach = 3;
// Where two neighbours in the hole come from different sources and differ
// by at most this much (RGB levels, in any channel), the seam correction
// replaces the step between them by the difference their sources have
// there; a larger step may be an edge of the picture that runs along the
// seam, and stays.
constexpr float kSeamStep = 28.0f;
// The fill's composition (composeFill): the smooth guess takes over from
// the mean vote from kSmoothStart pixels inside the outline on, fully
// kSmoothRamp pixels farther, in holes with 11 x 11 patches; in larger
// holes it does not. The detail layer (what a Gaussian of kDetailSigma
// takes out of each best copy's source, around the source) is added
// kDetailNear strong at the outline, kDetailFar (kDetailFarLarge in holes
// with 13 x 13 patches) kDetailRamp pixels farther in, scaled down where
// the votes agree to within kVoteAgreement levels, and by kDetailLarge in
// the larger holes.
constexpr float kSmoothStart = 2.0f;
constexpr float kSmoothRamp = 40.0f;
constexpr float kDetailSigma = 2.0f;
constexpr float kDetailNear = 0.45f;
constexpr float kDetailFar = 1.3f;
constexpr float kDetailFarLarge = 1.4f;
constexpr float kDetailLarge = 0.7f;
constexpr float kDetailRamp = 25.0f;
constexpr float kVoteAgreement = 3.0f;
// The final vote's colour reach (distance in RGB levels) and steps.
constexpr float kModeReach = 16.0f;
constexpr int32_t kModeSteps = 3;
// Holes wider or taller than this get patches of 13 x 13 pixels, the others
// of 11 x 11: larger patches hold more of the structure around a large hole
// together, smaller ones fit the outline of a small one more closely.
constexpr int32_t kLargeHole = 160;
// Rows of centres in one band: the unit of parallel work and of random streams.
constexpr int32_t kBandRows = 8;
// Mask pixels scanned by one task of the preparation, at least.
constexpr int32_t kScanPixels = 1 << 18;
// The coarsest level keeps a hole at least this wide. In a source band
// barely a patch wide the few patches that hold a stem or an edge are not
// chosen, so it also keeps this many places whose surroundings of twice a
// patch's width are all allowed.
constexpr int32_t kCoarsestHole = 10;
constexpr int32_t kMinSources = 64;
constexpr int32_t kMaxLevels = 7;
// Matching and voting rounds: many where the picture is small, few where
// it is large and the structure is already in place; at the image's own
// scale, where each round copies the best patches, enough for the matches
// to settle on sharp sources.
constexpr int32_t kCoarseRounds = 8;
constexpr int32_t kFineRounds = 3;
constexpr int32_t kFinestRounds = 3;
// Searches of the field per round.
constexpr int32_t kCoarseSearches = 2;
constexpr int32_t kFineSearches = 1;
// A match's vote falls off with its mean squared difference per channel,
// relative to this quantile of all matches of the level.
constexpr double kWeightQuantile = 0.75;
// Source patches searched by one task of the coarsest level's exemplar fill,
// at least: every patch filled hands out one batch, and with smaller tasks a
// busy machine keeps each batch waiting on more threads.
constexpr std::size_t kSearchChunkLeast = 512;
// Up to this many source patches the exemplar fill searches them all.
constexpr std::size_t kFullSearch = 4096;
// The progress bar's steps over a job; the job's work is counted in units
// of about one pixel of two patches compared, planned per stage once the
// pyramid is known (kSearchWork per centre and pixel of its patch for a
// search at the image's own scale, kCoarseSearchWork at the others, whose
// searches end early more often, kModeWork per hole pixel and patch pixel
// for the final vote,
// kExemplarWork per hole pixel of the coarsest level and source patch,
// kMembraneWork per cell and sweep of a membrane, kComposeWork per hole
// pixel for the composition's filters and colours).
constexpr int32_t kProgressSteps = 1000;
constexpr int64_t kSearchWork = 4;
constexpr int64_t kCoarseSearchWork = 2;
constexpr int64_t kModeWork = 4;
constexpr double kExemplarWork = 3.0;
constexpr int64_t kMembraneWork = 12;
constexpr int64_t kComposeWork = 1300;
// A membrane's sweeps over all its levels, per free cell of the finest.
constexpr int64_t kMembraneSweeps = 32;
// Cells of a membrane relaxed by one task, at least.
constexpr int32_t kMembraneTaskCells = 8192;
// A patch's vote is also worth kTrustBase to the power of the share of its
// pixels that lie in the hole (in patch widths): patches that see more of
// the known surroundings decide, so the fill grows inward from the outline
// and meets it without a seam.
constexpr double kTrustBase = 0.1;

// Squared differences of two patches given by their centres' pixel indices,
// ended early once they reach limit.
inline int32_t patchCost(const uint8_t* colour, int32_t width, int32_t radius, int32_t a, int32_t b, int32_t limit)
{
    const int32_t side = 2 * radius + 1;
    const uint8_t* pa = colour + 3 * (a - radius * width - radius);
    const uint8_t* pb = colour + 3 * (b - radius * width - radius);
    const int32_t stride = 3 * width;
    int32_t total = 0;
    for (int32_t row = 0; row < side; ++row, pa += stride, pb += stride) {
        for (int32_t i = 0; i < 3 * side; ++i) {
            const int32_t d = int32_t(pa[i]) - int32_t(pb[i]);
            total += d * d;
        }
        if (total >= limit)
            return total;
    }
    return total;
}

template <typename T>
std::size_t bytesOf(const std::vector<T>& v) { return v.capacity() * sizeof(T); }

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

} // namespace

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

// The coarsest hole by exemplar-based filling with a structure priority
// (after Criminisi, Perez and Toyama, "Region Filling and Object Removal by
// Exemplar-Based Image Inpainting"): the point of the hole's front where a
// strong edge of the known surroundings runs into the hole, and where most
// of the patch is known, is filled first, from the source patch that best
// matches its known pixels; so edges and lines grow into the hole along
// their own direction before flat areas close over them.
void CStructureFill::exemplarFill(Level& level)
{
    const int32_t radius = level.radius, side = 2 * radius + 1;
    const int32_t w = level.width, h = level.height;
    const std::size_t cells = static_cast<std::size_t>(w) * h;
    std::vector<float> confidence(cells, 0.0f);
    std::vector<uint8_t> filled(cells, 0);
    std::vector<float> luma(cells, 0.0f);
    int64_t remaining = 0;
    for (std::size_t p = 0; p < cells; ++p) {
        const bool known = (level.flags[p] & kTarget) == 0;
        filled[p] = known ? 1 : 0;
        confidence[p] = known ? 1.0f : 0.0f;
        remaining += known ? 0 : 1;
    }
    auto lumaAt = [&](std::size_t p) {
        const uint8_t* c = &level.colour[3 * p];
        return 0.114f * c[0] + 0.587f * c[1] + 0.299f * c[2];
    };
    for (std::size_t p = 0; p < cells; ++p)
        if (filled[p])
            luma[p] = lumaAt(p);

    // Where there are many source patches, the full search looks at every
    // stride-th row and column of them and then around the best one found.
    std::vector<int32_t> sparse;
    const int32_t stride = searchStride(level);
    const bool thinned = stride > 1;
    if (thinned) {
        for (int32_t src : level.sources)
            if ((src % w) % stride == 0 && (src / w) % stride == 0)
                sparse.push_back(src);
    }
    const std::vector<int32_t>& searched = thinned ? sparse : level.sources;
    std::vector<int32_t> filledFrom(cells, -1);   // the source pixel each filled hole pixel came from
    // The lowest cost, the first in the list on a tie, is the same however
    // the list is cut into chunks: a few chunks for every thread.
    const std::size_t chunk = std::max<std::size_t>(kSearchChunkLeast,
        (searched.size() + 4 * static_cast<std::size_t>(m_pool->Threads()) - 1) / (4 * static_cast<std::size_t>(m_pool->Threads())));
    const int32_t bandCount = static_cast<int32_t>((searched.size() + chunk - 1) / chunk);
    const double workPerPixel = kExemplarWork * static_cast<double>(searched.size());
    std::vector<int64_t> chunkCost(static_cast<std::size_t>(bandCount));
    std::vector<int32_t> chunkBest(static_cast<std::size_t>(bandCount));
    std::vector<int32_t> offsets;   // pixel steps of the target patch's known pixels

    // Priority of a hole pixel on the front (a filled 4-neighbour), -1
    // elsewhere; the front's pixels are also listed, so that choosing one
    // reads the front only, not the whole hole.
    std::vector<float> priority(cells, -1.0f);
    std::vector<int32_t> front;
    std::vector<uint8_t> listed(cells, 0);
    std::vector<float> patchConfidence(cells, 0.0f);
    auto isFilled = [&](int32_t xx, int32_t yy) {
        xx = std::min(std::max(xx, 0), w - 1);
        yy = std::min(std::max(yy, 0), h - 1);
        return filled[static_cast<std::size_t>(yy) * w + xx] ? 1.0f : 0.0f;
    };
    auto updatePriority = [&](int32_t p) {
        const std::size_t at = static_cast<std::size_t>(p);
        const int32_t x = p % w, y = p / w;
        const bool onFront = !filled[at] && ((x > 0 && filled[at - 1]) || (x + 1 < w && filled[at + 1])
            || (y > 0 && filled[at - static_cast<std::size_t>(w)]) || (y + 1 < h && filled[at + static_cast<std::size_t>(w)]));
        if (!onFront) {
            priority[at] = -1.0f;
            return;
        }
        const int32_t cx = std::min(std::max(x, radius), w - radius - 1);
        const int32_t cy = std::min(std::max(y, radius), h - radius - 1);
        // Confidence: the known share of the patch. Isophote: the strongest
        // luminance gradient among known pixels of the patch whose
        // neighbours are known too.
        float sum = 0.0f, gx = 0.0f, gy = 0.0f, strongest = -1.0f;
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                const int32_t qx = cx + dx, qy = cy + dy;
                const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
                sum += confidence[q];
                if (!filled[q] || qx < 1 || qy < 1 || qx + 1 >= w || qy + 1 >= h)
                    continue;
                if (!filled[q - 1] || !filled[q + 1] || !filled[q - static_cast<std::size_t>(w)] || !filled[q + static_cast<std::size_t>(w)])
                    continue;
                const float ix = 0.5f * (luma[q + 1] - luma[q - 1]);
                const float iy = 0.5f * (luma[q + static_cast<std::size_t>(w)] - luma[q - static_cast<std::size_t>(w)]);
                const float m = ix * ix + iy * iy;
                if (m > strongest) {
                    strongest = m;
                    gx = ix;
                    gy = iy;
                }
            }
        const float c = sum / float(side * side);
        // Normal of the front: across the filled indicator (Sobel).
        float nx = (isFilled(x + 1, y - 1) + 2 * isFilled(x + 1, y) + isFilled(x + 1, y + 1))
            - (isFilled(x - 1, y - 1) + 2 * isFilled(x - 1, y) + isFilled(x - 1, y + 1));
        float ny = (isFilled(x - 1, y + 1) + 2 * isFilled(x, y + 1) + isFilled(x + 1, y + 1))
            - (isFilled(x - 1, y - 1) + 2 * isFilled(x, y - 1) + isFilled(x + 1, y - 1));
        const float norm = std::sqrt(nx * nx + ny * ny);
        if (norm > 0) {
            nx /= norm;
            ny /= norm;
        }
        // The isophote is the gradient turned by 90 degrees, (-gy, gx). The
        // floor keeps confidence in charge where edges are faint: a weak
        // texture edge then does not run far into the hole ahead of the rest.
        const float data = std::fabs(-gy * nx + gx * ny) / 255.0f + 0.05f;
        priority[at] = c * data;
        patchConfidence[at] = c;
    };
    // The front's list gains, in row order, the pixels that joined it.
    auto listFront = [&](int32_t p) {
        const std::size_t at = static_cast<std::size_t>(p);
        if (priority[at] >= 0 && !listed[at]) {
            listed[at] = 1;
            front.push_back(p);
        }
    };
    for (int32_t t : level.targets)
        updatePriority(t);
    for (int32_t t : level.targets)
        listFront(t);

    while (remaining > 0 && !cancelled()) {
        // The front pixel of highest priority, the first in row order on a
        // tie; pixels that have left the front are dropped from the list.
        float bestPriority = -1.0f;
        int32_t chosen = -1;
        std::size_t kept = 0;
        for (int32_t t : front) {
            const float value = priority[static_cast<std::size_t>(t)];
            if (value < 0) {
                listed[static_cast<std::size_t>(t)] = 0;
                continue;
            }
            front[kept++] = t;
            if (value > bestPriority || (value == bestPriority && t < chosen)) {
                bestPriority = value;
                chosen = t;
            }
        }
        front.resize(kept);
        if (chosen < 0)
            break;   // cannot happen: the work area always holds known pixels
        const float chosenConfidence = patchConfidence[static_cast<std::size_t>(chosen)];

        const int32_t x = chosen % w, y = chosen / w;
        const int32_t cx = std::min(std::max(x, radius), w - radius - 1);
        const int32_t cy = std::min(std::max(y, radius), h - radius - 1);
        const int32_t centre = cy * w + cx;
        offsets.clear();
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx)
                if (filled[static_cast<std::size_t>(centre + dy * w + dx)])
                    offsets.push_back(dy * w + dx);

        // The source patch that matches the known pixels best; chunks of the
        // source list are searched apart and the lowest cost wins, the first
        // in the list on a tie, whatever thread searched it.
        const uint8_t* colour = level.colour.data();
        auto knownCost = [&](int32_t s, int64_t limit) {
            int64_t cost = 0;
            for (int32_t o : offsets) {
                const uint8_t* a = colour + 3 * static_cast<std::size_t>(centre + o);
                const uint8_t* bpx = colour + 3 * static_cast<std::size_t>(s + o);
                for (int c = 0; c < 3; ++c) {
                    const int32_t d = int32_t(a[c]) - int32_t(bpx[c]);
                    cost += d * d;
                }
                if (cost >= limit)
                    break;
            }
            return cost;
        };
        runTasks(bandCount, [&](int32_t b) {
            const std::size_t first = static_cast<std::size_t>(b) * chunk;
            const std::size_t end = std::min(searched.size(), first + chunk);
            int64_t best = std::numeric_limits<int64_t>::max();
            int32_t from = -1;
            for (std::size_t k = first; k < end; ++k) {
                const int64_t cost = knownCost(searched[k], best);
                if (cost < best) {
                    best = cost;
                    from = searched[k];
                }
            }
            chunkCost[static_cast<std::size_t>(b)] = best;
            chunkBest[static_cast<std::size_t>(b)] = from;
        });
        if (cancelled())
            return;   // the search may have stopped halfway
        int32_t source = -1;
        int64_t lowest = std::numeric_limits<int64_t>::max();
        for (int32_t b = 0; b < bandCount; ++b)
            if (chunkBest[static_cast<std::size_t>(b)] >= 0 && chunkCost[static_cast<std::size_t>(b)] < lowest) {
                lowest = chunkCost[static_cast<std::size_t>(b)];
                source = chunkBest[static_cast<std::size_t>(b)];
            }
        auto consider = [&](int32_t sx, int32_t sy) {
            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                return;
            const int32_t s = sy * w + sx;
            if ((level.flags[static_cast<std::size_t>(s)] & kSourceCentre) == 0 || s == source)
                return;
            const int64_t cost = knownCost(s, lowest);
            if (cost < lowest) {
                lowest = cost;
                source = s;
            }
        };
        if (thinned) {
            const int32_t bx = source % w, by = source / w;
            for (int32_t dy = 1 - stride; dy < stride; ++dy)
                for (int32_t dx = 1 - stride; dx < stride; ++dx)
                    consider(bx + dx, by + dy);
        }
        // Continuations of the patches that filled the known pixels around.
        for (int32_t o : offsets) {
            const int32_t q = centre + o;
            const int32_t from = filledFrom[static_cast<std::size_t>(q)];
            if (from >= 0)
                consider(from % w - q % w + cx, from / w - q / w + cy);
        }

        const int64_t before = remaining;
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                const std::size_t q = static_cast<std::size_t>(centre + dy * w + dx);
                if (filled[q])
                    continue;
                const std::size_t from = static_cast<std::size_t>(source + dy * w + dx);
                for (int c = 0; c < 3; ++c)
                    level.colour[3 * q + c] = level.colour[3 * from + c];
                filled[q] = 1;
                filledFrom[q] = static_cast<int32_t>(from);
                confidence[q] = chosenConfidence;
                luma[q] = lumaAt(q);
                --remaining;
            }
        addWork(static_cast<int64_t>(workPerPixel * static_cast<double>(before - remaining)));
        // Only priorities whose patch or neighbours overlap the filled patch
        // change (a few hundred pixels: less work than handing it out).
        const int32_t reach = 2 * radius + 2;
        for (int32_t qy = std::max(0, cy - reach); qy <= std::min(h - 1, cy + reach); ++qy)
            for (int32_t qx = std::max(0, cx - reach); qx <= std::min(w - 1, cx + reach); ++qx)
                if (level.flags[static_cast<std::size_t>(qy) * w + qx] & kTarget) {
                    updatePriority(qy * w + qx);
                    listFront(qy * w + qx);
                }
    }
}

// Each band of each pass has a stream of its own, keyed by the seed and by
// where the pass stands, so no stream depends on which thread draws it.
uint32_t CStructureFill::streamKey(int32_t level, int32_t stream, int32_t band)
{
    return static_cast<uint32_t>(CFillRandom::Mix((uint64_t(uint32_t(level)) << 48) ^ (uint64_t(uint32_t(stream)) << 24)
                                                  ^ uint64_t(uint32_t(band))));
}

void CStructureFill::seedMatches(Level& level, int32_t stream)
{
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, b));
        const uint32_t count = static_cast<uint32_t>(level.sources.size());
        for (int32_t k = level.bands[static_cast<std::size_t>(b)]; k < level.bands[static_cast<std::size_t>(b) + 1]; ++k)
            level.match[static_cast<std::size_t>(k)] = level.sources[random.Below(count)];
    });
}

// Each centre starts from the coarse match of the centre above it, scaled up;
// where that lands on no whole source patch, from a random one.
void CStructureFill::inheritMatches(const Level& coarse, Level& fine, int32_t stream)
{
    const int32_t radius = fine.radius;
    const int32_t bandCount = static_cast<int32_t>(fine.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, b));
        const uint32_t count = static_cast<uint32_t>(fine.sources.size());
        for (int32_t k = fine.bands[static_cast<std::size_t>(b)]; k < fine.bands[static_cast<std::size_t>(b) + 1]; ++k) {
            const int32_t c = fine.centres[static_cast<std::size_t>(k)];
            const int32_t x = c % fine.width, y = c / fine.width;
            const int32_t cx = std::min(std::max(x / 2, radius), coarse.width - radius - 1);
            const int32_t cy = std::min(std::max(y / 2, radius), coarse.height - radius - 1);
            const int32_t kc = coarse.centreOf[static_cast<std::size_t>(cy * coarse.width + cx)];
            int32_t match = -1;
            if (kc >= 0) {
                const int32_t s = coarse.match[static_cast<std::size_t>(kc)];
                const int32_t sx = 2 * (s % coarse.width) + (x - 2 * cx);
                const int32_t sy = 2 * (s / coarse.width) + (y - 2 * cy);
                if (sx >= 0 && sy >= 0 && sx < fine.width && sy < fine.height
                    && (fine.flags[static_cast<std::size_t>(sy * fine.width + sx)] & kSourceCentre) != 0)
                    match = sy * fine.width + sx;
            }
            if (match < 0)
                match = fine.sources[random.Below(count)];
            fine.match[static_cast<std::size_t>(k)] = match;
        }
    });
}

void CStructureFill::priceMatches(Level& level)
{
    const int32_t radius = level.radius;
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        for (int32_t k = level.bands[static_cast<std::size_t>(b)]; k < level.bands[static_cast<std::size_t>(b) + 1]; ++k)
            level.cost[static_cast<std::size_t>(k)] = patchCost(level.colour.data(), level.width, radius,
                level.centres[static_cast<std::size_t>(k)], level.match[static_cast<std::size_t>(k)],
                std::numeric_limits<int32_t>::max());
        addWork(int64_t(level.bands[static_cast<std::size_t>(b) + 1] - level.bands[static_cast<std::size_t>(b)])
                * (2 * radius + 1) * (2 * radius + 1));
    });
}

// One PatchMatch pass: propagation from the neighbour before each centre
// in scan order, then a random search around the best match at shrinking
// radii, plus one draw from all source patches.
void CStructureFill::searchMatches(Level& level, int32_t stream, bool forward)
{
    const std::vector<int32_t> before = level.match;
    const int32_t bandCount = static_cast<int32_t>(level.bands.size()) - 1;
    runTasks(bandCount, [&](int32_t b) { searchBand(level, stream, b, forward, before); });
}

void CStructureFill::searchBand(Level& level, int32_t stream, int32_t band, bool forward,
                                const std::vector<int32_t>& before)
{
    const int32_t radius = level.radius;
    CFillRandom random = CFillRandom::ForVisit(m_figures.seed, streamKey(m_current, stream, band));
    const int32_t w = level.width, h = level.height;
    const uint8_t* colour = level.colour.data();
    const uint8_t* flags = level.flags.data();
    const int32_t first = level.bands[static_cast<std::size_t>(band)];
    const int32_t end = level.bands[static_cast<std::size_t>(band) + 1];
    const int32_t top = band * kBandRows, bottom = top + kBandRows;   // rows of this band
    const int32_t step = forward ? 1 : -1;
    const uint32_t sourceCount = static_cast<uint32_t>(level.sources.size());
    const int32_t widest = std::max(w, h);

    for (int32_t n = 0; n < end - first; ++n) {
        const int32_t k = forward ? first + n : end - 1 - n;
        const int32_t c = level.centres[static_cast<std::size_t>(k)];
        const int32_t x = c % w, y = c / w;
        int32_t best = level.match[static_cast<std::size_t>(k)];
        int32_t bestCost = level.cost[static_cast<std::size_t>(k)];
        auto tryAt = [&](int32_t sx, int32_t sy) {
            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                return;
            const int32_t s = sy * w + sx;
            if ((flags[s] & kSourceCentre) == 0 || s == best)
                return;
            const int32_t cost = patchCost(colour, w, radius, c, s, bestCost);
            if (cost < bestCost) {
                bestCost = cost;
                best = s;
            }
        };
        // Propagation: the neighbour already visited in this pass's order;
        // one in another band is read as it was before the pass.
        const int32_t px = x - step;
        if (px >= 0 && px < w) {
            const int32_t kn = level.centreOf[static_cast<std::size_t>(c - step)];
            if (kn >= 0) {
                const int32_t s = level.match[static_cast<std::size_t>(kn)];
                tryAt(s % w + step, s / w);
            }
        }
        const int32_t py = y - step;
        if (py >= 0 && py < h) {
            const int32_t kn = level.centreOf[static_cast<std::size_t>(c - step * w)];
            if (kn >= 0) {
                const bool inBand = py >= top && py < bottom;
                const int32_t s = inBand ? level.match[static_cast<std::size_t>(kn)] : before[static_cast<std::size_t>(kn)];
                tryAt(s % w, s / w + step);
            }
        }
        // Random search around the best so far.
        for (int32_t around = widest; around >= 1; around /= 2) {
            const int32_t bx = best % w, by = best / w;
            const int32_t span = 2 * around + 1;
            const int32_t sx = bx - around + static_cast<int32_t>(random.Below(static_cast<uint32_t>(span)));
            const int32_t sy = by - around + static_cast<int32_t>(random.Below(static_cast<uint32_t>(span)));
            tryAt(std::min(std::max(sx, 0), w - 1), std::min(std::max(sy, 0), h - 1));
        }
        const int32_t s = level.sources[random.Below(sourceCount)];
        tryAt(s % w, s / w);
        level.match[static_cast<std::size_t>(k)] = best;
        level.cost[static_cast<std::size_t>(k)] = bestCost;
    }
    addWork(int64_t(end - first) * (2 * radius + 1) * (2 * radius + 1) * (m_current == 0 ? kSearchWork : kCoarseSearchWork));
}

// Votes weigh exp(-d / 2 sigma^2), d a match's mean squared difference per
// channel and sigma^2 a quantile of d over the level, so that a few poor
// matches do not blur what the good ones agree on.
void CStructureFill::weighMatches(Level& level)
{
    const int32_t radius = level.radius, side = 2 * radius + 1;
    if (level.cost.empty())
        return;
    std::vector<int32_t> sorted = level.cost;
    const std::size_t q = static_cast<std::size_t>(kWeightQuantile * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q), sorted.end());
    const double norm = 3.0 * side * side;
    const double sigma2 = std::max(1.0, sorted[q] / norm);
    for (std::size_t k = 0; k < level.cost.size(); ++k)
        level.weight[k] = level.trust[k] * static_cast<float>(std::exp(-(level.cost[k] / norm) / (2.0 * sigma2)));
}

// Calls visit(k, s) for every patch k over the hole whose square covers p
// (its centre within the radius of p and far enough from the level's edge),
// row by row, with s the source pixel that the patch's match puts at p.
template <typename Visit>
void CStructureFill::forEachCoveringPatch(const Level& level, int32_t p, Visit&& visit)
{
    const int32_t radius = level.radius;
    const int32_t w = level.width, h = level.height;
    const int32_t x = p % w, y = p / w;
    for (int32_t dy = -radius; dy <= radius; ++dy) {
        const int32_t cy = y + dy;
        if (cy < radius || cy >= h - radius)
            continue;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            const int32_t cx = x + dx;
            if (cx < radius || cx >= w - radius)
                continue;
            const int32_t k = level.centreOf[static_cast<std::size_t>(cy * w + cx)];
            if (k >= 0)
                visit(k, level.match[static_cast<std::size_t>(k)] - dy * w - dx);
        }
    }
}

// Each hole pixel becomes the weighted mean of what the patches covering it
// would put there. Only hole pixels are written and only sources are read.
void CStructureFill::vote(Level& level)
{
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        uint8_t* colour = level.colour.data();
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            float sum[3] = {0, 0, 0}, total = 0;
            int32_t plain[3] = {0, 0, 0}, count = 0;   // for when every weight underflows
            forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
                const float weight = level.weight[static_cast<std::size_t>(k)];
                for (int c = 0; c < 3; ++c) {
                    const uint8_t v = colour[3 * static_cast<std::size_t>(s) + c];
                    sum[c] += weight * v;
                    plain[c] += v;
                }
                total += weight;
                ++count;
            });
            for (int c = 0; c < 3; ++c) {
                const float mean = total > 0 ? sum[c] / total : (count > 0 ? float(plain[c]) / count : -1.0f);
                if (mean >= 0)
                    colour[3 * static_cast<std::size_t>(p) + c] = static_cast<uint8_t>(std::min(255.0f, mean + 0.5f));
            }
        }
    });
}

// The source pixel that the best-matched patch covering p puts there, or -1
// when no patch over the hole covers p.
int32_t CStructureFill::bestSource(const Level& level, int32_t p)
{
    int32_t bestCost = std::numeric_limits<int32_t>::max(), from = -1;
    forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
        if (level.cost[static_cast<std::size_t>(k)] < bestCost) {
            bestCost = level.cost[static_cast<std::size_t>(k)];
            from = s;
        }
    });
    return from;
}


// The source pixel for p from the patch covering p whose source (in colour,
// the level's picture as it stands) best continues the known pixels within
// kEdgeReach of p (the lower patch cost
// decides a tie); where none is that near, bestSource's. At the hole's
// outline the patch of lowest cost is often one that lies mostly outside
// the hole and fits the flat parts around it, and its copy then steps
// across an edge that runs into the hole; agreement with the pixels right
// there continues the edge.
int32_t CStructureFill::edgeSource(const Level& level, const uint8_t* colour, int32_t p)
{
    const int32_t w = level.width, h = level.height;
    const int32_t x = p % w, y = p / w;
    const int32_t x0 = std::max(0, x - kEdgeReach), x1 = std::min(w - 1, x + kEdgeReach);
    const int32_t y0 = std::max(0, y - kEdgeReach), y1 = std::min(h - 1, y + kEdgeReach);
    bool nearKnown = false;
    for (int32_t qy = y0; qy <= y1 && !nearKnown; ++qy)
        for (int32_t qx = x0; qx <= x1 && !nearKnown; ++qx)
            nearKnown = (level.flags[static_cast<std::size_t>(qy) * w + qx] & kTarget) == 0;
    if (!nearKnown)
        return bestSource(level, p);

    // The distinct shifts of the covering patches, each with its lowest cost.
    constexpr int32_t kMaxShifts = 13 * 13;
    int32_t shifts[kMaxShifts];
    int32_t shiftCost[kMaxShifts];
    int32_t n = 0;
    forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
        const int32_t shift = s - p;
        const int32_t cost = level.cost[static_cast<std::size_t>(k)];
        int32_t i = 0;
        while (i < n && shifts[i] != shift)
            ++i;
        if (i == n) {
            if (n == kMaxShifts)
                return;
            shifts[n] = shift;
            shiftCost[n++] = cost;
        } else if (cost < shiftCost[i]) {
            shiftCost[i] = cost;
        }
    });
    if (n == 0)
        return -1;
    int64_t best = std::numeric_limits<int64_t>::max();
    int32_t bestCost = std::numeric_limits<int32_t>::max(), from = -1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = p + shifts[i];
        const int32_t sx = s % w - x, sy = s / w - y;
        int64_t local = 0;
        for (int32_t qy = y0; qy <= y1; ++qy) {
            const int32_t ty = qy + sy;
            if (ty < 0 || ty >= h)
                continue;
            for (int32_t qx = x0; qx <= x1; ++qx) {
                const int32_t tx = qx + sx;
                const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
                if (tx < 0 || tx >= w || (level.flags[q] & kTarget))
                    continue;
                const uint8_t* a = colour + 3 * q;
                const uint8_t* b = colour + 3 * (static_cast<std::size_t>(ty) * w + tx);
                for (int c = 0; c < 3; ++c) {
                    const int32_t d = int32_t(a[c]) - int32_t(b[c]);
                    local += d * d;
                }
            }
        }
        if (local < best || (local == best && shiftCost[i] < bestCost)) {
            best = local;
            bestCost = shiftCost[i];
            from = s;
        }
    }
    return from;
}

// Each hole pixel from the best-matched patch covering it (near the
// outline from edgeSource's), unblended, so the fill keeps the grain of its
// sources.
void CStructureFill::voteBest(Level& level)
{
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    // Sources are read from a copy: edgeSource may look at hole pixels that
    // other bands are writing.
    const std::vector<uint8_t> before = level.colour;
    runTasks(bandCount, [&](int32_t b) {
        uint8_t* colour = level.colour.data();
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            const int32_t from = edgeSource(level, before.data(), p);
            if (from >= 0)
                for (int c = 0; c < 3; ++c)
                    colour[3 * static_cast<std::size_t>(p) + c] = colour[3 * static_cast<std::size_t>(from) + c];
        }
    });
}

// The last round at the image's own scale takes a mode of the votes (the
// mean shift of Wexler et al.'s final step): each hole pixel starts from
// what edgeSource's patch puts there and moves, three times, to the
// weighted mean of the votes within kModeReach of where it stands. Where
// the patches agree (smooth areas) they are averaged, so the pieces of
// different sources meet without steps; where they disagree (texture) only
// the best patch and those like it count, and the grain stays.
void CStructureFill::voteMode(Level& level)
{
    const float reach2 = kModeReach * kModeReach;
    const std::vector<uint8_t> before = level.colour;
    m_from.assign(level.targets.size(), -1);
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        const uint8_t* colour = before.data();
        std::vector<float> votes;
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1) * kModeWork);
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const int32_t p = level.targets[static_cast<std::size_t>(i)];
            votes.clear();
            int32_t bestCost = std::numeric_limits<int32_t>::max(), best = -1;
            forEachCoveringPatch(level, p, [&](int32_t k, int32_t s) {
                if (level.cost[static_cast<std::size_t>(k)] < bestCost) {
                    bestCost = level.cost[static_cast<std::size_t>(k)];
                    best = static_cast<int32_t>(votes.size() / 4);
                }
                for (int c = 0; c < 3; ++c)
                    votes.push_back(colour[3 * static_cast<std::size_t>(s) + c]);
                votes.push_back(level.weight[static_cast<std::size_t>(k)] + 1e-20f);
            });
            if (best < 0)
                continue;
            const std::size_t n = votes.size() / 4;
            // The start: what edgeSource's patch puts there.
            const int32_t from = edgeSource(level, colour, p);
            m_from[static_cast<std::size_t>(i)] = from;
            float mode[3] = {votes[4 * best], votes[4 * best + 1], votes[4 * best + 2]};
            if (from >= 0)
                for (int c = 0; c < 3; ++c)
                    mode[c] = colour[3 * static_cast<std::size_t>(from) + c];
            for (int32_t step = 0; step < kModeSteps; ++step) {
                float sum[3] = {0, 0, 0}, total = 0;
                for (std::size_t v = 0; v < n; ++v) {
                    const float* e = &votes[4 * v];
                    const float d0 = e[0] - mode[0], d1 = e[1] - mode[1], d2 = e[2] - mode[2];
                    if (d0 * d0 + d1 * d1 + d2 * d2 > reach2)
                        continue;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += e[3] * e[c];
                    total += e[3];
                }
                if (total <= 0)
                    break;
                float moved = 0;
                for (int c = 0; c < 3; ++c) {
                    const float next = sum[c] / total;
                    moved += (next - mode[c]) * (next - mode[c]);
                    mode[c] = next;
                }
                if (moved < 0.25f)
                    break;   // settled: the next step would round the same
            }
            for (int c = 0; c < 3; ++c)
                level.colour[3 * static_cast<std::size_t>(p) + c] = static_cast<uint8_t>(std::min(255.0f, mode[c] + 0.5f));
        }
    });
}

namespace {

enum : uint8_t { kAbsent = 0, kFree = 1, kFixed = 2 };

} // namespace

// Poisson's equation over the free cells of a w x h grid, 3 values a cell:
// the fixed cells hold the boundary values, nothing flows across absent
// cells or the grid's edge, and rhs (empty for Laplace's equation) is what
// each free cell's value exceeds its neighbours' mean by, times their
// number. A coarser cell's rhs is the sum of its free cells'. Solved coarse
// to fine: each level starts from the coarser level's solution and relaxes
// it by over-relaxed Gauss-Seidel sweeps in red-black order (the cells whose
// x + y is even, then the odd ones, whose neighbours are all of the other
// colour), so the rows of a sweep can be split among threads in any way and
// the result stays the same. A cancel is asked between half-sweeps; the
// values are then left half solved.
void CStructureFill::solveMembrane(int32_t w, int32_t h, const std::vector<uint8_t>& state, std::vector<float>& value,
                                   const std::vector<float>& rhs)
{
    std::size_t freeCells = 0;
    for (uint8_t s : state)
        freeCells += s == kFree;
    if (freeCells == 0)
        return;
    // Rows per task: enough cells that a task outweighs handing it out.
    const int32_t rowsPerTask = std::max(kBandRows, kMembraneTaskCells / std::max(1, w));
    const int32_t tasks = (h + rowsPerTask - 1) / rowsPerTask;
    const bool coarser = freeCells > 256 && w > 4 && h > 4;
    if (coarser) {
        const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::size_t cells = static_cast<std::size_t>(cw) * ch;
        std::vector<uint8_t> coarseState(cells, kAbsent);
        std::vector<float> coarseValue(3 * cells, 0.0f);
        std::vector<float> coarseRhs;
        if (!rhs.empty())
            coarseRhs.assign(3 * cells, 0.0f);
        // Each coarse row from its two fine rows.
        runTasks(ch, [&](int32_t cy) {
            for (int32_t cx = 0; cx < cw; ++cx) {
                const std::size_t c = static_cast<std::size_t>(cy) * cw + cx;
                int32_t fixedCount = 0;
                bool anyFree = false;
                for (int32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                    for (int32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                        const std::size_t f = static_cast<std::size_t>(y) * w + x;
                        if (state[f] == kFixed) {
                            for (int k = 0; k < 3; ++k)
                                coarseValue[3 * c + k] += value[3 * f + k];
                            ++fixedCount;
                        } else if (state[f] == kFree) {
                            anyFree = true;
                        }
                    }
                if (fixedCount > 0) {
                    coarseState[c] = kFixed;
                    for (int k = 0; k < 3; ++k)
                        coarseValue[3 * c + k] /= fixedCount;
                } else if (anyFree) {
                    coarseState[c] = kFree;
                    if (!rhs.empty())
                        for (int32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                            for (int32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                                const std::size_t f = static_cast<std::size_t>(y) * w + x;
                                if (state[f] == kFree)
                                    for (int k = 0; k < 3; ++k)
                                        coarseRhs[3 * c + k] += rhs[3 * f + k];
                            }
                }
            }
        });
        if (m_stopped)
            return;
        solveMembrane(cw, ch, coarseState, coarseValue, coarseRhs);
        if (m_stopped)
            return;
        runTasks(h, [&](int32_t y) {
            for (int32_t x = 0; x < w; ++x) {
                const std::size_t f = static_cast<std::size_t>(y) * w + x;
                if (state[f] != kFree)
                    continue;
                const std::size_t c = static_cast<std::size_t>(y / 2) * cw + x / 2;
                for (int k = 0; k < 3; ++k)
                    value[3 * f + k] = coarseValue[3 * c + k];
            }
        });
    }
    const int32_t sweeps = coarser ? 24 : 400;
    const float omega = coarser ? 1.5f : 1.8f;
    const int64_t workPerSweep = static_cast<int64_t>(freeCells) * kMembraneWork;
    for (int32_t sweep = 0; sweep < sweeps && !m_stopped; ++sweep) {
        for (int32_t colour = 0; colour < 2; ++colour) {
            runTasks(tasks, [&](int32_t task) {
                const int32_t top = task * rowsPerTask, bottom = std::min(h, top + rowsPerTask);
                for (int32_t y = top; y < bottom; ++y)
                    for (int32_t x = (y + colour) & 1; x < w; x += 2) {
                        const std::size_t f = static_cast<std::size_t>(y) * w + x;
                        if (state[f] != kFree)
                            continue;
                        float sum[3] = {0, 0, 0};
                        int32_t n = 0;
                        auto add = [&](std::size_t q) {
                            if (state[q] == kAbsent)
                                return;
                            for (int k = 0; k < 3; ++k)
                                sum[k] += value[3 * q + k];
                            ++n;
                        };
                        if (x > 0)
                            add(f - 1);
                        if (x + 1 < w)
                            add(f + 1);
                        if (y > 0)
                            add(f - static_cast<std::size_t>(w));
                        if (y + 1 < h)
                            add(f + static_cast<std::size_t>(w));
                        if (n == 0)
                            continue;
                        if (!rhs.empty())
                            for (int k = 0; k < 3; ++k)
                                sum[k] += rhs[3 * f + k];
                        for (int k = 0; k < 3; ++k)
                            value[3 * f + k] += omega * (sum[k] / n - value[3 * f + k]);
                    }
            });
        }
        addWork(workPerSweep);
    }
}

namespace {

// Marks the hole's cells free and visits every allowed pixel 4-adjacent to
// the hole once, as fix(pixel, cell); the cells for which it returns true
// become the membrane's fixed cells.
template <class LevelT, class CellOf, class Fix>
void markHoleAndRing(const LevelT& level, CellOf cellOf, std::vector<uint8_t>& state, Fix fix)
{
    const int32_t w = level.width, h = level.height;
    for (int32_t p : level.targets)
        state[cellOf(p)] = kFree;
    for (int32_t p : level.targets) {
        const int32_t x = p % w, y = p / w;
        const int32_t around[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
        for (const auto& xy : around) {
            if (xy[0] < 0 || xy[1] < 0 || xy[0] >= w || xy[1] >= h)
                continue;
            const int32_t q = xy[1] * w + xy[0];
            const std::size_t cell = cellOf(q);
            if (state[cell] != kAbsent || (level.flags[static_cast<std::size_t>(q)] & kAllowed) == 0)
                continue;
            if (fix(q, cell))
                state[cell] = kFixed;
        }
    }
}

} // namespace

namespace {

// The colours of a level's allowed pixels, sorted, and sorted into a grid
// of 4 x 4 x 4 boxes of colour space, for the nearest of them to any colour.
class Palette
{
public:
    // keys: the colours as blue << 16 | green << 8 | red, ascending, each once.
    explicit Palette(std::vector<uint32_t> keys)
    {
        m_start.assign(kBoxes + 1, 0);
        for (uint32_t k : keys)
            ++m_start[boxOf(int32_t(k >> 16), int32_t(k >> 8 & 255), int32_t(k & 255)) + 1];
        for (std::size_t b = 0; b < kBoxes; ++b)
            m_start[b + 1] += m_start[b];
        m_colours.resize(keys.size());
        std::vector<uint32_t> next(m_start.begin(), m_start.end() - 1);
        for (uint32_t k : keys)
            m_colours[next[boxOf(int32_t(k >> 16), int32_t(k >> 8 & 255), int32_t(k & 255))]++] = k;
        m_keys = std::move(keys);
    }

    // The nearest colour (squared distance; the smallest key on a tie) to
    // want, into out; out is left as it is when there is no colour at all.
    void Nearest(const int32_t want[3], uint8_t out[3]) const
    {
        if (m_colours.empty())
            return;
        const uint32_t exact = uint32_t(want[0]) << 16 | uint32_t(want[1]) << 8 | uint32_t(want[2]);
        if (std::binary_search(m_keys.begin(), m_keys.end(), exact)) {
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>(want[c]);
            return;
        }
        const int32_t home[3] = {want[0] >> kShift, want[1] >> kShift, want[2] >> kShift};
        int32_t best = std::numeric_limits<int32_t>::max();
        uint32_t bestKey = 0;
        for (int32_t r = 0; r < kSideBoxes; ++r) {
            for (int32_t a = home[0] - r; a <= home[0] + r; ++a) {
                if (a < 0 || a >= kSideBoxes)
                    continue;
                for (int32_t b = home[1] - r; b <= home[1] + r; ++b) {
                    if (b < 0 || b >= kSideBoxes)
                        continue;
                    for (int32_t c = home[2] - r; c <= home[2] + r; ++c) {
                        if (c < 0 || c >= kSideBoxes)
                            continue;
                        if (std::max({std::abs(a - home[0]), std::abs(b - home[1]), std::abs(c - home[2])}) != r)
                            continue;   // an inner box, already searched
                        const std::size_t box = (static_cast<std::size_t>(a) * kSideBoxes + b) * kSideBoxes + c;
                        for (uint32_t i = m_start[box]; i < m_start[box + 1]; ++i) {
                            const uint32_t k = m_colours[i];
                            const int32_t d0 = int32_t(k >> 16) - want[0], d1 = int32_t(k >> 8 & 255) - want[1],
                                          d2 = int32_t(k & 255) - want[2];
                            const int32_t d = d0 * d0 + d1 * d1 + d2 * d2;
                            if (d < best || (d == best && k < bestKey)) {
                                best = d;
                                bestKey = k;
                            }
                        }
                    }
                }
            }
            // Every box farther out is more than 4 r away along some axis.
            if (best <= (r << kShift) * (r << kShift))
                break;
        }
        out[0] = uint8_t(bestKey >> 16);
        out[1] = uint8_t(bestKey >> 8 & 255);
        out[2] = uint8_t(bestKey & 255);
    }

private:
    static constexpr int32_t kShift = 2;
    static constexpr int32_t kSideBoxes = 256 >> kShift;
    static constexpr std::size_t kBoxes = kSideBoxes * kSideBoxes * kSideBoxes;
    static std::size_t boxOf(int32_t c0, int32_t c1, int32_t c2)
    {
        return (static_cast<std::size_t>(c0 >> kShift) * kSideBoxes + (c1 >> kShift)) * kSideBoxes + (c2 >> kShift);
    }

    std::vector<uint32_t> m_keys;      // blue << 16 | green << 8 | red, ascending
    std::vector<uint32_t> m_start;     // first colour of each box, and the end
    std::vector<uint32_t> m_colours;   // blue << 16 | green << 8 | red, by box
};

} // namespace

// The copied patches' colours match the hole's surroundings only up to a
// slowly varying offset (light falls differently where they came from). As
// in gradient-domain blending (Perez et al.; Darabi et al.'s Image Melding),
// the offset is measured on the allowed pixels just outside the hole, as
// the known colour less what the best patch covering it would put there,
// and carried into the hole as the harmonic interpolation of those
// residuals, which changes the fill's low frequencies only. Inside the
// hole, where neighbours were copied from different sources, the step
// between the copies is replaced by the difference the sources themselves
// have there (the seams of a photomontage fused in the gradient domain), so
// pieces of one smooth background that came from lighter and darker places
// meet without a visible edge; the correction is then the solution of
// Poisson's equation with those seams as its sources. Pixels that are
// not allowed as sources do not lend their colour: the offset flows past
// them as past the image's edge.
std::vector<float> CStructureFill::seamOffsets(const Level& level)
{
    const int32_t w = level.width, h = level.height;
    std::vector<float> offsets(3 * level.targets.size(), 0.0f);
    int32_t left = w, top = h, right = -1, bottom = -1;
    for (int32_t p : level.targets) {
        left = std::min(left, p % w);
        right = std::max(right, p % w);
        top = std::min(top, p / w);
        bottom = std::max(bottom, p / w);
    }
    if (right < 0)
        return offsets;
    left = std::max(0, left - 1);
    top = std::max(0, top - 1);
    right = std::min(w - 1, right + 1);
    bottom = std::min(h - 1, bottom + 1);
    const int32_t bw = right - left + 1, bh = bottom - top + 1;
    const std::size_t cells = static_cast<std::size_t>(bw) * bh;
    std::vector<uint8_t> state(cells, kAbsent);
    std::vector<float> value(3 * cells, 0.0f);
    auto cellOf = [&](int32_t p) { return static_cast<std::size_t>(p / w - top) * bw + (p % w - left); };
    const uint8_t* colour = level.colour.data();
    markHoleAndRing(level, cellOf, state, [&](int32_t q, std::size_t cell) {
        const int32_t from = bestSource(level, q);
        if (from < 0)
            return false;
        for (int c = 0; c < 3; ++c)
            value[3 * cell + c] = float(colour[3 * static_cast<std::size_t>(q) + c])
                - float(colour[3 * static_cast<std::size_t>(from) + c]);
        return true;
    });
    // Between neighbours copied from different sources the step of the
    // copies gives way to the sources' own differences there.
    std::vector<float> rhs;
    if (m_from.size() == level.targets.size()) {
        rhs.assign(3 * cells, 0.0f);
        std::vector<int32_t> shiftAt(cells, std::numeric_limits<int32_t>::min());
        const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
        runTasks(bandCount, [&](int32_t b) {
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i)
                if (m_from[static_cast<std::size_t>(i)] >= 0)
                    shiftAt[cellOf(level.targets[static_cast<std::size_t>(i)])] = m_from[static_cast<std::size_t>(i)] - level.targets[static_cast<std::size_t>(i)];
        });
        // The correction of the step from hole pixel p to its neighbour q
        // (the next on the right or below), into e; false where there is none.
        auto stepCorrection = [&](int32_t p, int32_t q, float e[3]) {
            if ((level.flags[static_cast<std::size_t>(q)] & kTarget) == 0)
                return false;
            const int32_t dp = shiftAt[cellOf(p)], dq = shiftAt[cellOf(q)];
            if (dp == std::numeric_limits<int32_t>::min() || dq == std::numeric_limits<int32_t>::min() || dp == dq)
                return false;
            float want[3] = {0, 0, 0};
            int32_t got = 0;
            for (int32_t d : {dp, dq}) {
                const int32_t sp = p + d, sq = q + d;
                if (sp < 0 || sq < 0 || sp >= w * h || sq >= w * h
                    || (level.flags[static_cast<std::size_t>(sp)] & kAllowed) == 0
                    || (level.flags[static_cast<std::size_t>(sq)] & kAllowed) == 0)
                    continue;
                for (int c = 0; c < 3; ++c)
                    want[c] += float(colour[3 * static_cast<std::size_t>(sp) + c]) - float(colour[3 * static_cast<std::size_t>(sq) + c]);
                ++got;
            }
            if (got == 0)
                return false;
            float step = 0;
            for (int c = 0; c < 3; ++c) {
                const float have = float(colour[3 * static_cast<std::size_t>(p) + c]) - float(colour[3 * static_cast<std::size_t>(q) + c]);
                e[c] = want[c] / got - have;
                step = std::max(step, std::fabs(have));
            }
            return step <= kSeamStep;   // a larger step may be an edge of the picture along the seam: kept
        };
        // A hole pixel's rhs: the corrections of its steps to the right and
        // down, less those of the steps into it from the left and from above.
        runTasks(bandCount, [&](int32_t b) {
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
                const int32_t p = level.targets[static_cast<std::size_t>(i)];
                const int32_t x = p % w, y = p / w;
                float* r = &rhs[3 * cellOf(p)];
                float e[3];
                if (x + 1 < w && stepCorrection(p, p + 1, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] += e[c];
                if (y + 1 < h && stepCorrection(p, p + w, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] += e[c];
                if (x > 0 && (level.flags[static_cast<std::size_t>(p - 1)] & kTarget) && stepCorrection(p - 1, p, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] -= e[c];
                if (y > 0 && (level.flags[static_cast<std::size_t>(p - w)] & kTarget) && stepCorrection(p - w, p, e))
                    for (int c = 0; c < 3; ++c)
                        r[c] -= e[c];
            }
        });
        addWork(static_cast<int64_t>(level.targets.size()));
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(rhs)
            + bytesOf(value) + bytesOf(shiftAt) + bytesOf(offsets));
    }
    solveMembrane(bw, bh, state, value, rhs);
    for (std::size_t i = 0; i < level.targets.size(); ++i) {
        const std::size_t cell = cellOf(level.targets[i]);
        for (int c = 0; c < 3; ++c)
            offsets[3 * i + c] = value[3 * cell + c];
    }
    return offsets;
}

// The distinct colours of the level's allowed pixels, ascending. A small
// level's are sorted; a large one's are marked in one bit for each of the
// 2^24 colours (2 MB), set by the rows' tasks in any order, then read in
// order. Both give the same list.
std::vector<uint32_t> CStructureFill::allowedColours(const Level& level)
{
    auto keyAt = [&](std::size_t p) {
        const uint8_t* c = &level.colour[3 * p];
        return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    };
    constexpr std::size_t kWords = std::size_t(1) << 18;
    if (level.flags.size() <= kWords) {
        std::vector<uint32_t> keys;
        for (std::size_t p = 0; p < level.flags.size(); ++p)
            if (level.flags[p] & kAllowed)
                keys.push_back(keyAt(p));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(keys));
        return keys;
    }
    std::vector<std::atomic<uint64_t>> seen(kWords);
    m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + kWords * sizeof(uint64_t));
    for (std::atomic<uint64_t>& word : seen)
        word.store(0, std::memory_order_relaxed);
    runTasks(level.height, [&](int32_t y) {
        const std::size_t first = static_cast<std::size_t>(y) * level.width;
        for (std::size_t p = first; p < first + static_cast<std::size_t>(level.width); ++p)
            if (level.flags[p] & kAllowed) {
                const uint32_t key = keyAt(p);
                seen[key >> 6].fetch_or(uint64_t(1) << (key & 63), std::memory_order_relaxed);
            }
    });
    std::vector<uint32_t> keys;
    for (std::size_t word = 0; word < seen.size(); ++word)
        for (uint64_t bits = seen[word].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1)
            keys.push_back(static_cast<uint32_t>(word << 6) | static_cast<uint32_t>(__builtin_ctzll(bits)));
    return keys;
}

// The fill's last step, after Wexler et al.'s observation that the mean of
// the votes is the estimate of least squared error while the copies keep
// the grain. Each hole pixel gets
//   base = (1 - t) (mean vote + offset) + t membrane,
//   out  = base + a (source - lowpass(source)) at the best copy's source,
// where the membrane is the harmonic interpolation of the allowed colours
// around the hole (what a smooth inpainting would put there), t grows with
// the distance from the known pixels (a patch's vote is trustworthy near
// them, the smooth guess of the large scales is safer far inside, where no
// known pixel shows what was there), and the detail layer gives back the
// fine grain of the sources that the averaging took out: the more where
// the votes disagree (there the mean is a blur of several sources) and the
// farther from the outline (there the base is smooth). In holes with
// 13 x 13 patches t stays 0: far inside a large hole the membrane is a
// flat average of colours from far away, greyer and flatter than anything
// around the hole, and the copies' own colours are the better guess.
// The detail is taken around each pixel's source, in the known picture,
// not from the copies laid side by side in the hole: where two copies from
// different places meet, the step between them would otherwise come back
// from the lowpass as a thin dark and bright line along the seam. The
// lowpass is a Gaussian normalised over the allowed pixels, so pixels that
// are not allowed lend nothing. Each result becomes the nearest colour an
// allowed pixel has.
void CStructureFill::composeFill(Level& level, const std::vector<float>& offsets)
{
    const int32_t w = level.width, h = level.height;
    const std::size_t n = level.targets.size();
    if (n == 0)
        return;
    const bool large = level.radius > RadiusFor(kLargeHole);
    const float farDetail = large ? kDetailFarLarge : kDetailFar;
    const float detailGain = large ? kDetailLarge : 1.0f;
    const float sigma = kDetailSigma;
    const int32_t reach = static_cast<int32_t>(std::ceil(3.0f * sigma));

    // Per hole pixel: the weighted mean of the votes and their spread.
    std::vector<float> base(3 * n, 0.0f), spread(n, 0.0f);
    {
        const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
        runTasks(bandCount, [&](int32_t b) {
            const uint8_t* colour = level.colour.data();
            addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * (2 * level.radius + 1) * (2 * level.radius + 1));
            for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
                const int32_t p = level.targets[static_cast<std::size_t>(i)];
                double sum[3] = {0, 0, 0}, squares = 0, total = 0;
                forEachCoveringPatch(level, p, [&](int32_t k, int32_t src) {
                    const double weight = double(level.weight[static_cast<std::size_t>(k)]) + 1e-20;
                    for (int c = 0; c < 3; ++c) {
                        const double v = colour[3 * static_cast<std::size_t>(src) + c];
                        sum[c] += weight * v;
                        squares += weight * v * v;
                    }
                    total += weight;
                });
                float* out = &base[3 * static_cast<std::size_t>(i)];
                if (total <= 0) {
                    for (int c = 0; c < 3; ++c)
                        out[c] = colour[3 * static_cast<std::size_t>(p) + c];
                    continue;
                }
                double meanSquares = 0;
                for (int c = 0; c < 3; ++c) {
                    const double mean = sum[c] / total;
                    out[c] = static_cast<float>(mean);
                    meanSquares += mean * mean;
                }
                spread[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(std::max(0.0, squares / total - meanSquares) / 3.0));
            }
        });
        if (m_stopped)
            return;
    }
    // The field has served: from here on only the colours, the flags, the
    // hole and the sources the last vote started from are read.
    for (std::vector<int32_t>* used : {&level.centreOf, &level.match, &level.cost, &level.centres, &level.sources, &level.bands})
        std::vector<int32_t>().swap(*used);
    std::vector<float>().swap(level.weight);
    std::vector<float>().swap(level.trust);

    // The box of the hole, grown by the lowpass's reach.
    int32_t left = w, top = h, right = -1, bottom = -1;
    for (int32_t p : level.targets) {
        left = std::min(left, p % w);
        right = std::max(right, p % w);
        top = std::min(top, p / w);
        bottom = std::max(bottom, p / w);
    }
    left = std::max(0, left - reach);
    top = std::max(0, top - reach);
    right = std::min(w - 1, right + reach);
    bottom = std::min(h - 1, bottom + reach);
    const int32_t bw = right - left + 1, bh = bottom - top + 1;
    const std::size_t cells = static_cast<std::size_t>(bw) * bh;
    auto cellOf = [&](int32_t p) { return static_cast<std::size_t>(p / w - top) * bw + (p % w - left); };
    auto levelOf = [&](std::size_t cell) {
        return static_cast<std::size_t>(top + static_cast<int32_t>(cell / bw)) * w + left + static_cast<int32_t>(cell % bw);
    };

    // Distance of each hole pixel from the nearest pixel outside the hole
    // (two-pass chamfer over steps of 1, sqrt 2 and sqrt 5).
    std::vector<float> distance(cells, 0.0f);
    {
        const float far = 1e9f;
        for (std::size_t cell = 0; cell < cells; ++cell)
            distance[cell] = (level.flags[levelOf(cell)] & kTarget) ? far : 0.0f;
        struct Step { int32_t dx, dy; float length; };
        static const Step kForward[] = {{-1, 0, 1.0f}, {0, -1, 1.0f}, {-1, -1, 1.41421356f}, {1, -1, 1.41421356f},
                                        {-2, -1, 2.23606798f}, {-1, -2, 2.23606798f}, {1, -2, 2.23606798f}, {2, -1, 2.23606798f}};
        auto pass = [&](bool forward) {
            for (int32_t yy = 0; yy < bh; ++yy) {
                const int32_t y = forward ? yy : bh - 1 - yy;
                for (int32_t xx = 0; xx < bw; ++xx) {
                    const int32_t x = forward ? xx : bw - 1 - xx;
                    float& d = distance[static_cast<std::size_t>(y) * bw + x];
                    if (d == 0.0f)
                        continue;
                    for (const Step& st : kForward) {
                        const int32_t qx = forward ? x + st.dx : x - st.dx, qy = forward ? y + st.dy : y - st.dy;
                        if (qx < 0 || qy < 0 || qx >= bw || qy >= bh)
                            continue;
                        d = std::min(d, distance[static_cast<std::size_t>(qy) * bw + qx] + st.length);
                    }
                }
            }
        };
        pass(true);
        pass(false);
    }

    // The membrane: the allowed colours around the hole carried into it.
    {
        std::vector<uint8_t> state(cells, kAbsent);
        std::vector<float> membrane(3 * cells, 0.0f);
        markHoleAndRing(level, cellOf, state, [&](int32_t q, std::size_t cell) {
            for (int c = 0; c < 3; ++c)
                membrane[3 * cell + c] = level.colour[3 * static_cast<std::size_t>(q) + c];
            return true;
        });
        solveMembrane(bw, bh, state, membrane, {});
        if (cancelled())
            return;
        // base = (1 - t) (mean + offset) + t membrane; spread becomes the
        // detail layer's weight.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t cell = cellOf(level.targets[i]);
            const float d = distance[cell];
            const float t = large ? 0.0f : std::min(1.0f, std::max(0.0f, (d - kSmoothStart) / kSmoothRamp));
            for (int c = 0; c < 3; ++c)
                base[3 * i + c] = (1.0f - t) * (base[3 * i + c] + offsets[3 * i + c]) + t * membrane[3 * cell + c];
            const float far = std::min(1.0f, std::max(0.0f, (d - kSmoothStart) / kDetailRamp));
            const float sp = spread[i];
            const float disagree = sp * sp / (sp * sp + kVoteAgreement * kVoteAgreement);
            spread[i] = detailGain * (kDetailNear + (farDetail - kDetailNear) * far) * ((1.0f - t) * disagree + t);
        }
    }
    distance.clear();
    distance.shrink_to_fit();

    std::vector<float> kernel(static_cast<std::size_t>(reach) + 1);
    for (int32_t j = 0; j <= reach; ++j)
        kernel[static_cast<std::size_t>(j)] = std::exp(-float(j * j) / (2.0f * sigma * sigma));
    m_figures.peakBytes = std::max(m_figures.peakBytes, bufferBytes() + bytesOf(offsets) + bytesOf(base)
        + bytesOf(spread) + bytesOf(kernel));

    const Palette palette(allowedColours(level));
    if (cancelled())
        return;
    const int32_t bandCount = static_cast<int32_t>(level.targetRows.size()) - 1;
    runTasks(bandCount, [&](int32_t b) {
        addWork(int64_t(level.targetRows[static_cast<std::size_t>(b) + 1] - level.targetRows[static_cast<std::size_t>(b)]) * kComposeWork);
        for (int32_t i = level.targetRows[static_cast<std::size_t>(b)]; i < level.targetRows[static_cast<std::size_t>(b) + 1]; ++i) {
            const std::size_t t = static_cast<std::size_t>(i);
            const int32_t p = level.targets[t];
            // The source's detail: its colour less the lowpass of the allowed
            // pixels around it (none where no patch covers p).
            float detail[3] = {0, 0, 0};
            const int32_t from = m_from.size() == n ? m_from[t] : -1;
            if (from >= 0) {
                const int32_t sx = from % w, sy = from / w;
                float acc[4] = {0, 0, 0, 0};
                for (int32_t dy = std::max(-reach, -sy); dy <= std::min(reach, h - 1 - sy); ++dy) {
                    const float ky = kernel[static_cast<std::size_t>(std::abs(dy))];
                    for (int32_t dx = std::max(-reach, -sx); dx <= std::min(reach, w - 1 - sx); ++dx) {
                        const std::size_t q = static_cast<std::size_t>(sy + dy) * w + (sx + dx);
                        if ((level.flags[q] & (kAllowed | kTarget)) != kAllowed)
                            continue;
                        const float k = ky * kernel[static_cast<std::size_t>(std::abs(dx))];
                        for (int c = 0; c < 3; ++c)
                            acc[c] += k * level.colour[3 * q + c];
                        acc[3] += k;
                    }
                }
                for (int c = 0; c < 3; ++c)
                    detail[c] = float(level.colour[3 * static_cast<std::size_t>(from) + c]) - acc[c] / acc[3];
            }
            int32_t want[3];
            for (int c = 0; c < 3; ++c) {
                const float v = base[3 * t + c] + spread[t] * detail[c];
                want[c] = static_cast<int32_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
            }
            // What the votes, the offset and the detail make of the copies
            // becomes the nearest colour that an allowed pixel has.
            palette.Nearest(want, &level.colour[3 * static_cast<std::size_t>(p)]);
        }
    });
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
