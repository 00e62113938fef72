// The structure fill: what it is for (edges, lines and periods carried
// through the hole, flat areas kept flat) and the job contract it shares
// with the exact fill (only the hole changes, only allowed pixels are
// copied, same bytes for any thread count, cancel, failures).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "CStructureFill.h"
#include "EngineFixtures.h"
#include "FillColours.h"

namespace {

using fixtures::Case;

class CountingProgress : public IFillProgress
{
public:
    std::vector<std::string> labels;
    int64_t steps = 0;
    int32_t upper = 0;
    int64_t cancelAfter = -1;

    void SetLabel(const char* text) override { labels.emplace_back(text); }
    void SetRange(int32_t, int32_t high) override { upper = high; }
    void SetStep(int32_t) override {}
    void StepIt() override { ++steps; }
    bool IsCancelled() const override { return cancelAfter >= 0 && steps >= cancelAfter; }
};

struct Outcome
{
    int result = 99;
    int completions = 0;
    int completed = 99;
    std::vector<uint8_t> image;
    StructureJobFigures figures;
};

Outcome runStructure(const Case& c, int threads = 0, uint32_t seed = 5, IFillProgress* progress = nullptr,
                     unsigned failures = 0)
{
    Outcome out;
    out.image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(out.image, c);
    surface.SetFailures(failures);
    CStructureFill fill;
    fill.SetThreads(threads);
    FillJobOptions options;
    options.seed = seed;
    out.result = fill.FillJobProc(&surface, progress, [&](int r) { ++out.completions; out.completed = r; }, options);
    out.figures = fill.LastJob();
    EXPECT_EQ(surface.OpenLocks(), 0);
    EXPECT_EQ(surface.Misuses(), 0);
    EXPECT_TRUE(surface.PaddingIntact());
    return out;
}

void paint(Case& c, const std::function<void(int32_t, int32_t, uint8_t*)>& colourAt)
{
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            colourAt(x, y, &c.image[(size_t(y) * c.width + x) * 3]);
}

void set(uint8_t* px, uint8_t b, uint8_t g, uint8_t r)
{
    px[0] = b;
    px[1] = g;
    px[2] = r;
}

const uint8_t* pixel(const std::vector<uint8_t>& image, const Case& c, int32_t x, int32_t y)
{
    return &image[(size_t(y) * c.width + x) * 3];
}

int luma(const uint8_t* px) { return (px[0] + 2 * px[1] + px[2]) / 4; }

// ---- the contract ----

// Colours come from allowed pixels only: a filled colour is an allowed
// pixel's colour, or, in a picture of many colours where none lies within
// the last step's snap, one composed of them; composed colours do occur.
TEST(StructureJob, ChangesOnlyTheHoleAndTakesColoursOnlyFromAllowedPixels)
{
    // Colours unique to each pixel, so that a filled colour names its source.
    Case c = Case(180, 140).hole(70, 50, 36, 30, 44);
    paint(c, [](int32_t x, int32_t y, uint8_t* px) { set(px, uint8_t(x), uint8_t(y), uint8_t((x * 7 + y * 3) & 255)); });
    // A few allowed pixels taken back, and a known pixel in the middle of the hole.
    for (int32_t y = 20; y < 30; ++y)
        for (int32_t x = 40; x < 120; ++x)
            c.src(x, y) = 255;
    c.sel(78, 55) = 0;
    std::set<uint32_t> allowed;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            if (c.src(x, y) != 255 && c.sel(x, y) == 0) {
                const uint8_t* px = pixel(c.image, c, x, y);
                allowed.insert(px[0] | px[1] << 8 | px[2] << 16);
            }
    const std::vector<uint32_t> allowedSorted(allowed.begin(), allowed.end());
    int64_t composed = 0;

    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.completions, 1);
    EXPECT_EQ(out.completed, 0);
    int64_t changed = 0;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            const uint8_t* before = pixel(c.image, c, x, y);
            const uint8_t* after = pixel(out.image, c, x, y);
            if (c.sel(x, y) == 0) {
                ASSERT_TRUE(std::equal(before, before + 3, after)) << "outside the hole at " << x << "," << y;
                continue;
            }
            changed += !std::equal(before, before + 3, after);
            const uint32_t colour = after[0] | after[1] << 8 | after[2] << 16;
            composed += allowed.count(colour) == 0;
            ASSERT_TRUE(fillcolours::TakenOrComposed(allowedSorted, colour))
                << "colour at " << x << "," << y << " is no allowed pixel's, yet one lies within the snap";
        }
    EXPECT_GT(changed, 36 * 30 / 2);
    EXPECT_GT(composed, 0);
    EXPECT_GT(out.figures.levels, 1);
    EXPECT_FALSE(out.figures.exact);

    // Pixels that are not allowed and lie farther from the hole than any
    // patch over it reaches at either scale (four radii at half scale) are
    // no source: other colours there give the same bytes. So do other
    // colours in the hole.
    ASSERT_EQ(out.figures.radius, CStructureFill::RadiusFor(36));
    const int32_t reach = 4 * out.figures.radius + 2;
    Case other = c;
    int64_t repainted = 0;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            const int32_t away = std::max({70 - x, x - 105, 50 - y, y - 79});
            if (c.sel(x, y) != 0 || (c.src(x, y) == 255 && away > reach)) {
                uint8_t* px = &other.image[(size_t(y) * c.width + x) * 3];
                set(px, uint8_t(255 - px[0]), uint8_t(px[1] ^ 0x5a), uint8_t(px[2] + 97));
                repainted += c.sel(x, y) == 0;
            }
        }
    ASSERT_GT(repainted, 800);
    Outcome again = runStructure(other);
    ASSERT_EQ(again.result, 0);
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            if (c.sel(x, y) != 0) {
                const uint8_t* a = pixel(out.image, c, x, y);
                const uint8_t* b = pixel(again.image, c, x, y);
                ASSERT_TRUE(std::equal(a, a + 3, b)) << "the fill at " << x << "," << y << " read a pixel that is not allowed";
            }
}

TEST(StructureJob, WorkAreaIsTheBoxOfHoleAndSourcesGrownByTwoRadii)
{
    // Patches of 11 x 11 pixels, and of 13 x 13 once the hole is more than
    // 160 pixels wide or tall.
    const struct
    {
        int32_t holeW, holeH, radius;
    } cases[] = {{30, 20, 5}, {160, 20, 5}, {161, 20, 6}, {20, 170, 6}};
    for (const auto& h : cases) {
        SCOPED_TRACE(std::to_string(h.holeW) + " x " + std::to_string(h.holeH));
        Case c = Case(400, 300).hole(200, 60, h.holeW, h.holeH, 25);
        const Outcome out = runStructure(c);
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(out.figures.radius, h.radius);
        const int32_t grow = 25 + 2 * h.radius;
        EXPECT_EQ(out.figures.workArea.x, 200 - grow);
        EXPECT_EQ(out.figures.workArea.y, 60 - grow);
        EXPECT_EQ(out.figures.workArea.width, h.holeW + 2 * grow);
        EXPECT_EQ(out.figures.workArea.height, h.holeH + 2 * grow);
        // What the job holds follows the work area, not the image.
        const size_t areaPixels = size_t(out.figures.workArea.width) * out.figures.workArea.height;
        EXPECT_GT(out.figures.peakBytes, areaPixels * 3);
        EXPECT_LT(out.figures.peakBytes, areaPixels * 32);
    }
}

TEST(StructureJob, SameBytesForAnyThreadCountAndForTheSameSeed)
{
    Case c = Case(220, 170, 7).hole(70, 50, 80, 60, 40);
    const Outcome one = runStructure(c, 1, 11);
    ASSERT_EQ(one.result, 0);
    EXPECT_EQ(one.figures.threads, 1);
    for (int threads : {2, 4, 16}) {
        const Outcome many = runStructure(c, threads, 11);
        EXPECT_EQ(many.figures.threads, threads);
        EXPECT_EQ(many.image, one.image) << threads << " threads";
    }
    EXPECT_EQ(runStructure(c, 3, 11).image, one.image);
    EXPECT_NE(runStructure(c, 1, 12).image, one.image) << "the seed makes no difference";
}

TEST(StructureJob, CancelWritesNothingAndCompletesWithMinusOne)
{
    Case c = Case(160, 120).hole(50, 40, 50, 40, 30);
    for (int64_t after : {0, 1, 5}) {
        CountingProgress progress;
        progress.cancelAfter = after;
        const Outcome out = runStructure(c, 2, 5, &progress);
        EXPECT_EQ(out.result, -1) << after;
        EXPECT_EQ(out.completions, 1);
        EXPECT_EQ(out.completed, -1);
        EXPECT_EQ(out.image, c.image) << "cancelled after " << after << " steps";
    }
    CountingProgress progress;
    ASSERT_EQ(runStructure(c, 2, 5, &progress).result, 0);
    EXPECT_EQ(progress.labels, (std::vector<std::string>{kLabelPreparing, kLabelFilling}));
    EXPECT_EQ(progress.steps, progress.upper);
    EXPECT_GT(progress.upper, 5);
}

// A stop requested by another thread (as Esc and Ctrl-C are) while one
// stage of a large hole's job runs ends the job within 100 ms, writing
// nothing. A first job, run to the end, gives each stage's duration; the
// stop then comes halfway through it. Two threads: a batch of the task
// pool then lasts longer than the limit, so a pool that only stops between
// batches is caught.
class StopProgress : public IFillProgress
{
public:
    std::atomic<bool> stop{false};
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t) override {}
    void SetStep(int32_t) override {}
    void StepIt() override {}
    bool IsCancelled() const override { return stop.load(); }
};

TEST(StructureJob, StopInsideEveryStageEndsTheJobWithinALimit)
{
    using Clock = std::chrono::steady_clock;
#if defined(__SANITIZE_ADDRESS__)
    const double limit = 0.4;   // the sanitizers' checks make every task about 4 times as long
#else
    const double limit = 0.1;
#endif
    Case c = Case(800, 640, 9).hole(80, 70, 625, 500, 50);
    CStructureFill fill;
    fill.SetThreads(2);
    FillJobOptions options;
    options.seed = 3;
    std::vector<uint8_t> image = c.image;
    {
        CBufferFillSurface surface = fixtures::surfaceOver(image, c);
        ASSERT_EQ(fill.FillJobProc(&surface, nullptr, {}, options), 0);
    }
    const StructureJobFigures whole = fill.LastJob();
    ASSERT_EQ(whole.lastStage, int32_t(StructureStage::Writing));

    for (StructureStage stage : {StructureStage::Preparing, StructureStage::Exemplar, StructureStage::Coarse,
                                 StructureStage::Finest, StructureStage::Seams, StructureStage::Composing}) {
        const int32_t s = int32_t(stage);
        SCOPED_TRACE(s);
        ASSERT_GT(whole.stageSeconds[s], 0.0);
        StopProgress progress;
        std::mutex mutex;
        std::condition_variable begun;
        bool reached = false;
        std::atomic<int32_t> current{-1};
        fill.SetStageObserver([&](StructureStage now) {
            current.store(int32_t(now));
            std::lock_guard<std::mutex> lock(mutex);
            reached |= now == stage;
            begun.notify_all();
        });
        Clock::time_point requested;
        int32_t stageAtRequest = -1;
        std::thread requester([&] {
            std::unique_lock<std::mutex> lock(mutex);
            begun.wait(lock, [&] { return reached; });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(whole.stageSeconds[s] / 2));
            stageAtRequest = current.load();
            requested = Clock::now();
            progress.stop.store(true);
        });
        image = c.image;
        int completed = 99;
        Clock::time_point ended;
        {
            CBufferFillSurface surface = fixtures::surfaceOver(image, c);
            fill.FillJobProc(&surface, &progress, [&](int r) { completed = r; ended = Clock::now(); }, options);
        }
        requester.join();
        fill.SetStageObserver({});
        EXPECT_EQ(stageAtRequest, s) << "the stop came outside the stage";
        EXPECT_EQ(completed, -1);
        EXPECT_EQ(image, c.image);
        EXPECT_LT(std::chrono::duration<double>(ended - requested).count(), limit)
            << "stage " << s << " lasts " << whole.stageSeconds[s] << " s";
    }
}

// The bar moves with the work through every stage of a large hole's job:
// no stretch without a step (at the start, between two steps, or before
// the end) lasts a tenth of the job.
class TimedProgress : public IFillProgress
{
public:
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> steps;
    int32_t upper = 0;
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t high) override { upper = high; }
    void SetStep(int32_t) override {}
    void StepIt() override { steps.push_back(Clock::now()); }
};

TEST(StructureJob, ProgressMovesThroughEveryStage)
{
    Case c = Case(800, 640, 9).hole(80, 70, 625, 500, 50);
    TimedProgress progress;
    std::vector<uint8_t> image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(image, c);
    CStructureFill fill;
    fill.SetThreads(2);
    FillJobOptions options;
    options.seed = 3;
    const TimedProgress::Clock::time_point start = TimedProgress::Clock::now();
    TimedProgress::Clock::time_point end;
    ASSERT_EQ(fill.FillJobProc(&surface, &progress, [&](int) { end = TimedProgress::Clock::now(); }, options), 0);
    ASSERT_EQ(int64_t(progress.steps.size()), progress.upper);
    ASSERT_GE(progress.upper, 100);
    std::vector<TimedProgress::Clock::time_point> events{start};
    events.insert(events.end(), progress.steps.begin(), progress.steps.end());
    events.push_back(end);
    const double whole = std::chrono::duration<double>(end - start).count();
    double longest = 0;
    std::size_t at = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const double gap = std::chrono::duration<double>(events[i] - events[i - 1]).count();
        if (gap > longest) {
            longest = gap;
            at = i - 1;
        }
    }
    EXPECT_LT(longest, 0.1 * whole) << "no step for " << longest << " s of " << whole << " s after step " << at;
}

// The same bytes for any thread count on a hole large enough that the
// membranes, the exemplar fill's search and the scan of the masks are cut
// into many tasks.
TEST(StructureJob, SameBytesForAnyThreadCountOnALargeHole)
{
    Case c = Case(800, 640, 4).hole(250, 200, 300, 240, 50);
    const Outcome one = runStructure(c, 1, 21);
    ASSERT_EQ(one.result, 0);
    EXPECT_NE(one.image, c.image);
    for (int threads : {3, 8, 15}) {
        const Outcome many = runStructure(c, threads, 21);
        EXPECT_EQ(many.image, one.image) << threads << " threads";
    }
}

// Where many source patches match equally well (flat colour), the exemplar
// fill takes the first of them in its list whichever thread searched it;
// runs of many threads, where the chunks of the search end in any order,
// give the bytes of one thread.
TEST(StructureJob, SameBytesForAnyThreadCountWhereManyPatchesTie)
{
    Case c = Case(640, 480, 2).hole(200, 240, 240, 180, 60);
    paint(c, [](int32_t x, int32_t y, uint8_t* px) {
        const bool upper = y < 270 || (x / 37 + y / 29) % 7 == 0;
        set(px, upper ? 30 : 200, upper ? 90 : 180, upper ? 160 : 60);
    });
    const Outcome one = runStructure(c, 1, 4);
    ASSERT_EQ(one.result, 0);
    for (int round = 0; round < 4; ++round)
        for (int threads : {8, 15}) {
            const Outcome many = runStructure(c, threads, 4);
            ASSERT_EQ(many.image, one.image) << threads << " threads, round " << round;
        }
}

struct StructureFailure
{
    std::string name;
    unsigned failures;
    std::function<void(Case&)> spoil;
};

class StructureJobFailure : public ::testing::TestWithParam<StructureFailure> {};

TEST_P(StructureJobFailure, LeavesTheImageAndCompletesOnce)
{
    Case c = Case(80, 60).hole(30, 20, 16, 12, 15);
    if (GetParam().spoil)
        GetParam().spoil(c);
    const Outcome out = runStructure(c, 2, 5, nullptr, GetParam().failures);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.completions, 1);
    EXPECT_EQ(out.completed, -1);
    EXPECT_EQ(out.image, c.image);
}

INSTANTIATE_TEST_SUITE_P(Table, StructureJobFailure,
    ::testing::Values(
        StructureFailure{"MaskLockFails", CBufferFillSurface::kFailMasks, nullptr},
        StructureFailure{"ImageReadLockFails", CBufferFillSurface::kFailImageRead, nullptr},
        StructureFailure{"ImageWriteLockFails", CBufferFillSurface::kFailImageWrite, nullptr},
        StructureFailure{"StoreFails", CBufferFillSurface::kFailStore, nullptr},
        StructureFailure{"NoSelectedPixel", 0, [](Case& c) { std::fill(c.selection.begin(), c.selection.end(), 0); }},
        StructureFailure{"NoAllowedSource", 0, [](Case& c) { std::fill(c.sourceMask.begin(), c.sourceMask.end(), 255); }}),
    [](const ::testing::TestParamInfo<StructureFailure>& info) { return info.param.name; });

TEST(StructureJob, NoSurfaceOnlyCompletes)
{
    CStructureFill fill;
    int completed = 99;
    EXPECT_EQ(fill.FillJobProc(nullptr, nullptr, [&](int r) { completed = r; }), -1);
    EXPECT_EQ(completed, -1);
}

TEST(StructureJob, SourceBandThinnerThanAPatchIsFilledPixelByPixel)
{
    // A band of 2 pixels holds no whole 11 x 11 patch of allowed pixels.
    Case c = Case(60, 50).hole(20, 20, 10, 8, 2);
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.completions, 1);
    EXPECT_TRUE(out.figures.exact);
    EXPECT_NE(out.image, c.image);
}

// ---- what it is for ----

// A straight edge between two flat colours, and a dark line 3 pixels wide on
// a light ground, both slanting through the hole: in every column of the
// hole the edge (or the line's middle) must lie within 2 pixels of where it
// runs in the original, also at the far side.
struct CrossingCase
{
    std::string name;
    bool line;          // a line of 3 px instead of an edge
    double slope;       // rows per column
    int32_t holeX, holeY, holeW, holeH;
};

class StructureCrossing : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(StructureCrossing, ContinuesThroughTheHole)
{
    const CrossingCase& p = GetParam();
    Case c = Case(200, 160).hole(p.holeX, p.holeY, p.holeW, p.holeH, 50);
    auto rowAt = [&](double x) { return 80.0 + p.slope * (x - 100.0); };
    paint(c, [&](int32_t x, int32_t y, uint8_t* px) {
        const double d = (y + 0.5) - rowAt(x + 0.5);
        const bool dark = p.line ? std::fabs(d) < 1.5 : d > 0;
        if (dark) {
            set(px, 40, 50, 60);
        } else {
            set(px, 200, 210, 190);
        }
    });
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    double worst = 0;
    for (int32_t x = p.holeX; x < p.holeX + p.holeW; ++x) {
        // Middle of the dark pixels of the column near the true course.
        double sum = 0;
        int32_t count = 0, first = -1;
        for (int32_t y = 0; y < c.height; ++y) {
            if (luma(pixel(out.image, c, x, y)) >= 128)
                continue;
            if (first < 0)
                first = y;
            sum += y + 0.5;
            ++count;
        }
        ASSERT_GT(count, 0) << "column " << x << " has lost the dark side";
        const double found = p.line ? sum / count : first;
        const double expected = p.line ? rowAt(x + 0.5) : std::ceil(rowAt(x + 0.5) - 0.5);
        worst = std::max(worst, std::fabs(found - expected));
        if (p.line) {
            EXPECT_LE(count, 6) << "column " << x << ": the line has spread";
        }
    }
    EXPECT_LE(worst, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Table, StructureCrossing,
    ::testing::Values(
        CrossingCase{"LevelEdge", false, 0.0, 70, 55, 60, 50},
        CrossingCase{"SlantedEdge", false, 0.3, 70, 50, 60, 60},
        CrossingCase{"SteepEdge", false, -0.8, 80, 50, 40, 60},
        CrossingCase{"SlantedLine", true, 0.25, 75, 55, 50, 50},
        CrossingCase{"SteepLine", true, -1.5, 85, 50, 30, 60},
        CrossingCase{"LevelLine", true, 0.0, 70, 60, 60, 40}),
    [](const ::testing::TestParamInfo<CrossingCase>& info) { return info.param.name; });

// Vertical stripes (and holes at an edge of the image): the fill keeps the
// period and its phase, so almost every pixel is the original's.
struct PeriodCase
{
    std::string name;
    int32_t period;   // even
    int32_t holeX, holeY, holeW, holeH;
};

class StructurePeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(StructurePeriod, KeepsThePeriod)
{
    const PeriodCase& p = GetParam();
    Case c = Case(180, 140).hole(p.holeX, p.holeY, p.holeW, p.holeH, 40);
    paint(c, [&p](int32_t x, int32_t, uint8_t* px) {
        if ((x / (p.period / 2)) % 2 == 0) {
            set(px, 30, 90, 160);
        } else {
            set(px, 220, 200, 40);
        }
    });
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    int64_t holePixels = 0, wrong = 0;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            if (c.sel(x, y) == 0)
                continue;
            ++holePixels;
            const uint8_t* a = pixel(out.image, c, x, y);
            const uint8_t* b = pixel(c.image, c, x, y);
            wrong += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 30;
        }
    EXPECT_LE(wrong, holePixels / 50) << wrong << " of " << holePixels << " pixels off the period";
}

INSTANTIATE_TEST_SUITE_P(Table, StructurePeriod,
    ::testing::Values(
        PeriodCase{"Middle", 12, 60, 40, 50, 50},
        PeriodCase{"MiddlePeriodOfEight", 8, 60, 40, 50, 50},
        PeriodCase{"MiddleShortPeriod", 6, 60, 40, 50, 50},
        PeriodCase{"TopLeftCorner", 10, 0, 0, 40, 36},
        PeriodCase{"RightEdge", 6, 150, 50, 30, 40},
        PeriodCase{"BottomEdge", 12, 70, 110, 40, 30}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// A flat area stays flat: its hole's own pixels, and beside the hole a
// strip of another colour that is not allowed as a source, must neither be
// copied nor tint the fill where it meets the hole's outline (the seam's
// colour offset is measured on allowed pixels only).
struct FlatCase
{
    std::string name;
    int32_t stripX, stripY, stripW, stripH;   // not allowed, another colour
};

class StructureFlat : public ::testing::TestWithParam<FlatCase> {};

TEST_P(StructureFlat, StaysFlat)
{
    const FlatCase& p = GetParam();
    Case c = Case(120, 100).hole(30, 30, 50, 40, 30);
    paint(c, [](int32_t, int32_t, uint8_t* px) { set(px, 17, 130, 201); });
    // The hole's own pixels differ: they must not leak into the fill.
    for (int32_t y = 30; y < 70; ++y)
        for (int32_t x = 30; x < 80; ++x)
            set(&c.image[(size_t(y) * c.width + x) * 3], 255, 0, 0);
    for (int32_t y = p.stripY; y < p.stripY + p.stripH; ++y)
        for (int32_t x = p.stripX; x < p.stripX + p.stripW; ++x) {
            set(&c.image[(size_t(y) * c.width + x) * 3], 240, 20, 60);
            c.src(x, y) = 255;
        }
    if (p.stripW > 0) {
        // Far from the hole, lone allowed pixels in colours from the ground's
        // to the strip's: no whole patch holds them, but a fill tinted by the
        // strip would find its colours among theirs.
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                c.src(x, y) = 255;
        for (int32_t i = 0; i < 30; ++i) {
            const int32_t x = 4 * i;
            set(&c.image[(size_t(2) * c.width + x) * 3], uint8_t(17 + (240 - 17) * i / 29),
                uint8_t(130 - (130 - 20) * i / 29), uint8_t(201 - (201 - 60) * i / 29));
            c.src(x, 2) = 0;
        }
    }
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            const uint8_t* px = pixel(out.image, c, x, y);
            if (c.sel(x, y) == 0) {
                ASSERT_TRUE(std::equal(px, px + 3, pixel(c.image, c, x, y))) << "outside the hole at " << x << "," << y;
                continue;
            }
            ASSERT_TRUE(px[0] == 17 && px[1] == 130 && px[2] == 201) << "at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Table, StructureFlat,
    ::testing::Values(
        FlatCase{"Plain", 0, 0, 0, 0},
        FlatCase{"StripAlongTheTopEdge", 20, 20, 70, 10},
        FlatCase{"StripAlongTheLeftEdge", 22, 25, 8, 50}),
    [](const ::testing::TestParamInfo<FlatCase>& info) { return info.param.name; });


// Mean Sobel gradient of the luminance over the pixels whose 3 x 3
// neighbourhood lies inside the image and for which inside(x, y) holds.
double meanGradient(const std::vector<uint8_t>& image, const Case& c, const std::function<bool(int32_t, int32_t)>& inside)
{
    double sum = 0;
    int64_t count = 0;
    for (int32_t y = 1; y + 1 < c.height; ++y)
        for (int32_t x = 1; x + 1 < c.width; ++x) {
            if (!inside(x, y))
                continue;
            auto at = [&](int32_t dx, int32_t dy) { return double(luma(pixel(image, c, x + dx, y + dy))); };
            const double gx = at(1, -1) + 2 * at(1, 0) + at(1, 1) - at(-1, -1) - 2 * at(-1, 0) - at(-1, 1);
            const double gy = at(-1, 1) + 2 * at(0, 1) + at(1, 1) - at(-1, -1) - 2 * at(0, -1) - at(1, -1);
            sum += std::sqrt(gx * gx + gy * gy);
            ++count;
        }
    return count > 0 ? sum / double(count) : 0.0;
}

// Share of the pixels where inside() holds that lie on a thin line: darker,
// or brighter, than both neighbours across a row or a column by more than
// `step` luma levels.
double thinLineShare(const std::vector<uint8_t>& image, const Case& c, const std::function<bool(int32_t, int32_t)>& inside,
                     int step)
{
    int64_t lines = 0, count = 0;
    for (int32_t y = 1; y + 1 < c.height; ++y)
        for (int32_t x = 1; x + 1 < c.width; ++x) {
            if (!inside(x, y))
                continue;
            ++count;
            const int v = luma(pixel(image, c, x, y));
            for (const auto& d : {std::make_pair(1, 0), std::make_pair(0, 1)}) {
                const int a = luma(pixel(image, c, x - d.first, y - d.second)) - v;
                const int b = luma(pixel(image, c, x + d.first, y + d.second)) - v;
                if ((a > step && b > step) || (a < -step && b < -step)) {
                    ++lines;
                    break;
                }
            }
        }
    return count > 0 ? double(lines) / double(count) : 0.0;
}

// A smooth, slightly noisy slope (a sky, a wall in soft light) in a large
// hole: the copies come from lighter and darker places, and where they
// meet the fill draws no thin dark or bright line that the picture around
// the hole does not have.
TEST(StructureJob, NoThinLinesWhereCopiesMeet)
{
    Case c = Case(320, 280).hole(60, 60, 200, 160, 50);
    uint32_t h = 777u;
    paint(c, [&h](int32_t x, int32_t y, uint8_t* px) {
        h = h * 1664525u + 1013904223u;
        const int noise = int(h >> 29) - 4;   // -4 .. 3
        const int v = 50 + x / 2 + y / 3 + int(12.0 * std::sin(x * 0.05) * std::cos(y * 0.04)) + noise;
        set(px, uint8_t(std::clamp(v, 0, 255)), uint8_t(std::clamp(v + 20, 0, 255)), uint8_t(std::clamp(v + 35, 0, 255)));
    });
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    auto inHole = [&](int32_t x, int32_t y) { return c.sel(x, y) != 0; };
    auto around = [&](int32_t x, int32_t y) { return c.sel(x, y) == 0 && c.src(x, y) == 0; };
    const double inside = thinLineShare(out.image, c, inHole, 4);
    const double outside = thinLineShare(c.image, c, around, 4);
    EXPECT_LE(inside, 1.5 * outside + 0.002) << "around the hole: " << outside;
}

// The fill's gradient inside the hole against the texture's around it. A
// hole over 160 px wide is filled from larger patches, far inside from the
// copies' own colours rather than a smooth guess, and gets the copies'
// grain back stronger: no more than 1.3 times the texture's own.
struct GrainCase
{
    int32_t side;      // of the square hole
    double atMost;     // the gradient ratio's upper bound
};

class StructureGrain : public ::testing::TestWithParam<GrainCase>
{
};

// A fine grain (every pixel drawn apart) fills a hole whose inside no patch
// can predict: the votes there disagree, and their mean alone would be a
// blur. The fill keeps the grain about as strong as around the hole, not
// weaker and not stronger.
TEST_P(StructureGrain, KeepsTheGrainOfATexture)
{
    const GrainCase& g = GetParam();
    const int32_t side = 2 * 45 + g.side;
    Case c = Case(side, side).hole(45, 45, g.side, g.side, 40);
    uint32_t h = 12345u;
    paint(c, [&h](int32_t x, int32_t y, uint8_t* px) {
        h = h * 1664525u + 1013904223u;
        const int grain = int(h >> 25) - 64;   // -64 .. 63
        const int v = 120 + x / 5 - y / 6 + grain;
        set(px, uint8_t(std::clamp(v - 10, 0, 255)), uint8_t(std::clamp(v, 0, 255)), uint8_t(std::clamp(v + 15, 0, 255)));
    });
    const Outcome out = runStructure(c);
    ASSERT_EQ(out.result, 0);
    const int32_t end = 45 + g.side;
    auto inHole = [&](int32_t x, int32_t y) { return x > 45 && x < end - 1 && y > 45 && y < end - 1; };
    auto around = [&](int32_t x, int32_t y) {
        const bool near = x >= 25 && x < end + 20 && y >= 25 && y < end + 20;
        return near && !(x >= 44 && x < end + 1 && y >= 44 && y < end + 1);
    };
    const double ratio = meanGradient(out.image, c, inHole) / meanGradient(c.image, c, around);
    EXPECT_GE(ratio, 0.8);
    EXPECT_LE(ratio, g.atMost);
}

INSTANTIATE_TEST_SUITE_P(Table, StructureGrain,
                         ::testing::Values(GrainCase{60, 1.2}, GrainCase{170, 1.3}));

} // namespace
