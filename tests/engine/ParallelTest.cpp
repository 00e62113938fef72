// The fill job on several threads: the same visits and bytes as on one,
// whatever the count, on real photographs and on the cases that stress the
// speculation; cancelling and failing in the middle of it; what it costs.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <functional>
#include <string>
#include <thread>

#include "EngineFixtures.h"

namespace {

using fixtures::Case;

// The whole run against a one-thread run of the same case.
void expectSameAsOneThread(const Case& c, uint32_t seed, int32_t firstMargin = CFillEngine::kDefaultMargin)
{
    const fixtures::EngineRun one = fixtures::runEngine(c, seed, firstMargin, nullptr, 1);
    ASSERT_EQ(one.result, 0);
    ASSERT_NE(one.image, c.image);
    for (int32_t threads : fixtures::threadCounts()) {
        if (threads == 1)
            continue;
        SCOPED_TRACE("threads " + std::to_string(threads));
        const fixtures::EngineRun run = fixtures::runEngine(c, seed, firstMargin, nullptr, threads);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.figures.threads, threads);
        EXPECT_EQ(run.figures.attempts, one.figures.attempts);
        ASSERT_EQ(run.trace.size(), one.trace.size());
        for (size_t i = 0; i < one.trace.size(); ++i)
            ASSERT_EQ(run.trace[i], one.trace[i]) << "visit " << i;
        EXPECT_EQ(run.image, one.image);
    }
}

Case photoCase(const char* name, int32_t w, int32_t h)
{
    const QImage photo = QImage(QDir(QStringLiteral(VELMORA_PHOTOS_DIR)).filePath(QString::fromLatin1(name)))
                             .convertToFormat(QImage::Format_RGB888);
    Case c(std::min(w, photo.isNull() ? w : photo.width()), std::min(h, photo.isNull() ? h : photo.height()));
    if (photo.isNull())
        return Case(0, 0);
    const int32_t x0 = (photo.width() - c.width) / 2, y0 = (photo.height() - c.height) / 2;
    for (int32_t y = 0; y < c.height; ++y) {
        const uchar* line = photo.constScanLine(y0 + y);
        for (int32_t x = 0; x < c.width; ++x)
            for (int k = 0; k < 3; ++k)
                c.image[(size_t(y) * c.width + x) * 3 + k] = line[(x0 + x) * 3 + (2 - k)];
    }
    return c;
}

struct PhotoCase
{
    const char* photo;
    uint32_t seed;
};

class ThreadsOnPhotos : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(ThreadsOnPhotos, SameBytesForEveryThreadCountAndRun)
{
    const PhotoCase p = GetParam();
    Case c = photoCase(p.photo, 360, 270);
    if (c.width == 0)
        GTEST_SKIP() << "photo folder not available: " << VELMORA_PHOTOS_DIR;
    c.hole(c.width / 2 - 45, c.height / 2 - 34, 90, 68, 40);
    expectSameAsOneThread(c, p.seed);
    // And from one run to the next on all of them.
    const fixtures::EngineRun a = fixtures::runEngine(c, p.seed, CFillEngine::kDefaultMargin, nullptr, 16);
    const fixtures::EngineRun b = fixtures::runEngine(c, p.seed, CFillEngine::kDefaultMargin, nullptr, 16);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.image, b.image);
}

INSTANTIATE_TEST_SUITE_P(Photos, ThreadsOnPhotos,
                         ::testing::Values(PhotoCase{"ladybird.png", 3}, PhotoCase{"coffee.png", 4000000000u},
                                           PhotoCase{"grass.png", 77}, PhotoCase{"dune.png", 12}),
                         [](const ::testing::TestParamInfo<PhotoCase>& info) {
                             return QString::fromLatin1(info.param.photo).section(QLatin1Char('.'), 0, 0).toStdString()
                                 + "_" + std::to_string(info.param.seed);
                         });

// Cases too large for the whole-image reference, where the speculation has
// most to get wrong.
struct StressCase
{
    std::string name;
    std::function<Case()> make;
    uint32_t seed;
    int32_t firstMargin;
};

class ThreadsOnHardCases : public ::testing::TestWithParam<StressCase> {};

TEST_P(ThreadsOnHardCases, SameVisitsAsOneThread)
{
    const StressCase& p = GetParam();
    expectSameAsOneThread(p.make(), p.seed, p.firstMargin);
}

// All but four corner pixels selected: the first visits read the whole image.
Case nearlyWholeImage()
{
    Case c(72, 56, 31);
    for (int32_t y = 0; y < 56; ++y)
        for (int32_t x = 0; x < 72; ++x) {
            const bool corner = (x == 0 || x == 71) && (y == 0 || y == 55);
            c.sel(x, y) = corner ? 0 : 255;
            c.src(x, y) = (x % 5 == 0 && y % 4 == 0) || corner ? 0 : 255;
        }
    return c;
}
// Lone pixels all over the image, every other pixel a source.
Case scatteredPixels()
{
    Case c(180, 140, 32);
    for (int32_t y = 0; y < 140; ++y)
        for (int32_t x = 0; x < 180; ++x) {
            const bool target = (x * 11 + y * 17) % 37 == 0;
            c.sel(x, y) = target ? 255 : 0;
            c.src(x, y) = target ? 255 : 0;
        }
    return c;
}
// Flat colour with a few specks: most searches stop at cost 0 at once.
Case flatRegions()
{
    Case c = Case(200, 150, 33).hole(60, 45, 80, 60, 30);
    uint32_t h = 7;
    for (size_t p = 0; p < c.image.size() / 3; ++p) {
        h = h * 1664525u + 1013904223u;
        const bool speck = (h >> 24) < 3;
        const bool left = (p % 200) < 100;
        for (int k = 0; k < 3; ++k)
            c.image[p * 3 + k] = speck ? uint8_t(h >> (8 * k)) : uint8_t((left ? 60 : 150) + 30 * k);
    }
    return c;
}
// A cross touching all four edges of the image.
Case crossToEveryEdge()
{
    Case c(160, 120, 34);
    for (int32_t y = 0; y < 120; ++y)
        for (int32_t x = 0; x < 160; ++x) {
            const bool cross = (x >= 70 && x < 90) || (y >= 50 && y < 68);
            c.sel(x, y) = cross ? 255 : 0;
            c.src(x, y) = cross ? 255 : 0;
        }
    return c;
}
// Sources on one side only, so that a margin of 0 needs the rerun.
Case oneSided()
{
    Case c = Case(160, 120, 35).hole(70, 50, 40, 30, 0);
    for (int32_t y = 10; y < 40; ++y)
        for (int32_t x = 10; x < 50; ++x)
            c.src(x, y) = 0;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsOnHardCases,
    ::testing::Values(StressCase{"NearlyWholeImageSelected", nearlyWholeImage, 41, CFillEngine::kDefaultMargin},
                      StressCase{"ScatteredOnePixelTargets", scatteredPixels, 42, CFillEngine::kDefaultMargin},
                      StressCase{"FlatRegionsStopAtCostZero", flatRegions, 43, CFillEngine::kDefaultMargin},
                      StressCase{"SelectionTouchingEveryEdge", crossToEveryEdge, 44, CFillEngine::kDefaultMargin},
                      StressCase{"RerunOnTheWholeImage", oneSided, 45, 0}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return info.param.name; });

TEST(ThreadsOnHardCasesCoverage, RerunCaseReallyReruns)
{
    const fixtures::EngineRun run = fixtures::runEngine(oneSided(), 45, 0, nullptr, 8);
    EXPECT_EQ(run.figures.attempts, 2);
}

TEST(ThreadsOnHardCasesCoverage, FlatCaseStopsMostSearchesAtCostZero)
{
    const fixtures::EngineRun run = fixtures::runEngine(flatRegions(), 43, CFillEngine::kDefaultMargin, nullptr, 8);
    size_t zero = 0;
    for (const FillVisitRecord& v : run.trace)
        zero += v.cost == 0;
    EXPECT_GT(zero, run.trace.size() / 2);
}

// The speculation must really run visits side by side, not fall back to one
// at a time: the window widens to every thread, visits are kept as computed
// ahead of the commits, and few are computed again. (How many run ahead
// depends on how the system schedules the threads; that some do does not.)
TEST(Speculation, VisitsRunAheadOnEveryThreadAndFewAreComputedAgain)
{
    const Case c = Case(240, 180, 36).hole(70, 50, 100, 80, 40);
    const fixtures::EngineRun run = fixtures::runEngine(c, 46, CFillEngine::kDefaultMargin, nullptr, 8);
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(run.figures.threads, 8);
    EXPECT_EQ(run.figures.widest, 8);
    EXPECT_GT(run.figures.ahead, 0);
    EXPECT_LT(run.figures.recomputed, run.figures.visits / 10);
    // One thread computes everything once, in order.
    const fixtures::EngineRun one = fixtures::runEngine(c, 46, CFillEngine::kDefaultMargin, nullptr, 1);
    EXPECT_EQ(one.figures.widest, 1);
    EXPECT_EQ(one.figures.ahead, 0);
    EXPECT_EQ(one.figures.recomputed, 0);
    EXPECT_EQ(one.image, run.image);
}

// A visit that learns, once computed, that a commit made meanwhile changed a
// pixel within its reach is computed again by its own thread at once, rather
// than by the committing thread at its turn with every later commit waiting;
// the result stays one thread's.
TEST(Speculation, AVisitThatMissedAChangeIsComputedAgainByItsThread)
{
    // On one core the threads take turns, and a visit is seldom cut short.
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "needs two cores";
    const Case c = Case(240, 180, 36).hole(70, 50, 100, 80, 40);
    const fixtures::EngineRun one = fixtures::runEngine(c, 46, CFillEngine::kDefaultMargin, nullptr, 1);
    EXPECT_EQ(one.figures.refreshed, 0);
    const fixtures::EngineRun run = fixtures::runEngine(c, 46, CFillEngine::kDefaultMargin, nullptr, 8);
    ASSERT_EQ(run.result, 0);
    EXPECT_GT(run.figures.refreshed, 0);
    EXPECT_EQ(run.trace, one.trace);
    EXPECT_EQ(run.image, one.image);
}

// A thread that stalls on a visit (its core taken by another program) does
// not hold up the commits: a thread that finds the window full computes the
// visit as well, and the result is the same bytes as one thread's.
TEST(Speculation, AStalledVisitIsComputedByAnotherThread)
{
    const Case c = Case(240, 180, 36).hole(70, 50, 100, 80, 40);
    const fixtures::EngineRun one = fixtures::runEngine(c, 46, CFillEngine::kDefaultMargin, nullptr, 1);
    EXPECT_EQ(one.figures.helped, 0);
    fixtures::EngineRun run;
    run.image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(run.image, c);
    CFillEngine engine;
    engine.SetThreads(8);
    engine.SetVisitTrace(&run.trace);
    // Late in the job, where many threads work side by side.
    engine.SetSlowVisit(one.figures.visits / 10, 200);
    FillJobOptions options;
    options.seed = 46;
    ASSERT_EQ(engine.FillJobProc(&surface, nullptr, nullptr, options), 0);
    EXPECT_GE(engine.LastJob().helped, 1);
    EXPECT_EQ(run.trace, one.trace);
    EXPECT_EQ(run.image, one.image);
}

// No copy of the image or the masks per thread: sixteen threads add only
// their visit states to the job's memory.
TEST(Speculation, ThreadsAddNoCopiesOfTheGrids)
{
    const Case c = Case(300, 220, 37).hole(100, 70, 90, 70, 40);
    const fixtures::EngineRun one = fixtures::runEngine(c, 47, CFillEngine::kDefaultMargin, nullptr, 1);
    const fixtures::EngineRun many = fixtures::runEngine(c, 47, CFillEngine::kDefaultMargin, nullptr, 16);
    ASSERT_EQ(many.image, one.image);
    ASSERT_GT(one.figures.peakBytes, size_t(300) * 1024);
    EXPECT_LE(many.figures.peakBytes, one.figures.peakBytes + 16 * 1024);
}

class RecordingProgress : public IFillProgress
{
public:
    std::thread::id caller = std::this_thread::get_id();
    int64_t steps = 0;
    int64_t cancelAfter = -1;
    mutable int foreignCalls = 0;

    void check() const { foreignCalls += std::this_thread::get_id() != caller; }
    void SetLabel(const char*) override { check(); }
    void SetRange(int32_t, int32_t) override { check(); }
    void SetStep(int32_t) override { check(); }
    void StepIt() override
    {
        check();
        ++steps;
    }
    bool IsCancelled() const override
    {
        check();
        return cancelAfter >= 0 && steps >= cancelAfter;
    }
};

// Progress is reported from the calling thread only, one step per visit.
TEST(SpeculationProgress, StepsComeFromTheCallingThreadOnly)
{
    const Case c = Case(160, 120, 38).hole(50, 40, 60, 40, 20);
    RecordingProgress progress;
    const fixtures::EngineRun run = fixtures::runEngine(c, 48, CFillEngine::kDefaultMargin, &progress, 16);
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(progress.steps, run.figures.visits);
    EXPECT_EQ(progress.foreignCalls, 0);
}

// The first visits reach far and run one at a time on the calling thread,
// with the pool asleep: at the first step no pool thread is busy yet, and
// later in the job the pool works beside it.
TEST(SpeculationProgress, FirstVisitsRunOnTheCallingThread)
{
    const Case c = Case(240, 180, 36).hole(70, 50, 100, 80, 40);
    class BusyAtSteps : public RecordingProgress
    {
    public:
        const CFillEngine* engine = nullptr;
        int busyAtFirst = -1;
        int busiest = 0;
        void StepIt() override
        {
            RecordingProgress::StepIt();
            const int busy = engine->BusyWorkers();
            if (steps == 1)
                busyAtFirst = busy;
            busiest = std::max(busiest, busy);
        }
    };
    std::vector<uint8_t> image = c.image;
    CBufferFillSurface surface = fixtures::surfaceOver(image, c);
    CFillEngine engine;
    engine.SetThreads(8);
    BusyAtSteps progress;
    progress.engine = &engine;
    FillJobOptions options;
    options.seed = 46;
    ASSERT_EQ(engine.FillJobProc(&surface, &progress, nullptr, options), 0);
    EXPECT_EQ(progress.busyAtFirst, 0);
    EXPECT_GT(progress.busiest, 0);
    EXPECT_LE(progress.busiest, 7);
    EXPECT_EQ(progress.foreignCalls, 0);
    EXPECT_EQ(engine.BusyWorkers(), 0);
}

// A cancel in the middle of the speculation: nothing written, no step after
// it, every worker back waiting when the job returns, and the engine exact
// for the next job.
TEST(SpeculationProgress, CancelInTheMiddleStopsEveryWorker)
{
    const Case c = Case(160, 120, 39).hole(50, 40, 60, 40, 20);
    const fixtures::EngineRun full = fixtures::runEngine(c, 49, CFillEngine::kDefaultMargin, nullptr, 1);
    for (int32_t threads : {2, 4, 16}) {
        for (int64_t after : {int64_t(1), int64_t(500), full.figures.visits / 2, full.figures.visits - 1}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", cancel after " + std::to_string(after));
            std::vector<uint8_t> image = c.image;
            CBufferFillSurface surface = fixtures::surfaceOver(image, c);
            CFillEngine engine;
            engine.SetThreads(threads);
            RecordingProgress progress;
            progress.cancelAfter = after;
            int completions = 0, completedWith = 99;
            FillJobOptions options;
            options.seed = 49;
            EXPECT_EQ(engine.FillJobProc(&surface, &progress, [&](int r) { ++completions; completedWith = r; }, options), -1);
            EXPECT_EQ(engine.BusyWorkers(), 0);
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(completedWith, -1);
            EXPECT_EQ(progress.steps, after);
            EXPECT_EQ(progress.foreignCalls, 0);
            EXPECT_EQ(surface.OpenLocks(), 0);
            EXPECT_EQ(image, c.image);

            std::vector<uint8_t> again = c.image;
            CBufferFillSurface second = fixtures::surfaceOver(again, c);
            EXPECT_EQ(engine.FillJobProc(&second, nullptr, nullptr, options), 0);
            EXPECT_EQ(again, full.image);
        }
    }
}

// Running out of memory (or any exception) while computing one visit, on a
// worker or wherever it is computed: the job ends with -1, nothing written,
// no lock held, no worker left running, and the next job is exact.
TEST(SpeculationFailure, ExceptionInOneVisitEndsTheJobCleanly)
{
    const Case c = Case(160, 120, 40).hole(50, 40, 60, 40, 20);
    const fixtures::EngineRun full = fixtures::runEngine(c, 50, CFillEngine::kDefaultMargin, nullptr, 1);
    const int64_t visits = full.figures.visits;
    for (int32_t threads : {1, 4, 16}) {
        for (int64_t failing : {visits - 1, visits - 40, visits / 2, int64_t(3), int64_t(0)}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", failing visit " + std::to_string(failing));
            std::vector<uint8_t> image = c.image;
            CBufferFillSurface surface = fixtures::surfaceOver(image, c);
            CFillEngine engine;
            engine.SetThreads(threads);
            engine.SetFailingVisit(failing);
            RecordingProgress progress;
            int completions = 0, completedWith = 99;
            FillJobOptions options;
            options.seed = 50;
            EXPECT_EQ(engine.FillJobProc(&surface, &progress, [&](int r) { ++completions; completedWith = r; }, options), -1);
            EXPECT_EQ(engine.BusyWorkers(), 0);
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(completedWith, -1);
            EXPECT_EQ(surface.OpenLocks(), 0);
            EXPECT_EQ(image, c.image);
            EXPECT_LT(progress.steps, visits - failing + 1);

            engine.SetFailingVisit(-1);
            std::vector<uint8_t> again = c.image;
            CBufferFillSurface second = fixtures::surfaceOver(again, c);
            EXPECT_EQ(engine.FillJobProc(&second, nullptr, nullptr, options), 0);
            EXPECT_EQ(again, full.image);
        }
    }
}

TEST(SpeculationThreads, DefaultIsOnePerHardwareThread)
{
    CFillEngine engine;
    const unsigned hardware = std::thread::hardware_concurrency();
    EXPECT_EQ(engine.ThreadCount(), hardware > 0 ? int32_t(hardware) : 1);
    engine.SetThreads(3);
    EXPECT_EQ(engine.ThreadCount(), 3);
    engine.SetThreads(0);
    EXPECT_EQ(engine.ThreadCount(), hardware > 0 ? int32_t(hardware) : 1);
    EXPECT_EQ(engine.BusyWorkers(), 0);
}

// The default lets a job have a thread for every kVisitsPerThread visits,
// up to one per hardware thread; a count that was set is kept whatever the
// job's size. The bytes are the same either way.
TEST(SpeculationThreads, DefaultGivesASmallJobFewerThreads)
{
    const auto run = [](const Case& c, int32_t threads) {
        return fixtures::runEngine(c, 51, CFillEngine::kDefaultMargin, nullptr, threads);
    };
    const int32_t hardware = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    const Case small = Case(120, 90, 41).hole(50, 35, 24, 20, 12);
    const Case larger = Case(240, 180, 42).hole(80, 60, 70, 60, 24);

    const fixtures::EngineRun smallDefault = run(small, fixtures::kEngineDefault);
    const fixtures::EngineRun smallSet = run(small, 8);
    ASSERT_EQ(smallDefault.result, 0);
    ASSERT_EQ(smallSet.result, 0);
    ASSERT_LT(smallDefault.figures.visits, CFillEngine::kVisitsPerThread);
    EXPECT_EQ(smallDefault.figures.threads, 1);
    EXPECT_EQ(smallSet.figures.threads, 8);
    EXPECT_EQ(smallDefault.image, smallSet.image);

    const fixtures::EngineRun largerDefault = run(larger, fixtures::kEngineDefault);
    const fixtures::EngineRun largerOne = run(larger, 1);
    ASSERT_EQ(largerDefault.result, 0);
    ASSERT_GE(largerDefault.figures.visits, 2 * CFillEngine::kVisitsPerThread);
    EXPECT_GE(largerDefault.figures.threads, std::min(hardware, 2));
    EXPECT_LE(largerDefault.figures.threads, hardware);
    EXPECT_LE(int64_t(largerDefault.figures.threads) * CFillEngine::kVisitsPerThread, largerDefault.figures.visits);
    EXPECT_EQ(largerDefault.image, largerOne.image);
}

} // namespace
