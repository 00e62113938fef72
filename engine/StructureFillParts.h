// What the stages of the structure fill share: their tuning, the small
// helpers they all use, and the walk over the patches covering a pixel.
// Included by the structure fill's own files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include "CStructureFill.h"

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
// A composed colour becomes the nearest colour an allowed pixel has. In a
// drawing, a chart or a screenshot (at most kFewColours colours among the
// allowed pixels) always: its flat colours and sharp edges stay exactly
// theirs. In a photo only when one lies within kPaletteReach levels (RGB
// distance): where none does, as in a smooth shading whose in-between
// shades the sources lack, the nearest would scatter specks of other shades
// over it, and the composed colour stays.
constexpr int32_t kPaletteReach = 4;
constexpr std::size_t kFewColours = 256;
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
// at least: every patch filled hands out one batch of a few tasks a thread.
// The tasks share the lowest cost found so far, so small ones waste little.
constexpr std::size_t kSearchChunkLeast = 64;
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
inline std::size_t bytesOf(const std::vector<T>& v) { return v.capacity() * sizeof(T); }

inline double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

} // namespace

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
