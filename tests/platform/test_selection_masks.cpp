// BuildSelectionMasks: the two masks and the source rectangle of a selection.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "CBitmap.h"
#include "SelectionMasks.h"
#include "SelectionReference.h"

namespace {
using selectionref::insideByRayCasting;

// Pixels by which the source rectangle reaches beyond the polygon's bounds on each side when no
// explicit source is given.
constexpr int kMargin = 50;

// The far edges are exclusive: the selected pixels run from x0 to x1 - 1 and from y0 to y1 - 1.
std::vector<QPoint> rectanglePolygon(int x0, int y0, int x1, int y1)
{
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}


// Holds one pair of masks and the images read back from them. build() must run before sel(), src()
// or expectEverywhere(), since both images are null until then.
struct Masks
{
    Masks(int width, int height)
        : selection(width, height, PixelFormat8bppIndexed)
        , source(width, height, PixelFormat8bppIndexed)
    {
        // Stale content that every run must overwrite.
        for (CBitmap* mask : {&selection, &source}) {
            BitmapData data;
            if (mask->LockBits(QRect(0, 0, width, height), ImageLockModeWrite, PixelFormat8bppIndexed, &data) == Status::Ok) {
                // Filled row by row because the stride may be larger than the width. The value
                // 0x77 is neither 0 nor 255, so any pixel that a run fails to write is reported by
                // expectEverywhere().
                for (int y = 0; y < height; ++y)
                    memset(static_cast<uchar*>(data.Scan0) + y * data.Stride, 0x77, size_t(width));
                mask->UnlockBits(&data);
            }
        }
    }

    SourceRectangle build(const std::vector<QPoint>& polygon, const SourceRectangle* explicitSource = nullptr)
    {
        // Unlikely values, so that a rectangle that was never set fails the comparison instead of
        // passing by chance.
        SourceRectangle rect{-999, -999, -999, -999};
        BuildSelectionMasks(polygon, selection.GetWidth(), selection.GetHeight(), kMargin, explicitSource, selection,
                            source, &rect);
        // The images are taken after the masks are written; sel() and src() read these and not the
        // bitmaps, so a change to a bitmap shows only after the next build().
        selectionImage = selection.ToImage();
        sourceImage = source.ToImage();
        return rect;
    }

    // Returns the raw byte of the pixel, not a palette colour. Coordinates are not checked and
    // must lie inside the picture.
    int sel(int x, int y) const { return selectionImage.constScanLine(y)[x]; }
    int src(int x, int y) const { return sourceImage.constScanLine(y)[x]; }

    // Checks every pixel of both masks against the expected inside test and
    // source rectangle; reports the first few differences.
    void expectEverywhere(const std::function<bool(int, int)>& inside, const SourceRectangle& rect) const
    {
        // Both loops test the count, so the check ends at the fifth wrong pixel instead of
        // flooding the log.
        int failures = 0;
        for (int y = 0; y < selectionImage.height() && failures < 5; ++y) {
            for (int x = 0; x < selectionImage.width() && failures < 5; ++x) {
                const bool in = inside(x, y);
                // The right and bottom sides are exclusive. The sums are plain int, so the
                // rectangle's far edge must fit in one; in the far-off wedge test X + Width is
                // -2000000050 + 2000000110 = 60.
                const bool inRect = x >= rect.X && x < rect.X + rect.Width && y >= rect.Y && y < rect.Y + rect.Height;
                const int wantSel = in ? 255 : 0;
                // A pixel is a source (0) only if it is in the rectangle and not selected;
                // everything else is barred with 255.
                const int wantSrc = (inRect && !in) ? 0 : 255;
                if (sel(x, y) != wantSel || src(x, y) != wantSrc) {
                    ++failures;
                    ADD_FAILURE() << "pixel " << x << "," << y << ": selection " << sel(x, y) << " (want " << wantSel
                                  << "), source " << src(x, y) << " (want " << wantSrc << ")";
                }
            }
        }
    }

    CBitmap selection;
    CBitmap source;
    QImage selectionImage;
    QImage sourceImage;
};

void expectRect(const SourceRectangle& got, int x, int y, int width, int height)
{
    EXPECT_EQ(got.X, x);
    EXPECT_EQ(got.Y, y);
    EXPECT_EQ(got.Width, width);
    EXPECT_EQ(got.Height, height);
}

// The expected rectangle is X, Y, Width, Height, while the selection is given by two corners, the
// second one exclusive.
struct RectangleCase
{
    const char* name;
    int imageWidth, imageHeight;
    int x0, y0, x1, y1;
    SourceRectangle expected;
};

class RectangleSelection : public ::testing::TestWithParam<RectangleCase>
{
};

TEST_P(RectangleSelection, BoundsGrowByTheMarginAndClampRightAndBottom)
{
    const RectangleCase& c = GetParam();
    Masks masks(c.imageWidth, c.imageHeight);
    const SourceRectangle rect = masks.build(rectanglePolygon(c.x0, c.y0, c.x1, c.y1));
    expectRect(rect, c.expected.X, c.expected.Y, c.expected.Width, c.expected.Height);
    masks.expectEverywhere([&](int x, int y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; }, rect);

    // The edges of the selection and of the band, pixel by pixel.
    EXPECT_EQ(masks.sel(c.x0, c.y0), 255);
    EXPECT_EQ(masks.sel(c.x1 - 1, c.y1 - 1), 255);
    // These reads sit one pixel beyond the selection, so a new case needs x0 of at least 1, x1
    // below the image width and y1 below the image height.
    EXPECT_EQ(masks.sel(c.x1, c.y0), 0);
    EXPECT_EQ(masks.sel(c.x0, c.y1), 0);
    EXPECT_EQ(masks.src(c.x0 - 1, c.y0), 0);
}

// Left and top may go negative, right and bottom stop at the image. NearTopLeft starts at 10 - 50
// = -40 and ends at 40 + 50 = 90, a width of 130. NearRightEdge would end at 980 + 50 = 1030, is
// cut to 1000, and so is 1000 - 900 = 100 wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectangleSelection,
    ::testing::Values(RectangleCase{"Middle", 1000, 800, 100, 80, 140, 120, {50, 30, 140, 140}},
                      RectangleCase{"NearTopLeft", 1000, 800, 10, 20, 40, 50, {-40, -30, 130, 130}},
                      RectangleCase{"NearRightEdge", 1000, 800, 950, 100, 980, 130, {900, 50, 100, 130}},
                      RectangleCase{"NearBottomEdge", 1000, 800, 300, 760, 340, 790, {250, 710, 140, 90}},
                      RectangleCase{"WholeImageCorner", 200, 150, 160, 120, 199, 149, {110, 70, 90, 80}}),
    [](const ::testing::TestParamInfo<RectangleCase>& info) { return std::string(info.param.name); });

// A polygon without area still gives a rectangle: its bounds 10 to 50 grow to -40 to 100, which is
// 140 each way. With nothing selected, each pixel inside the rectangle must be a source.
TEST(LassoSelection, CollinearVerticesSelectNothing)
{
    Masks masks(120, 100);
    const SourceRectangle rect = masks.build({{10, 10}, {30, 30}, {50, 50}, {20, 20}});
    expectRect(rect, -40, -40, 140, 140);
    masks.expectEverywhere([](int, int) { return false; }, rect);
}

// The edges cross at (130, 80). The two lobes are wound in opposite directions, so their signed
// areas cancel to zero, yet both must be selected.
TEST(LassoSelection, FigureEightSelectsBothLobes)
{
    Masks masks(300, 200);
    const std::vector<QPoint> bowtie = {{100, 50}, {160, 110}, {160, 50}, {100, 110}};
    const SourceRectangle rect = masks.build(bowtie);
    expectRect(rect, 50, 0, 160, 160);
    EXPECT_EQ(masks.sel(105, 80), 255); // left lobe
    EXPECT_EQ(masks.sel(155, 80), 255); // right lobe
    EXPECT_EQ(masks.sel(130, 60), 0);   // above the crossing
    EXPECT_EQ(masks.sel(130, 100), 0);  // below it
    masks.expectEverywhere([&](int x, int y) { return insideByRayCasting(bowtie, x, y); }, rect);
}

// The even-odd rule: a point is selected if a ray from it crosses the outline an odd number of
// times. In the second case a ray to the right from (100, 100) crosses x = 120 and x = 140, which
// is even; from (70, 100) it also crosses x = 80, which makes three.
TEST(LassoSelection, AreaCircledTwiceIsNotSelected)
{
    const struct
    {
        const char* name;
        std::vector<QPoint> polygon;
        QPoint twice, once;
    } cases[] = {
        {"same square twice",
         {{60, 60}, {90, 60}, {90, 90}, {60, 90}, {60, 60}, {90, 60}, {90, 90}, {60, 90}},
         {75, 75},
         {-1, -1}},
        {"inner loop inside the outer",
         {{60, 60}, {140, 60}, {140, 140}, {60, 140}, {60, 60}, {80, 80}, {120, 80}, {120, 120}, {80, 120}, {80, 80}},
         {100, 100},
         {70, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Masks masks(200, 200);
        const SourceRectangle rect = masks.build(c.polygon);
        EXPECT_EQ(masks.sel(c.twice.x(), c.twice.y()), 0);
        EXPECT_EQ(masks.src(c.twice.x(), c.twice.y()), 0) << "an unselected area inside the rectangle is a source";
        // A negative x marks a case that has no area circled just once.
        if (c.once.x() >= 0) {
            EXPECT_EQ(masks.sel(c.once.x(), c.once.y()), 255);
        }
        masks.expectEverywhere([&](int x, int y) { return insideByRayCasting(c.polygon, x, y); }, rect);
    }
}

TEST(LassoSelection, FarOffVerticesNeitherOverflowNorSpill)
{
    // Edges from far outside the image cross it; the spans are clipped.
    const std::vector<QPoint> wedge = {{-2000000000, 10}, {2000000000, 10}, {30, 40}};
    // The top edge is 4000000000 long, more than a 32-bit int can hold, so differences between
    // vertices need a wider type.
    Masks masks(60, 50);
    SourceRectangle rect = masks.build(wedge);
    EXPECT_EQ(rect.X, -2000000050);
    // The left side keeps its margin far outside while the right side is cut to the image width of
    // 60; the resulting 2000000110 still fits in an int.
    EXPECT_EQ(rect.Width, 60 + 2000000050);
    masks.expectEverywhere([&](int x, int y) { return insideByRayCasting(wedge, x, y); }, rect);
    EXPECT_EQ(masks.sel(30, 20), 255);
}

// Two polygons that share an edge split the pixels between them: none is in
// both, none in neither, even where the shared edge runs exactly through
// pixel centres.
TEST(LassoSelection, NeighbouringPolygonsShareNoPixelAndLeaveNoGap)
{
    // Different slopes, flat and steep; the 10 x 10 one has a slope of exactly 1. All squares stay
    // inside the 60 x 40 masks.
    const QSize diagonals[] = {{10, 10}, {10, 20}, {7, 3}, {3, 7}, {40, 6}};
    for (const QSize& d : diagonals) {
        SCOPED_TRACE(testing::Message() << d.width() << "x" << d.height());
        const int x0 = 5, y0 = 4, x1 = x0 + d.width(), y1 = y0 + d.height();
        Masks lower(60, 40), upper(60, 40);
        lower.build({{x0, y0}, {x1, y1}, {x0, y1}});
        upper.build({{x0, y0}, {x1, y0}, {x1, y1}});
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                const bool inSquare = x >= x0 && x < x1 && y >= y0 && y < y1;
                // The sum tells the errors apart: 510 means that both polygons took the pixel, 0
                // inside the square that neither did.
                ASSERT_EQ(lower.sel(x, y) + upper.sel(x, y), inSquare ? 255 : 0) << x << "," << y;
            }
    }
}

// Vertices range beyond all sides of the 90 x 70 picture and the outlines may cross themselves.
// The rectangle returned by build() is itself the expectation for the source mask, so this test
// checks that the masks agree with it, not that it is right.
TEST(LassoSelection, RandomPolygonsMatchRayCasting)
{
    std::mt19937 generator(20261218);
    std::uniform_int_distribution<int> coordinate(-20, 100);
    std::uniform_int_distribution<int> count(3, 12);
    for (int round = 0; round < 40; ++round) {
        std::vector<QPoint> polygon(size_t(count(generator)));
        for (QPoint& p : polygon)
            p = QPoint(coordinate(generator), coordinate(generator));
        SCOPED_TRACE(round);
        Masks masks(90, 70);
        const SourceRectangle rect = masks.build(polygon);
        masks.expectEverywhere([&](int x, int y) { return insideByRayCasting(polygon, x, y); }, rect);
    }
}

TEST(ExplicitSource, RectangleIsUsedAsGivenWithoutMarginOrClamp)
{
    const std::vector<QPoint> square = rectanglePolygon(40, 40, 60, 60);
    // In turn: around the selected square, starting outside the image, running past its right and
    // bottom, and empty. The empty one allows no source at all, so its source mask must be 255
    // throughout.
    const SourceRectangle cases[] = {
        {30, 30, 40, 40},
        {-15, -10, 90, 50},
        {70, 50, 500, 500},
        {10, 10, 0, 0},
    };
    for (const SourceRectangle& given : cases) {
        SCOPED_TRACE(testing::Message() << given.X << "," << given.Y << " " << given.Width << "x" << given.Height);
        Masks masks(100, 80);
        const SourceRectangle rect = masks.build(square, &given);
        expectRect(rect, given.X, given.Y, given.Width, given.Height);
        masks.expectEverywhere([](int x, int y) { return x >= 40 && x < 60 && y >= 40 && y < 60; }, given);
    }
}

TEST(MaskFailures, MissizedMasksAreLeftAloneAndTheRectangleIsStillSet)
{
    // The selection mask is 10 x 10 for a picture of 100 x 80, while the source mask has the right
    // size.
    CBitmap small(10, 10, PixelFormat8bppIndexed);
    CBitmap right(100, 80, PixelFormat8bppIndexed);
    SourceRectangle rect;
    BuildSelectionMasks(rectanglePolygon(20, 20, 30, 30), 100, 80, kMargin, nullptr, small, right, &rect);
    expectRect(rect, -30, -30, 110, 110);
    const QImage untouched = small.ToImage();
    // Expecting 0 relies on a new 8-bit bitmap starting out zeroed.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(untouched.pixelIndex(x, y), 0);
    // The source mask is still built in full: (25, 25) is barred as part of the selection although
    // the selection mask could not take it, and (0, 0) is a source because the rectangle starts at
    // -30.
    EXPECT_EQ(right.ToImage().pixelIndex(25, 25), 255);
    EXPECT_EQ(right.ToImage().pixelIndex(0, 0), 0);
}

} // namespace
