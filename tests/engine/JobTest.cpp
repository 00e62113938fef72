// The job's frame: failures, progress, cancelling, memory, row strides and
// the visit rules that can be seen from outside.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "CFillRandom.h"
#include "EngineFixtures.h"
#include "TargetOrder.h"

namespace {

using fixtures::Case;

// Writes down what the job reports, call by call, so a test can compare whole sequences rather
// than final states. It doubles as the cancel switch: StepIt counts, and IsCancelled compares that
// count with cancelAfter.
class RecordingProgress : public IFillProgress
{
public:
    std::vector<std::string> labels;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<int32_t> stepSizes;
    int64_t steps = 0;
    int64_t cancelAfter = -1;   // steps after which IsCancelled turns true

    void SetLabel(const char* text) override { labels.emplace_back(text); }
    void SetRange(int32_t lower, int32_t upper) override { ranges.emplace_back(lower, upper); }
    void SetStep(int32_t step) override { stepSizes.push_back(step); }
    void StepIt() override { ++steps; }
    // A negative cancelAfter, the default, means the job is not cancelled. With 0 the first query
    // already answers true; with 300 it turns true once the 300th StepIt has come in, and stays
    // true because steps does not go down.
    bool IsCancelled() const override { return cancelAfter >= 0 && steps >= cancelAfter; }
};

// ---- failures: image untouched, completion once with -1, locks balanced ----

struct FailureCase
{
    std::string name;
    // Failure bits handed to CBufferFillSurface::SetFailures. Rows that spoil the masks instead
    // pass 0, so the surface itself works normally there.
    unsigned failures;
    std::function<void(Case&)> spoil;   // changes to the masks
    std::vector<std::string> labels;    // labels the job must show
};

class JobFailure : public ::testing::TestWithParam<FailureCase> {};

// Runs one job per table row against a surface that fails at one chosen point, or on masks that
// leave nothing to do. Whatever the cause, the outside view must be the same: result -1, one
// completion carrying that -1, unchanged pixels and each lock released. What differs between rows
// is how far the labels got.
TEST_P(JobFailure, LeavesImageUnchangedAndCompletesOnce)
{
    const FailureCase& p = GetParam();
    Case c = Case(40, 30).hole(15, 10, 8, 6, 6);
    // The masks have to be spoiled before the surface is laid over the case below. An empty
    // function, from the nullptr rows, leaves them as built.
    if (p.spoil)
        p.spoil(c);
    // The job works on this copy, while c.image stays as the original that the result is compared
    // with.
    std::vector<uint8_t> image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(image, c);
    surface.SetFailures(p.failures);
    RecordingProgress progress;
    CFillEngine engine;
    // 99 is no result the job gives here, so a completion that did not come cannot pass for one
    // that delivered -1.
    int completions = 0, completed = 99;
    FillJobOptions options;
    options.seed = 3;
    const int result = engine.FillJobProc(&surface, &progress, [&](int r) { ++completions; completed = r; }, options);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(completed, -1);
    EXPECT_EQ(image, c.image);
    EXPECT_EQ(surface.OpenLocks(), 0);
    // Misuses counts calls that break the lock protocol, such as an unlock without a lock.
    // Balanced locks alone would not show those.
    EXPECT_EQ(surface.Misuses(), 0);
    EXPECT_EQ(progress.labels, p.labels);
}

const std::vector<std::string> kPreparingOnly{kLabelPreparing};
const std::vector<std::string> kBothLabels{kLabelPreparing, kLabelFilling};

// The labels pin down the phase in which each failure strikes. Failing to lock the masks or read
// the image, or finding no target or no source, ends the job while it is still preparing. Failures
// of the write lock or the store come after the filling label, so these two rows prove that a job
// which got that far still leaves the image alone.
INSTANTIATE_TEST_SUITE_P(Table, JobFailure,
    ::testing::Values(
        FailureCase{"MaskLockFails", CBufferFillSurface::kFailMasks, nullptr, kPreparingOnly},
        FailureCase{"ImageReadLockFails", CBufferFillSurface::kFailImageRead, nullptr, kPreparingOnly},
        FailureCase{"ImageWriteLockFails", CBufferFillSurface::kFailImageWrite, nullptr, kBothLabels},
        FailureCase{"StoreFails", CBufferFillSurface::kFailStore, nullptr, kBothLabels},
        FailureCase{"NoSelectedPixel", 0, [](Case& c) { std::fill(c.selection.begin(), c.selection.end(), 0); }, kPreparingOnly},
        FailureCase{"NoAllowedSource", 0, [](Case& c) { std::fill(c.sourceMask.begin(), c.sourceMask.end(), 255); }, kPreparingOnly}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(JobFrame, NoDocumentOnlyCompletes)
{
    // Without a surface there is nothing to prepare, so not even the first label may appear, yet
    // the caller still gets its one completion with -1.
    CFillEngine engine;
    RecordingProgress progress;
    int completions = 0, completed = 99;
    EXPECT_EQ(engine.FillJobProc(nullptr, &progress, [&](int r) { ++completions; completed = r; }), -1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(completed, -1);
    EXPECT_TRUE(progress.labels.empty());
    // No completion callback and no progress are fine too.
    EXPECT_EQ(engine.FillJobProc(nullptr, nullptr, FillCompletion()), -1);
}

// Masks whose rows or sizes cannot be read safely are refused, not read.
TEST(JobFrame, UnreadableMasksAreRefused)
{
    // A surface whose mask lock succeeds but describes rows that must not be read. Each variant
    // breaks one property of two otherwise valid 10 x 10 masks, which lie at bytes 0 to 99 and 100
    // to 199 of the same buffer.
    struct BadMasks : IFillSurface
    {
        std::vector<uint8_t> bytes = std::vector<uint8_t>(400, 0);
        int variant = 0;
        int unlocks = 0;
        bool imageLocked = false;
        bool LockMasks(PixelRows& s, PixelRows& m) override
        {
            s = PixelRows{bytes.data(), 10, 10, 10};
            m = PixelRows{bytes.data() + 100, 10, 10, 10};
            switch (variant) {
            case 0: s.stride = 5; break;          // rows shorter than the width
            case 1: m.width = 9; break;           // masks of different sizes
            case 2: m.scan0 = nullptr; break;
            case 3: s.width = 0; m.width = 0; break;
            // Variant 4: both heights are negative and equal, so a check that merely compares the
            // two masks would let them through.
            default: s.height = -3; m.height = -3; break;
            }
            // With a target present and each source byte allowing its pixel, the job cannot end
            // for lack of targets or sources. The bad geometry is left as the reason for the -1.
            bytes[0] = 255;   // one target; the source mask is all 0
            return true;
        }
        void UnlockMasks() override { ++unlocks; }
        // Returning false would also make the job end with -1, so the result alone cannot tell a
        // refusal of the masks from a later failure here. The flag separates the two.
        bool LockImage(const FillRect&, bool, PixelRows&) override { imageLocked = true; return false; }
        bool UnlockImage() override { return false; }
    };
    for (int v = 0; v < 5; ++v) {
        BadMasks surface;
        surface.variant = v;
        CFillEngine engine;
        FillJobOptions options;
        options.seed = 1;
        EXPECT_EQ(engine.FillJobProc(&surface, nullptr, nullptr, options), -1) << "variant " << v;
        // LockMasks returned true, so the engine owes exactly one unlock even though it rejects
        // what it was given.
        EXPECT_EQ(surface.unlocks, 1) << "variant " << v;
        EXPECT_FALSE(surface.imageLocked) << "variant " << v;
    }
}

TEST(JobFrame, ImageRowsOfTheWrongSizeAreNotRead)
{
    // Takes a real lock through the base class and then reports a stride one byte shorter than the
    // pixels of a row. For a locked area 30 pixels wide that is 89 bytes instead of 90.
    struct ShortRows : CBufferFillSurface
    {
        using CBufferFillSurface::CBufferFillSurface;
        bool LockImage(const FillRect& a, bool w, PixelRows& rows) override
        {
            const bool ok = CBufferFillSurface::LockImage(a, w, rows);
            rows.stride = rows.width * 3 - 1;
            return ok;
        }
    };
    Case c = Case(30, 20).hole(10, 8, 5, 4, 5);
    std::vector<uint8_t> image = c.image;
    ShortRows surface(image.data(), 90, 30, 20, c.selection.data(), 30, c.sourceMask.data(), 30);
    CFillEngine engine;
    EXPECT_EQ(engine.FillJobProc(&surface, nullptr, nullptr), -1);
    // The base class did grant the lock, so refusing its rows must still release it.
    EXPECT_EQ(surface.OpenLocks(), 0);
    EXPECT_EQ(image, c.image);
}

// ---- progress ----

TEST(JobProgress, LabelsRangeAndOneStepPerVisit)
{
    // The hole is one pixel high, so its width is the number of targets, and VisitSequenceLength
    // of that width gives the expected visits: 1 for one target, 3 for two.
    for (int32_t holeW : {1, 2, 5, 10}) {
        Case c = Case(30, 20).hole(10, 8, holeW, 1, 5);
        RecordingProgress progress;
        const fixtures::EngineRun run = fixtures::runEngine(c, 17, CFillEngine::kDefaultMargin, &progress);
        ASSERT_EQ(run.result, 0);
        const int64_t visits = VisitSequenceLength(holeW);
        EXPECT_EQ(progress.labels, kBothLabels);
        ASSERT_EQ(progress.ranges.size(), 1u);
        // The upper bound equals the number of steps that follow, and with a step size of 1 the
        // bar ends exactly at its end.
        EXPECT_EQ(progress.ranges[0], std::make_pair(0, int32_t(visits)));
        EXPECT_EQ(progress.stepSizes, std::vector<int32_t>{1});
        EXPECT_EQ(progress.steps, visits);
        EXPECT_EQ(run.figures.visits, visits);
    }
}

TEST(JobProgress, RangeIsTheWholeVisitSequenceFor100Targets)
{
    Case c = Case(40, 30).hole(10, 10, 10, 10, 6);
    RecordingProgress progress;
    const fixtures::EngineRun run = fixtures::runEngine(c, 1, CFillEngine::kDefaultMargin, &progress);
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(progress.ranges.size(), 1u);
    // A literal number, unlike the test above, which takes its expectation from
    // VisitSequenceLength and would follow a change there. The hole has 10 x 10 = 100 targets; if
    // the sequence length changes, this line fails.
    EXPECT_EQ(progress.ranges[0].second, 381);
    EXPECT_EQ(progress.steps, 381);
}

TEST(JobProgress, CancelledJobWritesNothing)
{
    // 120 targets make 461 visits; the flag is read before every visit and
    // once more after the last, so no visit runs after a cancel and a late
    // cancel still arrives before write-back.
    for (int64_t after : {0, 1, 300, 460}) {
        // The hole has 12 x 10 = 120 targets. Of the cancel points, 0 stops the job before its
        // first visit and 460 stops it with one of the 461 visits left.
        Case c = Case(40, 30).hole(12, 10, 12, 10, 6);
        RecordingProgress progress;
        progress.cancelAfter = after;
        const fixtures::EngineRun run = fixtures::runEngine(c, 1, CFillEngine::kDefaultMargin, &progress);
        EXPECT_EQ(run.result, -1) << after;
        EXPECT_EQ(run.completions, 1);
        EXPECT_EQ(run.completedWith, -1);
        EXPECT_EQ(run.image, c.image) << after;
        // Each visit makes one step, so a count equal to cancelAfter means that no further visit
        // ran once the flag had turned true.
        EXPECT_EQ(progress.steps, after) << "visits after the cancel";
    }
}

// ---- memory ----

TEST(JobMemory, WorkingMemoryBeyondTheBudgetEndsTheJobCleanly)
{
    const Case c = Case(60, 50).hole(20, 20, 14, 10, 10);
    // An unlimited run first measures the peak. That figure serves as the exact limit below, and
    // this run's image as the expected result when the budget suffices.
    const fixtures::EngineRun full = fixtures::runEngine(c, 4);
    ASSERT_EQ(full.result, 0);
    const size_t peak = full.figures.peakBytes;
    ASSERT_GT(peak, 0u);

    // The last two budgets mark the border: one byte less than the peak must fail, the peak itself
    // must succeed. This holds only if the reported peak counts memory the same way as the budget
    // check does.
    for (size_t budget : {size_t(1), peak / 2, peak - 1, peak}) {
        std::vector<uint8_t> image = c.image;
        CBufferFillSurface surface = fixtures::surfaceOver(image, c);
        CFillEngine engine;
        // The thread count of the measuring run is repeated so that its peak applies to this run
        // as well.
        engine.SetThreads(full.figures.threads);
        engine.SetMemoryBudget(budget);
        int completions = 0;
        FillJobOptions options;
        options.seed = 4;
        const int result = engine.FillJobProc(&surface, nullptr, [&](int) { ++completions; }, options);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(surface.OpenLocks(), 0);
        if (budget >= peak) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(image, full.image);
        } else {
            EXPECT_EQ(result, -1) << "budget " << budget;
            EXPECT_EQ(image, c.image) << "budget " << budget;
        }
    }
}

// The engine keeps no trace of a failed job: the next one is exact again.
TEST(JobMemory, EngineIsReusableAfterFailures)
{
    const Case c = Case(40, 30).hole(12, 10, 8, 6, 6);
    const ReferenceOutcome ref = RunReferenceFill(c.reference(), 8);
    // One engine serves all three rounds, while surface and image are new each time. Anything left
    // over from a failed round could therefore come from the engine alone.
    CFillEngine engine;
    FillJobOptions options;
    options.seed = 8;
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> image = c.image;
        CBufferFillSurface surface = fixtures::surfaceOver(image, c);
        // Round 0 fails at the write lock, round 1 at a budget of 64 bytes, and round 2 has
        // neither obstacle. The budget must be set back to 0 for round 2, since the engine keeps
        // its setting between jobs.
        engine.SetMemoryBudget(round == 1 ? 64 : 0);
        surface.SetFailures(round == 0 ? unsigned(CBufferFillSurface::kFailImageWrite) : 0u);
        const int result = engine.FillJobProc(&surface, nullptr, nullptr, options);
        if (round == 2) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(image, ref.image);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(image, c.image);
        }
    }
}

// ---- rows and strides ----

TEST(JobRows, PaddedAndBottomUpRowsGiveTheSameResult)
{
    // Stores the same picture in buffers of different layout and expects the bytes of the
    // reference each time. The odd width of 37 gives image rows of 111 bytes, so even the unpadded
    // layout has no rounded row length.
    const Case c = Case(37, 23).hole(11, 7, 9, 8, 7);
    const ReferenceOutcome ref = RunReferenceFill(c.reference(), 12);
    struct Layout
    {
        std::ptrdiff_t imagePad;
        std::ptrdiff_t maskPad;
        bool bottomUp;
    };
    for (const Layout l : {Layout{0, 0, false}, Layout{1, 3, false}, Layout{5, 1, true}}) {
        const std::ptrdiff_t is = c.width * 3 + l.imagePad, ms = c.width + l.maskPad;
        // The filler bytes are chosen to show up. 0x77 is nonzero and not 255, so a padding byte
        // read as a mask would count as a selected pixel or an allowed source and change the
        // result; 0x5A reveals writes into the image padding.
        std::vector<uint8_t> image(size_t(is) * c.height, 0x5A), sel(size_t(ms) * c.height, 0x77),
            src(size_t(ms) * c.height, 0x77);
        // Maps a picture row to its place in memory. Bottom-up, row 0 of the 23 rows is stored as
        // row 22 and the last one as row 0.
        auto row = [&](int32_t y) { return l.bottomUp ? c.height - 1 - y : y; };
        for (int32_t y = 0; y < c.height; ++y) {
            std::memcpy(&image[size_t(row(y) * is)], &c.image[size_t(y) * c.width * 3], size_t(c.width) * 3);
            std::memcpy(&sel[size_t(row(y) * ms)], &c.selection[size_t(y) * c.width], size_t(c.width));
            std::memcpy(&src[size_t(row(y) * ms)], &c.sourceMask[size_t(y) * c.width], size_t(c.width));
        }
        // The surface is given the address of picture row 0 and a signed stride. In the bottom-up
        // layout the stride is 111 + 5 = 116 bytes, so row 0 starts at byte 22 * 116 = 2552 and
        // each next row lies 116 bytes lower.
        uint8_t* image0 = &image[size_t(row(0) * is)];
        const std::ptrdiff_t sign = l.bottomUp ? -1 : 1;
        CBufferFillSurface surface(image0, sign * is, c.width, c.height, &sel[size_t(row(0) * ms)], sign * ms,
                                   &src[size_t(row(0) * ms)], sign * ms);
        CFillEngine engine;
        FillJobOptions options;
        options.seed = 12;
        ASSERT_EQ(engine.FillJobProc(&surface, nullptr, nullptr, options), 0);
        EXPECT_TRUE(surface.PaddingIntact());
        for (int32_t y = 0; y < c.height; ++y) {
            EXPECT_EQ(0, std::memcmp(&image[size_t(row(y) * is)], &ref.image[size_t(y) * c.width * 3], size_t(c.width) * 3))
                << "row " << y;
            // Checks the caller's own buffer, in addition to the surface's PaddingIntact: the
            // bytes after each row must still hold the filler.
            for (std::ptrdiff_t i = c.width * 3; i < is; ++i)
                EXPECT_EQ(image[size_t(row(y) * is + i)], 0x5A) << "padding of row " << y;
        }
    }
}

// ---- what a visit does, seen from outside ----

TEST(JobVisits, EveryFilledPixelIsACopyOfAnAllowedOriginalPixel)
{
    // Selected pixels that are also allowed: what they give is their colour
    // from the start of the job, never one the job wrote.
    Case c = Case(44, 36, 13).hole(12, 10, 16, 14, 6);
    // These bounds are exactly the hole above, so the added sources all lie on selected pixels,
    // which the job overwrites while other visits may still draw from them.
    for (int32_t y = 10; y < 24; ++y)
        for (int32_t x = 12; x < 28; ++x)
            if ((x * y) % 5 == 0)
                c.src(x, y) = 0;
    const fixtures::EngineRun run = fixtures::runEngine(c, 14);
    ASSERT_EQ(run.result, 0);
    // Holds the index of the last visit to each pixel, or -1 for none. Later visits overwrite
    // earlier entries, and the last one decides the final colour.
    std::vector<int> lastVisit(size_t(c.width) * c.height, -1);
    for (size_t i = 0; i < run.trace.size(); ++i) {
        const FillVisitRecord& v = run.trace[i];
        ASSERT_NE(c.sel(v.target.x, v.target.y), 0);
        ASSERT_NE(c.src(v.source.x, v.source.y), 255) << "source not allowed";
        lastVisit[size_t(v.target.y) * c.width + v.target.x] = int(i);
    }
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            const size_t at = size_t(y) * c.width + x;
            const uint8_t* got = &run.image[at * 3];
            if (c.sel(x, y) == 0) {
                ASSERT_EQ(0, std::memcmp(got, &c.image[at * 3], 3)) << "pixel outside the selection changed";
                continue;
            }
            ASSERT_GE(lastVisit[at], 0) << "target never visited";
            const GridPoint s = run.trace[size_t(lastVisit[at])].source;
            // Compares with c.image, not run.image: a source that was itself filled during the job
            // must have given its original colour.
            ASSERT_EQ(0, std::memcmp(got, &c.image[(size_t(s.y) * c.width + s.x) * 3], 3));
        }
}

TEST(JobVisits, SingleAndDoubleTargetVisitOrder)
{
    Case one = Case(20, 20).hole(9, 9, 1, 1, 4);
    const fixtures::EngineRun a = fixtures::runEngine(one, 2);
    ASSERT_EQ(a.trace.size(), 1u);
    EXPECT_EQ(a.trace[0].target, (GridPoint{9, 9}));

    Case two = Case(20, 20).hole(9, 9, 2, 1, 4);
    const fixtures::EngineRun b = fixtures::runEngine(two, 2);
    ASSERT_EQ(b.trace.size(), 3u);
    // Which of the two pixels comes first depends on the seed, so the test checks the pattern and
    // not the positions.
    EXPECT_EQ(b.trace[0].target, b.trace[2].target);   // e0, e1, e0
    EXPECT_NE(b.trace[0].target, b.trace[1].target);
}

// On a flat image where every pixel may serve as a source, a candidate
// costs 0 as soon as its neighbourhood lies inside the image, and the search
// stops there: the first visit takes the first random draw when that one lies
// well inside, and a later visit keeps a previous source that lies well inside.
TEST(JobVisits, FlatImageStopsAtTheFirstCandidateOfCostZero)
{
    // The case's own picture is overwritten with one colour, so a cost above 0 could not come from
    // a colour difference between pixels.
    Case c(40, 32);
    for (size_t i = 0; i < c.image.size(); i += 3) {
        c.image[i] = 10;
        c.image[i + 1] = 20;
        c.image[i + 2] = 30;
    }
    for (int32_t y = 13; y < 18; ++y)
        for (int32_t x = 17; x < 23; ++x)
            c.sel(x, y) = 255;
    std::fill(c.sourceMask.begin(), c.sourceMask.end(), 0);
    // Rebuilds the list of sources that the engine draws from. The row by row order matters
    // because a draw is an index into it: with 40 pixels per row, index 85 stands for the pixel
    // (5, 2).
    std::vector<GridPoint> sources;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            sources.push_back(GridPoint{x, y});

    // Neighbourhoods here reach at most 4 pixels from their target (the hole
    // is 6 x 5, and known pixels are never further than 3 away); a candidate
    // 5 or more pixels from every border is therefore of cost 0.
    auto wellInside = [&](GridPoint p) { return p.x >= 5 && p.y >= 5 && p.x < c.width - 5 && p.y < c.height - 5; };
    // The checks below run only when a source lies well inside, so these counters prove at the end
    // that they did run.
    int checkedFirst = 0, keptLater = 0;
    for (uint32_t seed = 90; seed < 110; ++seed) {
        const fixtures::EngineRun run = fixtures::runEngine(c, seed);
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.trace.size(), size_t(VisitSequenceLength(30)));
        // The first visit is the last entry of the visit sequence.
        CFillRandom random = CFillRandom::ForVisit(seed, uint32_t(run.trace.size() - 1));
        const GridPoint firstDraw = sources[random.Below(uint32_t(sources.size()))];
        if (wellInside(firstDraw)) {
            EXPECT_EQ(run.trace[0].source, firstDraw);
            ++checkedFirst;
        }
        // Maps each target to the source its latest visit chose. It is updated after every visit,
        // so a repeated target is compared with its directly preceding choice.
        std::map<std::pair<int32_t, int32_t>, GridPoint> previous;
        for (const FillVisitRecord& v : run.trace) {
            EXPECT_EQ(v.cost, 0);
            const auto key = std::make_pair(v.target.x, v.target.y);
            const auto it = previous.find(key);
            if (it != previous.end() && wellInside(it->second)) {
                EXPECT_EQ(v.source, it->second) << "a later visit keeps its previous source";
                ++keptLater;
            }
            previous[key] = v.source;
        }
        // By now the map holds every visited target. The whole picture had one colour, so pixel 0
        // stands for any source.
        for (const auto& [k, s] : previous)
            EXPECT_EQ(0, std::memcmp(&run.image[(size_t(k.second) * c.width + k.first) * 3], &c.image[0], 3));
    }
    // Well inside are 30 x 22 = 660 of the 1280 pixels, so about half of the 20 first draws should
    // qualify. The bound of 4 leaves ample room for chance.
    EXPECT_GE(checkedFirst, 4);
    EXPECT_GT(keptLater, 20);
}

TEST(JobSeed, SameSeedSameBytesAndTimeSeedWithoutOne)
{
    const Case c = Case(40, 30).hole(12, 10, 9, 7, 6);
    const fixtures::EngineRun a = fixtures::runEngine(c, 555), b = fixtures::runEngine(c, 555);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.figures.seed, 555u);

    std::vector<uint8_t> image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(image, c);
    CFillEngine engine;
    // Without options the seed comes from the clock. Reading the time before and after the job
    // brackets it, so the test holds even if the second changes in between.
    const uint32_t before = uint32_t(std::time(nullptr));
    ASSERT_EQ(engine.FillJobProc(&surface, nullptr, nullptr), 0);
    const uint32_t after = uint32_t(std::time(nullptr));
    EXPECT_GE(engine.LastJob().seed, before);
    EXPECT_LE(engine.LastJob().seed, after);
    // The seed reported by LastJob must be the one really used: the reference run with it has to
    // give the same bytes.
    EXPECT_EQ(image, RunReferenceFill(c.reference(), engine.LastJob().seed).image);
}

TEST(JobSeed, ProcessWideEngineIsOneObject)
{
    EXPECT_EQ(&CFillEngine::Instance(), &CFillEngine::Instance());
}

} // namespace

namespace {

// An adapter that throws must not keep the job from completing or leave a
// lock behind.
TEST(JobFrame, ThrowingProgressStillCompletesAndUnlocks)
{
    // Throws at the call numbered at, counted across all four callbacks, so one number selects the
    // point of the job that is interrupted.
    struct Throwing : IFillProgress
    {
        int at = 0;
        int calls = 0;
        void hit()
        {
            if (++calls == at)
                throw std::runtime_error("adapter failure");
        }
        void SetLabel(const char*) override { hit(); }
        void SetRange(int32_t, int32_t) override { hit(); }
        void SetStep(int32_t) override { hit(); }
        void StepIt() override { hit(); }
    };
    const Case c = Case(30, 20).hole(10, 8, 6, 4, 5);
    // A normal job makes four calls besides its steps: two labels, a range and a step size. The
    // small numbers hit the beginning and 50 reaches well into the visits.
    for (int at : {1, 2, 3, 4, 5, 50}) {
        std::vector<uint8_t> image = c.image;
        CBufferFillSurface surface = fixtures::surfaceOver(image, c);
        Throwing progress;
        progress.at = at;
        CFillEngine engine;
        int completions = 0, completed = 99;
        EXPECT_EQ(engine.FillJobProc(&surface, &progress, [&](int r) { ++completions; completed = r; }), -1) << at;
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(completed, -1);
        EXPECT_EQ(surface.OpenLocks(), 0) << at;
        EXPECT_EQ(image, c.image) << at;
    }
}

// The test surface itself: the checks the other tests lean on.
TEST(BufferSurface, RefusesAreasOutsideTheImageAndCountsMisuse)
{
    std::vector<uint8_t> image(10 * 8 * 3, 7), mask(10 * 8, 0);
    // Both masks share one buffer, since this test only locks the image.
    CBufferFillSurface surface(image.data(), 30, 10, 8, mask.data(), 10, mask.data(), 10);
    PixelRows rows;
    struct AreaCase
    {
        FillRect area;
        bool ok;
    };
    // The areas probe the edges of the 10 x 8 image: x 3 with width 7 ends exactly at 10 and is
    // accepted, width 8 ends at 11 and is refused. A negative start and an empty width are refused
    // too.
    for (const AreaCase a : {AreaCase{{0, 0, 10, 8}, true}, AreaCase{{3, 2, 7, 6}, true}, AreaCase{{3, 2, 8, 6}, false},
                             AreaCase{{-1, 0, 5, 5}, false}, AreaCase{{0, 0, 0, 5}, false}, AreaCase{{9, 7, 1, 1}, true}}) {
        EXPECT_EQ(surface.LockImage(a.area, false, rows), a.ok) << a.area.x << "," << a.area.y << " " << a.area.width;
        if (a.ok) {
            EXPECT_EQ(rows.width, a.area.width);
            EXPECT_GE(rows.stride, a.area.width * 3);
            EXPECT_TRUE(surface.UnlockImage());
        }
    }
    // A refused lock needs no unlock and does not count as misuse. The unlock without a lock on
    // the next line does.
    EXPECT_EQ(surface.Misuses(), 0);
    EXPECT_FALSE(surface.UnlockImage());
    EXPECT_EQ(surface.Misuses(), 1);

    // A write whose store fails leaves the buffer as it was; one that stores
    // copies the area back, and a write past a row's end is noticed.
    surface.SetFailures(CBufferFillSurface::kFailStore);
    ASSERT_TRUE(surface.LockImage(FillRect{2, 2, 3, 3}, true, rows));
    rows.scan0[0] = 99;
    EXPECT_FALSE(surface.UnlockImage());
    // Byte 66, the first of pixel (2, 2), which is what scan0[0] addressed. It still holds 7, so
    // the rows handed out are not the image buffer itself.
    EXPECT_EQ(image[(2 * 10 + 2) * 3], 7);
    surface.SetFailures(0);
    // This lock succeeds, so the failed unlock above did end its lock.
    ASSERT_TRUE(surface.LockImage(FillRect{2, 2, 3, 3}, true, rows));
    rows.scan0[0] = 99;
    EXPECT_TRUE(surface.PaddingIntact());
    rows.scan0[9] = 1;   // first byte after the 3 pixels of row 0
    // Writing past a row does not make the unlock fail; the damage shows in PaddingIntact alone,
    // which still reports it after the area has been stored.
    EXPECT_TRUE(surface.UnlockImage());
    EXPECT_EQ(image[(2 * 10 + 2) * 3], 99);
    EXPECT_FALSE(surface.PaddingIntact());
}

} // namespace
