// The engine against the whole-image reference: same seed, same visits, same
// bytes, whatever the work area, the lazy offsets and the fast paths do.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <functional>
#include <string>

#include "EngineFixtures.h"

namespace {

using fixtures::Case;

struct EquivalenceCase
{
    std::string name;
    std::function<Case()> make;
    uint32_t seed;
    int32_t firstMargin;
    int32_t attempts;  // attempts the engine is expected to need
};

class MatchesReference : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(MatchesReference, SameVisitsSameBytes)
{
    const EquivalenceCase& p = GetParam();
    const Case c = p.make();
    const ReferenceOutcome ref = RunReferenceFill(c.reference(), p.seed);
    ASSERT_EQ(ref.result, 0);
    // The job did change something, or the comparison proves little.
    EXPECT_NE(ref.image, c.image);

    // One thread, and every other number of them: the same visits in the
    // same order with the same results.
    for (int32_t threads : fixtures::threadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const fixtures::EngineRun run = fixtures::runEngine(c, p.seed, p.firstMargin, nullptr, threads);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.completions, 1);
        EXPECT_EQ(run.completedWith, 0);
        EXPECT_EQ(run.figures.attempts, p.attempts);
        ASSERT_EQ(run.trace.size(), ref.trace.size());
        for (size_t i = 0; i < ref.trace.size(); ++i) {
            const FillVisitRecord& a = run.trace[i];
            const FillVisitRecord& b = ref.trace[i];
            ASSERT_EQ(a, b) << "visit " << i << ": target (" << a.target.x << "," << a.target.y << ") vs ("
                            << b.target.x << "," << b.target.y << "), source (" << a.source.x << "," << a.source.y
                            << ") vs (" << b.source.x << "," << b.source.y << "), cost " << a.cost << " vs " << b.cost
                            << ", neighbours " << a.neighbours << " vs " << b.neighbours;
        }
        EXPECT_EQ(run.image, ref.image);
    }
}


Case middleHole() { return Case(64, 48).hole(27, 20, 10, 8, 12); }
Case edgeHole() { return Case(50, 40, 2).hole(0, 12, 9, 11, 10); }
Case cornerBand() { return Case(45, 38, 3).hole(3, 30, 12, 6, 20); }
Case discHole()
{
    Case c(60, 60, 4);
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 0; x < 60; ++x) {
            const int32_t d = (x - 30) * (x - 30) + (y - 28) * (y - 28);
            c.src(x, y) = (d <= 22 * 22 && d > 9 * 9) ? 0 : 255;
            c.sel(x, y) = d <= 81 ? 255 : 0;
        }
    return c;
}
// Nearly everything selected; the few known pixels sit in one corner, far
// from most targets, and every allowed source lies inside the selection.
Case almostAll()
{
    Case c(36, 28, 5);
    for (int32_t y = 0; y < 28; ++y)
        for (int32_t x = 0; x < 36; ++x) {
            const bool known = x >= 32 && y >= 24;
            c.sel(x, y) = known ? 0 : 255;
            c.src(x, y) = (x % 3 == 0 && y % 2 == 0) ? 0 : 255;
        }
    return c;
}
// Any nonzero selection byte is a target, any source byte but 255 allows.
Case oddMaskValues()
{
    Case c(48, 40, 6);
    uint32_t h = 12345;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 48; ++x) {
            h = h * 1103515245u + 12345u;
            const uint8_t v = uint8_t(h >> 16);
            if (x >= 14 && x < 30 && y >= 12 && y < 26)
                c.sel(x, y) = uint8_t(1 + v % 255);
            else if (x >= 4 && x < 42 && y >= 2 && y < 36)
                c.src(x, y) = uint8_t(v % 255);     // 0 .. 254: allowed
            else
                c.src(x, y) = (v & 1) ? 255 : 254;  // scattered allowed pixels far out
        }
    return c;
}
// Selected pixels that are also allowed sources.
Case sourcesInsideSelection()
{
    Case c = Case(40, 30, 7).hole(12, 9, 14, 10, 8);
    for (int32_t y = 9; y < 19; ++y)
        for (int32_t x = 12; x < 26; ++x)
            if ((x + y) % 4 == 0)
                c.src(x, y) = 0;
    return c;
}
// Sources only on one side of the hole: the box of targets and sources ends
// at the hole's other edges, where the neighbours lie beyond a small margin.
Case oneSidedSources()
{
    Case c = Case(50, 40, 14).hole(20, 16, 10, 8, 0);
    for (int32_t y = 4; y < 12; ++y)
        for (int32_t x = 4; x < 12; ++x)
            c.src(x, y) = 0;
    return c;
}
// A selection covering all but a thin frame of the image, with its allowed
// sources inside it.
Case bigSelection()
{
    Case c(60, 50, 15);
    for (int32_t y = 2; y < 48; ++y)
        for (int32_t x = 2; x < 58; ++x) {
            c.sel(x, y) = 255;
            if (x % 4 == 0 && y % 3 == 0)
                c.src(x, y) = 0;
        }
    return c;
}
// Few colours and flat areas: many candidates cost 0, so searches stop in
// the middle of a batch of draws.
Case posterized()
{
    Case c = Case(56, 44, 16).hole(20, 15, 14, 12, 10);
    for (size_t i = 0; i < c.image.size(); ++i)
        c.image[i] = uint8_t((c.image[i] / 64) * 64);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 56; ++x)
            for (int k = 0; k < 3; ++k)
                c.image[(size_t(y) * 56 + x) * 3 + k] = uint8_t(40 * k);
    return c;
}
// A flat picture with scattered specks: a candidate costs 0 only when no
// speck falls into its neighbourhood, so random searches stop at all points
// of a batch of draws.
Case speckledFlat()
{
    Case c = Case(60, 48, 17).hole(22, 17, 14, 12, 12);
    uint32_t h = 99;
    for (size_t p = 0; p < c.image.size() / 3; ++p) {
        h = h * 1664525u + 1013904223u;
        const bool speck = (h >> 24) < 8;   // about 3 in 100
        for (int k = 0; k < 3; ++k)
            c.image[p * 3 + k] = speck ? uint8_t(h >> (8 * k)) : uint8_t(100 + 20 * k);
    }
    return c;
}
// Every pixel selected: the first visit knows only its own target, the next
// ones a handful of neighbours; the allowed sources lie inside the selection.
Case wholeImage()
{
    Case c(30, 24, 21);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 30; ++x) {
            c.sel(x, y) = 255;
            if ((x * 5 + y * 3) % 7 == 0)
                c.src(x, y) = 0;
        }
    return c;
}
// A cross reaching all four edges, with sources in the four corners left.
Case touchingEveryEdge()
{
    Case c(44, 36, 23);
    for (int32_t y = 0; y < 36; ++y)
        for (int32_t x = 0; x < 44; ++x) {
            const bool cross = (x >= 18 && x < 26) || (y >= 14 && y < 21);
            c.sel(x, y) = cross ? 255 : 0;
            c.src(x, y) = cross ? 255 : 0;
        }
    return c;
}
Case oneRow() { return Case(80, 1, 8).hole(30, 0, 12, 1, 20); }
// A one-pixel-high row selected from x = 40 to its right end, its allowed
// sources inside the selection: the box of targets and sources starts at the
// hole, and the first visit, wherever it falls, finds its 15 known
// neighbours only in the row left of the box, the last of them 15 pixels
// beyond it.
Case rowKnownOnlyLeftOfTheBox()
{
    Case c(100, 1, 23);
    for (int32_t x = 40; x < 100; ++x) {
        c.sel(x, 0) = 255;
        if (x % 3 == 0)
            c.src(x, 0) = 0;
    }
    return c;
}
Case oneColumn() { return Case(1, 70, 9).hole(0, 20, 1, 15, 25); }
// Every pixel selected but a lattice 10 pixels apart: the first visits find
// their neighbours far away, beyond the stretch of offsets read one by one,
// and on a lattice many of them lie at the same distance, so the order among
// offsets of one length decides which complete a NeighbourSet.
Case knownOnALattice()
{
    Case c(50, 40, 25);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 50; ++x) {
            const bool known = x % 10 == 5 && y % 10 == 7;
            c.sel(x, y) = known ? 0 : 255;
            if (known || (x * 3 + y * 5) % 11 == 0)
                c.src(x, y) = 0;
        }
    return c;
}
Case scatteredTargets()
{
    Case c(52, 44, 10);
    for (int32_t y = 0; y < 44; ++y)
        for (int32_t x = 0; x < 52; ++x) {
            c.src(x, y) = 0;
            if ((x * 7 + y * 13) % 29 == 0) {
                c.sel(x, y) = 200;
                c.src(x, y) = 255;
            }
        }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchesReference,
    ::testing::Values(
        EquivalenceCase{"MiddleHole", middleHole, 1, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"MiddleHoleOtherSeed", middleHole, 987654321u, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"HoleTouchingEdge", edgeHole, 2, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"SourceBandClippedByImage", cornerBand, 3, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"DiscHoleRingSources", discHole, 4, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"AlmostWholeImageSelected", almostAll, 5, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"NonStandardMaskValues", oddMaskValues, 6, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"SelectedPixelsAllowedAsSources", sourcesInsideSelection, 7, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"PosterizedWithFlatAreas", posterized, 18, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"SpeckledFlat", speckledFlat, 19, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"SpeckledFlatOtherSeed", speckledFlat, 20, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"WholeImageSelected", wholeImage, 22, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"SelectionTouchingEveryEdge", touchingEveryEdge, 24, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"OnePixelHigh", oneRow, 8, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"OnePixelWide", oneColumn, 9, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"ScatteredTargets", scatteredTargets, 10, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"KnownOnALattice", knownOnALattice, 26, CFillEngine::kDefaultMargin, 1},
        // A margin too small for the neighbourhoods: the first attempt is
        // abandoned and the rerun on the whole image must still match.
        EquivalenceCase{"OneSidedSources", oneSidedSources, 16, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"BigSelection", bigSelection, 17, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"RerunAfterMarginZero", oneSidedSources, 11, 0, 2},
        EquivalenceCase{"RerunAfterMarginOne", oneSidedSources, 12, 1, 2},
        EquivalenceCase{"RerunLargeSelection", bigSelection, 13, 0, 2},
        EquivalenceCase{"RowKnownOnlyLeftOfTheBox", rowKnownOnlyLeftOfTheBox, 24, CFillEngine::kDefaultMargin, 1},
        EquivalenceCase{"RerunAfterMarginFourteen", rowKnownOnlyLeftOfTheBox, 24, 14, 2}),
    [](const ::testing::TestParamInfo<EquivalenceCase>& info) { return info.param.name; });

// The posterized case must really exercise searches that stop early.
TEST(MatchesReferenceCoverage, PosterizedCaseStopsSearchesAtCostZero)
{
    const fixtures::EngineRun run = fixtures::runEngine(posterized(), 18);
    size_t zero = 0, withNeighbours = 0;
    for (const FillVisitRecord& v : run.trace) {
        zero += v.cost == 0 && v.neighbours > 1;
        withNeighbours += v.neighbours > 1;
    }
    EXPECT_GT(zero, withNeighbours / 10);
    EXPECT_LT(zero, withNeighbours);
}

// The smallest margin that never needs a rerun, for holes of every shape
// tried here: 15 always-known pixels beyond the box are nearer than anything
// further out.
TEST(WorkArea, DefaultMarginNeverNeedsARerun)
{
    for (auto make : {middleHole, edgeHole, cornerBand, discHole, almostAll, oddMaskValues, scatteredTargets, oneSidedSources, bigSelection,
                      rowKnownOnlyLeftOfTheBox}) {
        const Case c = make();
        for (int32_t margin : {15, CFillEngine::kDefaultMargin}) {
            const fixtures::EngineRun run = fixtures::runEngine(c, 21, margin);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.figures.attempts, 1) << "margin " << margin;
        }
    }
}

// The first attempt's margin itself: 15 or more, shown on a hole whose first
// visit needs all 15 pixels beyond its box, where 14 costs the whole-image
// rerun.
TEST(WorkArea, DefaultMarginHoldsTheNeighboursBeyondTheBox)
{
    EXPECT_GE(CFillEngine::kDefaultMargin, 15);
    const Case c = rowKnownOnlyLeftOfTheBox();
    for (uint32_t seed : {24u, 25u, 26u}) {
        const fixtures::EngineRun tight = fixtures::runEngine(c, seed, 14);
        EXPECT_EQ(tight.result, 0);
        EXPECT_EQ(tight.figures.attempts, 2) << "seed " << seed << ": a margin of 14 must fall short here";
        const fixtures::EngineRun first = fixtures::runEngine(c, seed);
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(first.figures.attempts, 1) << "seed " << seed;
        EXPECT_EQ(first.figures.workArea.x, 40 - CFillEngine::kDefaultMargin);
        EXPECT_EQ(first.image, tight.image) << "seed " << seed;
    }
}

TEST(WorkArea, SmallHoleInLargeImageCoversOnlyItsNeighbourhood)
{
    const Case c = Case(600, 500, 11).hole(300, 200, 12, 9, 20);
    const fixtures::EngineRun run = fixtures::runEngine(c, 5);
    ASSERT_EQ(run.result, 0);
    const FillRect a = run.figures.workArea;
    // Box of hole and band, grown by the margin.
    EXPECT_EQ(a.x, 300 - 20 - CFillEngine::kDefaultMargin);
    EXPECT_EQ(a.y, 200 - 20 - CFillEngine::kDefaultMargin);
    EXPECT_EQ(a.width, 12 + 40 + 2 * CFillEngine::kDefaultMargin);
    EXPECT_EQ(a.height, 9 + 40 + 2 * CFillEngine::kDefaultMargin);
    EXPECT_LT(run.figures.peakBytes, size_t(600) * 500);
    // Nothing outside the hole moved.
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            if (!(x >= 300 && x < 312 && y >= 200 && y < 209)) {
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(run.image[(size_t(y) * c.width + x) * 3 + k], c.image[(size_t(y) * c.width + x) * 3 + k]);
            }
}

// A real photograph: the ladybird on its leaf, cropped around the beetle.
TEST(RealPhoto, LadybirdCropMatchesReference)
{
    const QString path = QDir(QStringLiteral(VELMORA_PHOTOS_DIR)).filePath(QStringLiteral("ladybird.png"));
    QImage photo(path);
    if (photo.isNull())
        GTEST_SKIP() << "photo folder not available: " << path.toStdString();
    const int32_t w = 160, h = 120;
    const QImage crop = photo.copy(photo.width() / 2 - w / 2, photo.height() / 2 - h / 2, w, h).convertToFormat(QImage::Format_RGB888);
    Case c(w, h);
    for (int32_t y = 0; y < h; ++y) {
        const uchar* line = crop.constScanLine(y);
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                c.image[(size_t(y) * w + x) * 3 + k] = line[x * 3 + (2 - k)];   // to blue, green, red
    }
    c.hole(64, 48, 30, 22, 25);
    const ReferenceOutcome ref = RunReferenceFill(c.reference(), 31);
    for (int32_t threads : fixtures::threadCounts()) {
        const fixtures::EngineRun run = fixtures::runEngine(c, 31, CFillEngine::kDefaultMargin, nullptr, threads);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.trace, ref.trace) << threads << " threads";
        EXPECT_EQ(run.image, ref.image) << threads << " threads";
    }
}

} // namespace
