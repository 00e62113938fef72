// The engine's tables and orderings: cost table, offset sequence, visit
// sequence and the generator's bounded draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "CDiffCost.h"
#include "CFillRandom.h"
#include "CNeighbourOffsets.h"
#include "ReferenceFill.h"
#include "TargetOrder.h"

namespace {

// ---- DiffCost ----

struct CostValue
{
    // Signed table index from -256 to 255. ReferenceDiffCost() returns the same entry at position
    // d + 256.
    int d;
    int32_t cost;
};

class DiffCostValues : public ::testing::TestWithParam<CostValue> {};

TEST_P(DiffCostValues, MatchesTable)
{
    const CostValue v = GetParam();
    EXPECT_EQ(CDiffCost::At(v.d), v.cost) << "d = " << v.d;
    // The mirrored lookup leaves out -256, because the table ends at 255 and has no entry for
    // +256, and 0, which is its own mirror.
    if (v.d != -256 && v.d != 0) {
        EXPECT_EQ(CDiffCost::At(-v.d), v.cost) << "d = " << -v.d;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DiffCostValues,
    ::testing::Values(CostValue{0, 0}, CostValue{1, 16}, CostValue{2, 67}, CostValue{3, 151},
                      CostValue{4, 269}, CostValue{5, 418}, CostValue{8, 1049}, CostValue{10, 1608},
                      CostValue{16, 3821}, CostValue{32, 11592}, CostValue{64, 26134},
                      CostValue{128, 45035}, CostValue{255, 65418}, CostValue{-256, 65536}));

TEST(DiffCost, WholeTableSymmetricRisingAndBelowUncomparable)
{
    // The pointer stands at the entry for d = 0 inside the table, so negative subscripts are valid
    // here: t[-256] is the first entry and t[255] the last.
    const int32_t* t = CDiffCost::Centre();
    const std::vector<int32_t> independent = ReferenceDiffCost();
    for (int d = -256; d <= 255; ++d)
        EXPECT_EQ(t[d], independent[size_t(d + 256)]) << "d = " << d;
    // Starting at 1 keeps both t[d - 1] and t[-d] inside the table. Entry -256 stays out of these
    // checks: it holds 65536, the value that the others must stay below.
    for (int d = 1; d <= 255; ++d) {
        EXPECT_EQ(t[d], t[-d]) << "d = " << d;
        EXPECT_GT(t[d], t[d - 1]) << "d = " << d;
        EXPECT_LT(t[d], 65536) << "d = " << d;
    }
    // Build() fills a caller's table with the same values.
    int32_t copy[CDiffCost::kSize];
    CDiffCost::Build(copy);
    EXPECT_TRUE(std::equal(copy, copy + CDiffCost::kSize, CDiffCost::Table()));
}

// ---- NeighbourOffsets ----

struct OffsetSize
{
    int32_t width;
    int32_t height;
};

class OffsetSequence : public ::testing::TestWithParam<OffsetSize> {};

TEST_P(OffsetSequence, LazyListEqualsFullSortedList)
{
    const OffsetSize s = GetParam();
    const std::vector<GridPoint> full = ReferenceOffsets(s.width, s.height);
    CNeighbourOffsets lazy;
    lazy.Reset(s.width, s.height);
    // Asking for ten more than exist checks that production stops at the end of the list instead
    // of failing or inventing entries.
    lazy.EnsureProduced(full.size() + 10);
    ASSERT_TRUE(lazy.Complete());
    ASSERT_EQ(int64_t(lazy.Produced()), lazy.TotalCount());
    // Offsets join any two pixels of the image, so x runs from -(width - 1) to width - 1 and y
    // likewise. A 7 x 5 image has 13 * 9 = 117 of them.
    ASSERT_EQ(lazy.Produced(), size_t(2 * s.width - 1) * size_t(2 * s.height - 1));
    ASSERT_EQ(lazy.Produced(), full.size());
    // Entries are compared one by one, so offsets of equal length must also come in the
    // reference's tie order, not merely in rising length.
    for (size_t i = 0; i < full.size(); ++i) {
        ASSERT_EQ(lazy[i], full[i]) << "entry " << i;
        ASSERT_LT(std::abs(lazy[i].x), s.width);
        ASSERT_LT(std::abs(lazy[i].y), s.height);
    }
    EXPECT_EQ(lazy[0], (GridPoint{0, 0}));
    EXPECT_FALSE(lazy.Extend());
}

// Besides single pixels, rows and columns, the long thin 40 x 3 covers lengths at which one axis
// has run out of offsets while the other still supplies them.
INSTANTIATE_TEST_SUITE_P(Sizes, OffsetSequence,
    ::testing::Values(OffsetSize{1, 1}, OffsetSize{1, 7}, OffsetSize{9, 1}, OffsetSize{2, 2},
                      OffsetSize{7, 5}, OffsetSize{5, 7}, OffsetSize{40, 3}, OffsetSize{33, 33},
                      OffsetSize{120, 90}));

TEST(OffsetSequenceShape, OneRowImageGivesOnlyHorizontalOffsets)
{
    CNeighbourOffsets lazy;
    lazy.Reset(6, 1);
    lazy.EnsureProduced(100);
    ASSERT_EQ(lazy.Produced(), 11u);
    EXPECT_EQ(lazy[0], (GridPoint{0, 0}));
    for (size_t i = 0; i < lazy.Produced(); ++i) {
        EXPECT_EQ(lazy[i].y, 0);
        // Entries 2k-1 and 2k are -k and +k, in either order.
        if (i > 0) {
            // For width 6 the distances go up to 5: entries 3 and 4 both give 2 in integer
            // division, entries 9 and 10 both give 5.
            EXPECT_EQ(std::abs(lazy[i].x), int32_t((i + 1) / 2)) << "entry " << i;
        }
    }
}

TEST(OffsetSequenceShape, GroupSizesOfTheFirstSquaredLengths)
{
    struct Group
    {
        int64_t length;
        int count;
        int runningTotal;
    };
    // Columns are the squared length, the offsets that have it, and the sum so far. Length 5 has
    // eight, from (1, 2) and (2, 1) with either sign on each part. Lengths 3, 6 and 7 are missing
    // because they are no sum of two squares. The image is large enough that its size cuts none of
    // these groups short, and the 37 entries read end exactly with the last group.
    const Group groups[] = {{0, 1, 1}, {1, 4, 5}, {2, 4, 9}, {4, 4, 13}, {5, 8, 21}, {8, 4, 25}, {9, 4, 29}, {10, 8, 37}};
    CNeighbourOffsets lazy;
    lazy.Reset(4000, 3000);
    lazy.EnsureProduced(37);
    std::map<int64_t, int> counts;
    int64_t previous = -1;
    for (size_t i = 0; i < 37; ++i) {
        const int64_t l = int64_t(lazy[i].x) * lazy[i].x + int64_t(lazy[i].y) * lazy[i].y;
        EXPECT_GE(l, previous);
        previous = l;
        ++counts[l];
    }
    int total = 0;
    for (const Group& g : groups) {
        total += counts[g.length];
        EXPECT_EQ(counts[g.length], g.count) << "squared length " << g.length;
        EXPECT_EQ(total, g.runningTotal) << "squared length " << g.length;
    }
}

TEST(OffsetSequenceShape, ProducesOnlyWhatIsAskedForOnAHugeImage)
{
    CNeighbourOffsets lazy;
    lazy.Reset(4000, 3000);
    EXPECT_EQ(lazy.Produced(), 0u);
    EXPECT_EQ(lazy.TotalCount(), int64_t(7999) * 5999);
    lazy.EnsureProduced(21);
    // Production may run past the number asked for, so the test sets ceilings rather than exact
    // figures. They are tiny beside the full list of 47,986,001 offsets.
    EXPECT_GE(lazy.Produced(), 21u);
    EXPECT_LT(lazy.Produced(), 1000u);
    EXPECT_LT(lazy.Bytes(), 64u * 1024u);
    // Reading further produces more, still in order.
    const size_t before = lazy.Produced();
    // One entry more than is held forces another round of production. The pair compared below
    // straddles the join between the rounds, where a wrong order would show.
    lazy.EnsureProduced(before + 1);
    ASSERT_GT(lazy.Produced(), before);
    const GridPoint a = lazy[before - 1], b = lazy[before];
    EXPECT_LE(int64_t(a.x) * a.x + int64_t(a.y) * a.y, int64_t(b.x) * b.x + int64_t(b.y) * b.y);
}

// The engine keeps one sequence object from job to job.
TEST(OffsetSequenceShape, ResetForAnotherSizeStartsAfresh)
{
    CNeighbourOffsets lazy;
    // Going from large to small, back to the first size and then to a single pixel would expose
    // entries or scan state left over from the job before.
    for (const OffsetSize s : {OffsetSize{30, 20}, OffsetSize{4, 9}, OffsetSize{30, 20}, OffsetSize{1, 1}}) {
        lazy.Reset(s.width, s.height);
        EXPECT_EQ(lazy.Produced(), 0u);
        lazy.EnsureProduced(size_t(lazy.TotalCount()) + 1);
        const std::vector<GridPoint> full = ReferenceOffsets(s.width, s.height);
        ASSERT_EQ(lazy.Produced(), full.size());
        for (size_t i = 0; i < full.size(); ++i)
            ASSERT_EQ(lazy[i], full[i]) << "entry " << i;
    }
}

TEST(OffsetSequenceShape, ByteLimitStopsGrowth)
{
    CNeighbourOffsets lazy;
    lazy.Reset(500, 500);
    // The full list has 999 * 999 entries, and the 100000 asked for below cannot fit in 4096
    // bytes. The limit must be checked before memory is taken, since Bytes() has to be within it
    // even after the exception.
    lazy.SetByteLimit(4096);
    EXPECT_THROW(lazy.EnsureProduced(100000), std::bad_alloc);
    EXPECT_LE(lazy.Bytes(), 4096u);
}

// ---- OrderTargets ----

struct OrderLengths
{
    int64_t n;
    // Expected pass lengths: each is three quarters of the one before, rounded down, until nothing
    // is left. From 10 come 7, 5, 3, 2 and 1.
    std::vector<int64_t> blocks;
};

class VisitSequence : public ::testing::TestWithParam<OrderLengths> {};

TEST_P(VisitSequence, BlocksArePrefixCopiesOfOnePermutation)
{
    const OrderLengths c = GetParam();
    int64_t total = 0;
    for (int64_t b : c.blocks)
        total += b;
    EXPECT_EQ(VisitSequenceLength(c.n), total);

    std::vector<GridPoint> targets;
    // Seven points to a row, all distinct (i = 10 gives x = 3, y = 1), so a lost or doubled target
    // changes the multiset compared below.
    for (int64_t i = 0; i < c.n; ++i)
        targets.push_back(GridPoint{int32_t(i % 7), int32_t(i / 7)});
    const std::vector<GridPoint> original = targets;
    CFillRandom random(1234);
    // The list is shuffled and lengthened in place, which is why a copy was kept above.
    OrderTargets(targets, random);
    ASSERT_EQ(int64_t(targets.size()), total);

    // The first block is a permutation: each target exactly once.
    auto key = [](GridPoint p) { return std::make_pair(p.y, p.x); };
    std::multiset<std::pair<int32_t, int32_t>> expected, got;
    for (const GridPoint& p : original)
        expected.insert(key(p));
    for (int64_t i = 0; i < c.n; ++i)
        got.insert(key(targets[size_t(i)]));
    EXPECT_EQ(got, expected);

    // Every later block repeats the permutation's prefix of its length.
    size_t at = 0;
    for (int64_t b : c.blocks) {
        for (int64_t k = 0; k < b; ++k)
            ASSERT_EQ(targets[at + size_t(k)], targets[size_t(k)]) << "block of " << b << ", entry " << k;
        at += size_t(b);
    }

    // The permutation draws exactly n numbers from the generator.
    CFillRandom after(1234);
    for (int64_t i = 0; i < c.n; ++i)
        after.Next();
    // Two generators from one seed agree on the next number here only if OrderTargets advanced its
    // own as far as the n plain draws did.
    EXPECT_EQ(random.Next(), after.Next());
}

INSTANTIATE_TEST_SUITE_P(Lengths, VisitSequence,
    ::testing::Values(OrderLengths{1, {1}}, OrderLengths{2, {2, 1}}, OrderLengths{3, {3, 2, 1}},
                      OrderLengths{4, {4, 3, 2, 1}}, OrderLengths{5, {5, 3, 2, 1}},
                      OrderLengths{10, {10, 7, 5, 3, 2, 1}},
                      OrderLengths{100, {100, 75, 56, 42, 31, 23, 17, 12, 9, 6, 4, 3, 2, 1}}));

TEST(VisitSequenceShape, SlightlyUnderFourVisitsPerTarget)
{
    // Without rounding the passes would sum to n * (1 + 3/4 + 9/16 + ...) = 4n. For the smallest
    // counts the lower bound is negative, so it only bites on the larger ones.
    for (int64_t n : {2, 7, 1000, 10800, 50000, 1234567}) {
        const int64_t l = VisitSequenceLength(n);
        EXPECT_LT(l, 4 * n) << n;
        EXPECT_GT(l, 4 * n - 4 * 40) << n;   // at most a few per pass lost to rounding
    }
    EXPECT_EQ(VisitSequenceLength(0), 0);
}

// The permutation swaps every position with one drawn from the whole list,
// which is not uniform over permutations: of the 27 equally likely draws for
// three targets, some permutations come out of five and others of four.
TEST(VisitSequenceShape, PermutationFollowsTheWholeListSwapScheme)
{
    // Counts how many of the 3 * 3 * 3 draw triples lead to each permutation. As 27 does not
    // divide by 6, the counts cannot all be equal.
    std::map<std::vector<int>, int> ways;
    for (int j0 = 0; j0 < 3; ++j0)
        for (int j1 = 0; j1 < 3; ++j1)
            for (int j2 = 0; j2 < 3; ++j2) {
                std::vector<int> p{0, 1, 2};
                std::swap(p[0], p[size_t(j0)]);
                std::swap(p[1], p[size_t(j1)]);
                std::swap(p[2], p[size_t(j2)]);
                ++ways[p];
            }
    ASSERT_EQ(ways.size(), 6u);

    // With 54000 runs, a permutation of five ways is expected 10000 times and one of four ways
    // 8000 times. A uniform shuffle would give 9000 each, well outside the tolerance of about 450
    // or less, so swapping in the usual unbiased shuffle fails this test.
    const int runs = 54000;
    std::map<std::vector<int>, int> seen;
    for (int s = 0; s < runs; ++s) {
        std::vector<GridPoint> t{{0, 0}, {1, 0}, {2, 0}};
        // Multiplying by an odd constant modulo 2^32 gives every run a different seed while
        // spreading the seeds over the whole range.
        CFillRandom random(uint32_t(s) * 2654435761u);
        OrderTargets(t, random);
        ++seen[{t[0].x, t[1].x, t[2].x}];
    }
    for (const auto& [perm, w] : ways) {
        const double expected = runs * w / 27.0;
        // About 4.5 standard deviations.
        EXPECT_NEAR(seen[perm], expected, 4.5 * std::sqrt(expected)) << "permutation with " << w << " ways";
    }
}

// ---- Generator ----

TEST(FillRandom, SameSeedSameDrawsDifferentSeedDifferentDraws)
{
    CFillRandom a(77), b(77), c(78);
    int differ = 0;
    for (int i = 0; i < 100; ++i) {
        const uint32_t va = a.Next();
        EXPECT_EQ(va, b.Next());
        differ += va != c.Next();
    }
    EXPECT_GT(differ, 90);
}

// A visit's stream is a function of the seed and the visit number only:
// drawing from other streams in between, or in any order, changes nothing,
// and different visits or seeds start on unrelated points.
TEST(FillRandom, VisitStreamsDependOnlyOnSeedAndVisit)
{
    std::vector<uint32_t> firstDraws;
    for (uint32_t visit = 0; visit < 2000; ++visit) {
        CFillRandom a = CFillRandom::ForVisit(5, visit);
        // The neighbouring visit's stream is advanced between creating a and b. If streams shared
        // state, b would start elsewhere and the draws would part.
        CFillRandom other = CFillRandom::ForVisit(5, visit + 1);
        for (int i = 0; i < 37; ++i)
            other.Next();
        CFillRandom b = CFillRandom::ForVisit(5, visit);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(a.Next(), b.Next()) << "visit " << visit;
        firstDraws.push_back(CFillRandom::ForVisit(5, visit).Next());
    }
    // std::unique drops only adjacent equals, hence the sort. Getting the end back unchanged means
    // that no two of the 2000 first draws are equal.
    std::sort(firstDraws.begin(), firstDraws.end());
    EXPECT_EQ(std::unique(firstDraws.begin(), firstDraws.end()), firstDraws.end());

    int differ = 0;
    for (uint32_t visit = 0; visit < 100; ++visit) {
        differ += CFillRandom::ForVisit(5, visit).Next() != CFillRandom::ForVisit(6, visit).Next();
        // Nor does visit 0 replay the job's own stream.
        differ += CFillRandom(visit).Next() != CFillRandom::ForVisit(visit, 0).Next();
    }
    // Each of the 100 rounds adds one for either comparison, so 200 means that not a single pair
    // coincided.
    EXPECT_EQ(differ, 200);
}

struct RangeCase
{
    uint32_t range;
    uint32_t cut;       // draws below cut, expected share cut / range
};

class BoundedDraw : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BoundedDraw, StaysInRangeAndIsUniform)
{
    const RangeCase c = GetParam();
    CFillRandom random(2024);
    const int draws = 200000;
    int below = 0;
    for (int i = 0; i < draws; ++i) {
        const uint32_t v = random.Below(c.range);
        ASSERT_LT(v, c.range);
        below += v < c.cut;
    }
    const double p = double(c.cut) / c.range;
    // Standard deviation of a binomial count. Range 7 with cut 3 expects about 85714 draws below,
    // give or take 5 * 221. Range 1 with cut 1 has deviation 0, so all 200000 draws must count.
    const double sd = std::sqrt(draws * p * (1 - p));
    EXPECT_NEAR(below, draws * p, 5 * sd) << "range " << c.range;
}

// 3 * 2^30 is where a plain modulo would make the lowest third of the range
// twice as likely as the rest; 7 and 1 are ordinary and degenerate ranges.
INSTANTIATE_TEST_SUITE_P(Ranges, BoundedDraw,
    ::testing::Values(RangeCase{1, 1}, RangeCase{7, 3}, RangeCase{3u << 30, 1u << 30},
                      RangeCase{(3u << 30) + 1, 1u << 30}, RangeCase{10800, 5400}));

TEST(FillRandomCounts, EveryValueOfASmallRangeTurnsUp)
{
    CFillRandom random(9);
    std::vector<int> hits(13, 0);
    const int draws = 130000;
    for (int i = 0; i < draws; ++i)
        ++hits[random.Below(13)];
    // Each value is expected 10000 times and may be off by 500, five times the square root of that
    // count.
    for (int v = 0; v < 13; ++v)
        EXPECT_NEAR(hits[size_t(v)], draws / 13.0, 5 * std::sqrt(draws / 13.0)) << v;
}

} // namespace
