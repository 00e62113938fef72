// The selection tools' mask edits: brush strokes, growing and shrinking,
// polygons added or taken away, bounds and the source mask, each held
// against a slow computation written apart from the code under test.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "CBitmap.h"
#include "SelectionEdit.h"
#include "SelectionMasks.h"
#include "SelectionReference.h"

namespace {
using selectionref::coveredByStroke;
using selectionref::floodByQueue;

// Rows are packed without padding, so the row stride equals the width and pixel (x, y) is byte y *
// width + x. Neither form of at() checks its arguments: x == width reads the first pixel of the
// next row.
struct Mask
{
    int width;
    int height;
    std::vector<uint8_t> bytes;

    Mask(int w, int h, uint8_t fill = 0) : width(w), height(h), bytes(size_t(w) * size_t(h), fill) {}
    uint8_t& at(int x, int y) { return bytes[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int x, int y) const { return bytes[size_t(y) * size_t(width) + size_t(x)]; }
    // The plane points into this mask's own bytes, so the mask must outlive it and the vector must
    // not be resized meanwhile. The origin is the picture position of the plane's first pixel.
    // With (7, 5), piece pixel (0, 0) stands for picture pixel (7, 5).
    MaskPlane plane(QPoint origin = QPoint()) { return MaskPlane{bytes.data(), width, height, width, origin}; }
};


// Equal end points make a dot. End points may lie outside the picture; the diameter is in pixels.
struct StrokeCase
{
    const char* name;
    QPoint from;
    QPoint to;
    int diameter;
};

// googletest finds this overload by argument lookup and prints the case name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const StrokeCase& c, std::ostream* os) { *os << c.name; }

class BrushStrokes : public ::testing::TestWithParam<StrokeCase> {};

// Three answers are held against the reference for each pixel: what Paint wrote, what Covers says,
// and whether both rectangles contain it. The rectangles are only required to contain each covered
// pixel, so one that is larger than needed still passes.
TEST_P(BrushStrokes, CoverExactlyThePixelsWithinHalfTheSizeOfTheSegment)
{
    const StrokeCase& c = GetParam();
    Mask full(61, 47);
    const QRect written = BrushStroke::Paint(full.plane(), c.from, c.to, c.diameter, 255);
    const QRect bounds = BrushStroke::Bounds(c.from, c.to, c.diameter, QSize(full.width, full.height));
    int covered = 0;
    for (int y = 0; y < full.height; ++y) {
        for (int x = 0; x < full.width; ++x) {
            const bool expected = coveredByStroke(c.from, c.to, c.diameter, x, y);
            ASSERT_EQ(full.at(x, y) == 255, expected) << "pixel " << x << "," << y;
            ASSERT_EQ(BrushStroke::Covers(c.from, c.to, c.diameter, x, y), expected) << "pixel " << x << "," << y;
            if (expected) {
                ++covered;
                EXPECT_TRUE(written.contains(x, y));
                EXPECT_TRUE(bounds.contains(x, y));
            }
        }
    }
    // Without this, a case whose stroke misses the 61 x 47 picture would pass with nothing
    // compared but blank pixels.
    EXPECT_GT(covered, 0);

    // Painted into a part of the picture (a locked rectangle), the stroke
    // writes the same pixels there and nothing outside it.
    const QRect part(7, 5, 30, 25);
    // The fill of 9 is neither the painted 255 nor 0, so a pixel wrongly cleared shows up as well
    // as one wrongly painted.
    Mask piece(part.width(), part.height(), 9);
    BrushStroke::Paint(piece.plane(part.topLeft()), c.from, c.to, c.diameter, 255);
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            ASSERT_EQ(piece.at(x, y), full.at(part.x() + x, part.y() + y) == 255 ? 255 : 9) << x << "," << y;
}

// Odd and even diameters are both here because their centres fall differently on the pixel grid.
// The last case has a radius of 100, while no pixel is more than about 40 away from the segment,
// so the whole picture must be filled.
INSTANTIATE_TEST_SUITE_P(
    Selection, BrushStrokes,
    ::testing::Values(StrokeCase{"DotOfOne", {20, 20}, {20, 20}, 1}, StrokeCase{"DotOfTwo", {20, 20}, {20, 20}, 2},
                      StrokeCase{"DotOfFive", {30, 20}, {30, 20}, 5}, StrokeCase{"DotOfTen", {30, 20}, {30, 20}, 10},
                      StrokeCase{"OnePixelDiagonal", {2, 3}, {58, 44}, 1},
                      StrokeCase{"OnePixelSteep", {40, 1}, {43, 45}, 1},
                      StrokeCase{"HorizontalOfThree", {5, 10}, {50, 10}, 3},
                      StrokeCase{"LongFastMoveOfSeven", {3, 40}, {57, 2}, 7},
                      StrokeCase{"EvenSizeDiagonal", {10, 10}, {35, 30}, 6},
                      StrokeCase{"PartlyOutsideTheImage", {5, 5}, {-20, 70}, 9},
                      StrokeCase{"StartingOutside", {-30, -30}, {10, 12}, 12},
                      StrokeCase{"LargerThanThePicture", {30, 23}, {31, 24}, 200}),
    [](const ::testing::TestParamInfo<StrokeCase>& info) { return info.param.name; });

// Counts the widest row and the number of rows touched; both must equal d exactly, for odd and
// even sizes alike. The centre (20, 20) leaves room for the largest brush of 14 in a 40 x 40 mask,
// so nothing is clipped from the counts.
TEST(BrushStroke, ABrushOfDPixelsCoversDPixelsAcross)
{
    for (int d = 1; d <= 14; ++d) {
        Mask mask(40, 40);
        BrushStroke::Paint(mask.plane(), QPoint(20, 20), QPoint(20, 20), d, 255);
        int widest = 0;
        int rows = 0;
        for (int y = 0; y < 40; ++y) {
            int across = 0;
            for (int x = 0; x < 40; ++x)
                across += mask.at(x, y) != 0;
            widest = std::max(widest, across);
            rows += across > 0;
        }
        EXPECT_EQ(widest, d) << d;
        EXPECT_EQ(rows, d) << d;
    }
}

// A brush of 3 reaches 1.5 pixels from its centre: (1, 1) is about 1.41 away and is erased, (2, 2)
// is about 2.83 away and stays. Only a quarter of the dot lies in the picture. A stroke wholly
// outside must give an empty rectangle from both Paint and Bounds.
TEST(BrushStroke, EraseSetsZeroAndNothingWhollyOutsideIsTouched)
{
    Mask mask(20, 20, 255);
    BrushStroke::Paint(mask.plane(), QPoint(0, 0), QPoint(0, 0), 3, 0);
    EXPECT_EQ(mask.at(0, 0), 0);
    EXPECT_EQ(mask.at(1, 1), 0);
    EXPECT_EQ(mask.at(2, 2), 255);
    EXPECT_TRUE(BrushStroke::Paint(mask.plane(), QPoint(-50, -50), QPoint(-40, -45), 5, 0).isEmpty());
    EXPECT_TRUE(BrushStroke::Bounds(QPoint(-50, -50), QPoint(-40, -45), 5, QSize(20, 20)).isEmpty());
}

// A picture with pieces and holes: two blobs, one with a hole, and a
// selection running off the left and bottom edges.
Mask piecesAndHoles(int w, int h)
{
    Mask mask(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double d1 = std::hypot(x - 12.0, y - 10.0);
            const double d2 = std::hypot(x - 33.0, y - 12.0);
            // The hole is there to test filling. The ring pixel nearest to the centre (12, 10) is
            // at a squared distance of 10, so growing by 3 (9) leaves the centre open and growing
            // by 5 (25) closes it.
            const bool ring = d1 <= 7.5 && d1 > 3.0;
            const bool blob = d2 <= 4.2;
            const bool corner = x < 6 && y > h - 9;
            mask.at(x, y) = (ring || blob || corner) ? 255 : 0;
        }
    }
    return mask;
}

// Brute force: every pixel against every other.
Mask grownByBruteForce(const Mask& in, int n)
{
    // The search reads only the input and writes only the copy. If it read its own output, a pixel
    // just set would spread further and the result would grow by more than n.
    Mask out = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int v = 0; v < in.height && out.at(x, y) == 0; ++v)
                for (int u = 0; u < in.width; ++u)
                    if (in.at(u, v) && (u - x) * (u - x) + (v - y) * (v - y) <= n * n) {
                        out.at(x, y) = 255;
                        // This leaves only the loop over u; the loop over v then ends through its
                        // own condition, as the output pixel is no longer 0. Squared integers keep
                        // the comparison exact: for n = 2 the offset (1, 1) gives 2 <= 4 and
                        // counts, (2, 1) gives 5 and does not.
                        break;
                    }
    return out;
}

// The mirror of growing: a selected pixel goes if an unselected one lies within n. Only pixels
// inside the picture are searched, so the area beyond the edge never counts as unselected and a
// selection touching the edge is not thinned from there.
Mask shrunkByBruteForce(const Mask& in, int n)
{
    Mask out = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            if (!in.at(x, y))
                continue;
            for (int v = 0; v < in.height && out.at(x, y); ++v)
                for (int u = 0; u < in.width; ++u)
                    if (!in.at(u, v) && (u - x) * (u - x) + (v - y) * (v - y) <= n * n) {
                        out.at(x, y) = 0;
                        break;
                    }
        }
    return out;
}

class GrowShrink : public ::testing::TestWithParam<int> {};

// Both functions work in place, so each gets its own fresh copy of the start mask. Whole byte
// vectors are compared, which also requires the results to be exactly 0 or 255.
TEST_P(GrowShrink, MatchTheExactEuclideanDistance)
{
    const int n = GetParam();
    const Mask start = piecesAndHoles(45, 32);

    Mask grown = start;
    GrowSelection(grown.plane(), n);
    const Mask expectedGrown = grownByBruteForce(start, n);
    EXPECT_EQ(grown.bytes, expectedGrown.bytes) << "grow " << n;

    Mask shrunk = start;
    ShrinkSelection(shrunk.plane(), n);
    const Mask expectedShrunk = shrunkByBruteForce(start, n);
    EXPECT_EQ(shrunk.bytes, expectedShrunk.bytes) << "shrink " << n;
}

// The parameter is the distance in pixels. In the 45 x 32 picture, 40 is the extreme case: growing
// selects everything and shrinking leaves nothing.
INSTANTIATE_TEST_SUITE_P(Selection, GrowShrink, ::testing::Values(1, 2, 3, 5, 8, 40));

TEST(GrowShrink, GrowingPastTheEdgeStopsThereAndShrinkingKeepsTheBorder)
{
    // A selection along the top edge: growing fills to the edges and no
    // further; shrinking thins it from below only, not from the image edge.
    Mask mask(30, 20);
    for (int x = 5; x < 25; ++x)
        for (int y = 0; y < 4; ++y)
            mask.at(x, y) = 255;
    Mask grown = mask;
    // The farthest pixels, in the bottom corners, are about 17 from the selection, so 50 is far
    // more than enough to fill the mask.
    GrowSelection(grown.plane(), 50);
    EXPECT_TRUE(std::all_of(grown.bytes.begin(), grown.bytes.end(), [](uint8_t b) { return b == 255; }));

    Mask shrunk = mask;
    ShrinkSelection(shrunk.plane(), 2);
    EXPECT_EQ(shrunk.at(10, 0), 255);
    EXPECT_EQ(shrunk.at(10, 1), 255);
    // Row 4 is the first unselected row. Row 2 is exactly 2 away from it and goes, row 1 is 3 away
    // and stays; row 0 stays because the image edge takes nothing off.
    EXPECT_EQ(shrunk.at(10, 2), 0);
    EXPECT_EQ(shrunk.at(6, 0), 0);    // within 2 of the unselected pixels at the side
    EXPECT_EQ(shrunk.at(7, 0), 255);
}

// Any byte other than 0 counts as selected, hence the pixel set to 1.
TEST(SelectedBounds, OfNothingOnePixelAndAPartOfThePicture)
{
    Mask mask(16, 12);
    EXPECT_TRUE(SelectedBounds(mask.plane()).isEmpty());
    mask.at(7, 9) = 1;
    EXPECT_EQ(SelectedBounds(mask.plane()), QRect(7, 9, 1, 1));
    mask.at(2, 3) = 255;
    mask.at(14, 4) = 255;
    // The result is in picture coordinates: the mask's own bounds run from (2, 3) to (14, 9), and
    // the origin (100, 50) is added to both corners. Both corners given to QRect are inclusive.
    EXPECT_EQ(SelectedBounds(mask.plane(QPoint(100, 50))), QRect(QPoint(102, 53), QPoint(114, 59)));
}

TEST(ApplyPolygon, SelectsWhatTheSelectionMaskOfThePolygonSelects)
{
    // The fixed seed gives the same polygons on each run with the same standard library, so a
    // failing round can be repeated.
    std::mt19937 random(7);
    // The range reaches past all sides of the 60 x 55 picture, so that edges get clipped.
    std::uniform_int_distribution<int> coordinate(-10, 70);
    for (int round = 0; round < 20; ++round) {
        std::vector<QPoint> polygon;
        for (int i = 0; i < 3 + round % 9; ++i)
            polygon.emplace_back(coordinate(random), coordinate(random));
        CBitmap selection(60, 55, PixelFormat8bppIndexed);
        CBitmap source(60, 55, PixelFormat8bppIndexed);
        // BuildSelectionMasks serves as the reference here. Only its selection mask is read; the
        // source mask must be passed but is ignored, and no rectangle is asked for.
        BuildSelectionMasks(polygon, 60, 55, 50, nullptr, selection, source, nullptr);
        const QImage expected = selection.ToImage();

        Mask added(60, 55, 0);
        ApplyPolygon(polygon, added.plane(), 255);
        Mask takenAway(60, 55, 255);
        // Taking away writes 0 into a full mask and must leave the exact complement of the mask
        // that was added.
        ApplyPolygon(polygon, takenAway.plane(), 0);
        // And into a part of the picture only.
        const QRect part(11, 8, 31, 40);
        // The fill of 7 marks pixels that ApplyPolygon must not write, as it differs from both 0
        // and 255.
        Mask piece(part.width(), part.height(), 7);
        ApplyPolygon(polygon, piece.plane(part.topLeft()), 255);
        for (int y = 0; y < 55; ++y)
            for (int x = 0; x < 60; ++x) {
                const bool inside = expected.constScanLine(y)[x] != 0;
                ASSERT_EQ(added.at(x, y), inside ? 255 : 0) << round << ": " << x << "," << y;
                ASSERT_EQ(takenAway.at(x, y), inside ? 0 : 255) << round << ": " << x << "," << y;
                if (part.contains(x, y))
                    ASSERT_EQ(piece.at(x - part.x(), y - part.y()), inside ? 255 : 7) << round << ": " << x << "," << y;
            }
    }
}

// In a source mask 0 marks a usable source pixel and 255 a barred one. The rectangle starts at x =
// -5 with width 15, so it covers x below 10; its height of 40 runs past the bottom. The stale 77
// shows any pixel that was not written.
TEST(BuildSourceMask, SourcesAreTheRectangleLessTheSelection)
{
    Mask selection(20, 16);
    selection.at(3, 4) = 255;
    selection.at(4, 4) = 255;
    Mask source(20, 16, 77);
    BuildSourceMask(selection.plane(), SourceRectangle{-5, 2, 15, 40}, source.plane());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool inRect = x < 10 && y >= 2;
            const uint8_t expected = inRect && !selection.at(x, y) ? 0 : 255;
            ASSERT_EQ(source.at(x, y), expected) << x << "," << y;
        }
}

// A gradient, two flat blocks joined by a one-pixel bridge, and specks.
QImage wandPicture()
{
    QImage picture(48, 36, QImage::Format_RGB32);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 48; ++x)
            picture.setPixel(x, y, qRgb(4 * x, 3 * y, 100));
    // The left block covers x 3 to 12, the right one x 18 to 27, both y 5 to 14. Red is 200 on the
    // left, 205 on the right and 198 on the bridge, so the wand cases with tolerances 2 and 6 lie
    // on either side of the step between the blocks.
    for (int y = 5; y < 15; ++y)
        for (int x = 3; x < 13; ++x) {
            picture.setPixel(x, y, qRgb(200, 10, 10));
            picture.setPixel(x + 15, y, qRgb(205, 12, 8));
        }
    for (int x = 13; x < 18; ++x)
        picture.setPixel(x, 9, qRgb(198, 11, 10));   // the bridge
    picture.setPixel(30, 30, qRgb(0, 255, 0));       // a one-pixel speck
    picture.setPixel(31, 31, qRgb(0, 255, 0));       // its diagonal twin, not joined
    return picture;
}

// The format is what the picture is converted to before the flood, so that more than one pixel
// layout gets read.
struct WandCase
{
    const char* name;
    QPoint seed;
    int tolerance;
    QImage::Format format;
};

void PrintTo(const WandCase& c, std::ostream* os) { *os << c.name; }

class Wand : public ::testing::TestWithParam<WandCase> {};

TEST_P(Wand, SelectsTheJoinedAreaWithinTheTolerance)
{
    const WandCase& c = GetParam();
    const QImage picture = wandPicture().convertToFormat(c.format);
    Mask mask(48, 36);
    const QRect bounds = FloodSelect(picture, c.seed, c.tolerance, mask.plane());
    // The reference reads the same pixels as 32-bit colours.
    const std::vector<uint8_t> expected = floodByQueue(picture.convertToFormat(QImage::Format_RGB32), c.seed, c.tolerance);
    // Comparing whole vectors requires the same byte values as the reference, not merely the same
    // set of selected pixels.
    EXPECT_EQ(mask.bytes, expected);
    Mask reference(48, 36);
    reference.bytes = expected;
    // The expected rectangle comes from SelectedBounds on the reference mask, so this check
    // depends on that function, which has its own test above.
    EXPECT_EQ(bounds, SelectedBounds(reference.plane()));
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Wand,
    ::testing::Values(WandCase{"BlockAlone", {5, 6}, 2, QImage::Format_RGB32},
                      WandCase{"BothBlocksOverTheBridge", {5, 6}, 6, QImage::Format_RGB32},
                      WandCase{"ExactColourOnly", {20, 20}, 0, QImage::Format_RGB32},
                      WandCase{"AlongTheGradient", {40, 30}, 5, QImage::Format_RGB32},
                      WandCase{"OnePixelSpeck", {30, 30}, 32, QImage::Format_RGB32},
                      WandCase{"EverythingAtFullTolerance", {0, 0}, 255, QImage::Format_RGB32},
                      WandCase{"GreyPicture", {10, 10}, 3, QImage::Format_Grayscale8},
                      WandCase{"ThreeBytePixels", {45, 2}, 12, QImage::Format_BGR888}),
    [](const ::testing::TestParamInfo<WandCase>& info) { return info.param.name; });

// Columns run from 0 to 47, so x = 48 is the first one outside. The mask is shared by both calls
// and must still be all zero after them.
TEST(Wand, OutsideThePictureSelectsNothing)
{
    Mask mask(48, 36);
    EXPECT_TRUE(FloodSelect(wandPicture(), QPoint(48, 3), 10, mask.plane()).isEmpty());
    EXPECT_TRUE(FloodSelect(wandPicture(), QPoint(-1, 3), 10, mask.plane()).isEmpty());
    EXPECT_TRUE(std::all_of(mask.bytes.begin(), mask.bytes.end(), [](uint8_t b) { return b == 0; }));
}

} // namespace
