// The tracker without events: where its handles sit, what a point hits, and
// how a drag of each part changes the rectangle.
#include <gtest/gtest.h>

#include "CRectTracker.h"

namespace
{
// Checks the tracker's geometry by calling it directly, with no window or mouse events. Most tests
// start from the tracker built here: a rectangle from (100,100) to (200,180) with right and bottom
// exclusive, a minimum size of 50x50 and handles of 6 pixels. The tables below depend on these
// numbers, so changing one means working out the expected values again. Hit codes link the parts:
// HitTest() returns one for a point, and GetHandleRect(), TrackedRect() and CursorForHit() take
// one.
CRectTracker makeTracker(int style)
{
    CRectTracker tracker;
    tracker.m_rect = {100, 100, 200, 180};
    tracker.m_nStyle = style;
    tracker.m_sizeMin = QSize(50, 50);
    tracker.m_nHandleSize = 6;
    return tracker;
}

// The two styles differ only in which side of the rectangle's edge the handles sit on.
constexpr int insideStyle = CRectTracker::dottedLine | CRectTracker::resizeInside;
constexpr int outsideStyle = CRectTracker::dottedLine | CRectTracker::resizeOutside;

struct HitCase
{
    const char* name;
    int style;
    QPoint point;
    int expected;
};

class TrackerHitTest : public ::testing::TestWithParam<HitCase>
{
};

TEST_P(TrackerHitTest, FindsHandleBodyOrNothing)
{
    const HitCase c = GetParam();
    EXPECT_EQ(makeTracker(c.style).HitTest(c.point), c.expected) << c.name;
}

// Inside, the top-left handle covers 100..105 on both axes, so (105,105) hits it and (106,106) is
// body. The last pixel of the rectangle is (199,179), and x = 200 hits nothing. Outside, the
// handles lie beyond the edge: (96,96) hits one, while the corner pixel (100,100) is body. Without
// a resize style the same corner is body too.
INSTANTIATE_TEST_SUITE_P(
    Points, TrackerHitTest,
    ::testing::Values(
        HitCase{"inside top-left corner", insideStyle, {100, 100}, CRectTracker::hitTopLeft},
        HitCase{"inside top-left far pixel", insideStyle, {105, 105}, CRectTracker::hitTopLeft},
        HitCase{"just past the inside handle", insideStyle, {106, 106}, CRectTracker::hitMiddle},
        HitCase{"inside bottom-right", insideStyle, {199, 179}, CRectTracker::hitBottomRight},
        HitCase{"inside top-right", insideStyle, {195, 102}, CRectTracker::hitTopRight},
        HitCase{"inside bottom-left", insideStyle, {101, 176}, CRectTracker::hitBottomLeft},
        HitCase{"inside top middle", insideStyle, {150, 101}, CRectTracker::hitTop},
        HitCase{"inside right middle", insideStyle, {197, 140}, CRectTracker::hitRight},
        HitCase{"inside bottom middle", insideStyle, {149, 178}, CRectTracker::hitBottom},
        HitCase{"inside left middle", insideStyle, {102, 139}, CRectTracker::hitLeft},
        HitCase{"body", insideStyle, {150, 140}, CRectTracker::hitMiddle},
        HitCase{"right edge is exclusive", insideStyle, {200, 140}, CRectTracker::hitNothing},
        HitCase{"outside handle beyond the corner", outsideStyle, {96, 96}, CRectTracker::hitTopLeft},
        HitCase{"outside style: corner pixel is body", outsideStyle, {100, 100}, CRectTracker::hitMiddle},
        HitCase{"outside bottom-right handle", outsideStyle, {203, 183}, CRectTracker::hitBottomRight},
        HitCase{"outside left handle", outsideStyle, {95, 138}, CRectTracker::hitLeft},
        HitCase{"far away", insideStyle, {20, 20}, CRectTracker::hitNothing},
        HitCase{"no handles without resize style", CRectTracker::dottedLine, {100, 100}, CRectTracker::hitMiddle}));

TEST(TrackerHitTest, EmptyRectangleIsNeverHit)
{
    CRectTracker tracker = makeTracker(insideStyle);
    // Left equals right, so the rectangle holds no pixel although it is 40 high. Its handles must
    // not answer either, even though the style has them.
    tracker.m_rect = {50, 50, 50, 90};
    EXPECT_EQ(tracker.HitTest({50, 60}), CRectTracker::hitNothing);
    EXPECT_EQ(tracker.HitTest({49, 60}), CRectTracker::hitNothing);
    tracker.m_rect = {0, 0, 0, 0};
    EXPECT_EQ(tracker.HitTest({0, 0}), CRectTracker::hitNothing);
}

TEST(TrackerHandles, InsideAndOutsideSquaresHaveTheHandleSize)
{
    for (int style : {insideStyle, outsideStyle})
    {
        const CRectTracker tracker = makeTracker(style);
        // As a QRect the body can be tested with contains() and intersects().
        const QRect body = CRectTracker::ToQRect(tracker.m_rect);
        // Relies on the handle codes being consecutive integers from hitTopLeft to hitLeft.
        for (int handle = CRectTracker::hitTopLeft; handle <= CRectTracker::hitLeft; ++handle)
        {
            const QRect square = tracker.GetHandleRect(handle);
            EXPECT_EQ(square.size(), QSize(6, 6)) << "handle " << handle;
            // An inside square must lie wholly in the body, and an outside one must not share a
            // single pixel with it.
            if (style == insideStyle)
                EXPECT_TRUE(body.contains(square)) << "handle " << handle;
            else
                EXPECT_FALSE(body.intersects(square)) << "handle " << handle;
        }
    }
}

TEST(TrackerHandles, SmallRectangleDropsMidpointHandles)
{
    CRectTracker tracker = makeTracker(insideStyle);
    // The two corner handles take up the whole width, 6 + 6 = 12, so top and bottom have no room
    // for a middle one. The height of 40 leaves 28 pixels between the corners, enough for the left
    // handle.
    tracker.m_rect = {0, 0, 12, 40};
    EXPECT_TRUE(tracker.GetHandleRect(CRectTracker::hitTop).isEmpty());
    EXPECT_TRUE(tracker.GetHandleRect(CRectTracker::hitBottom).isEmpty());
    EXPECT_FALSE(tracker.GetHandleRect(CRectTracker::hitLeft).isEmpty());
    EXPECT_FALSE(tracker.GetHandleRect(CRectTracker::hitTopLeft).isEmpty());
}

struct DragCase
{
    const char* name;
    int hit;
    QPoint delta;
    CRectTracker::Rect expected;
};

class TrackerDrag : public ::testing::TestWithParam<DragCase>
{
};

TEST_P(TrackerDrag, MovesOrResizesWithinTheMinimum)
{
    const DragCase c = GetParam();
    const CRectTracker tracker = makeTracker(insideStyle);
    // The centre of the rectangle, used even when a corner or edge is dragged: the expected
    // results follow from the distance moved, not from where the drag began.
    const QPoint from(150, 140);
    const CRectTracker::Rect r = tracker.TrackedRect(c.hit, from, from + c.delta);
    EXPECT_EQ(r.left, c.expected.left) << c.name;
    EXPECT_EQ(r.top, c.expected.top) << c.name;
    EXPECT_EQ(r.right, c.expected.right) << c.name;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.name;
    // Holds for each case, including moves and the one that hits nothing, since the starting size
    // of 100x80 is already above the minimum.
    EXPECT_GE(r.right - r.left, 50) << c.name;
    EXPECT_GE(r.bottom - r.top, 50) << c.name;
}

// A move shifts all four edges: {30,-7} gives 130, 93, 230, 173. Resizing stops at the minimum
// with the opposite side fixed: the top-left corner dragged by {90,90} would reach (190,190), but
// stops at 200 - 50 = 150 and 180 - 50 = 130. An edge handle ignores the other axis, so {25,-15}
// on the top edge changes just the top, to 85.
INSTANTIATE_TEST_SUITE_P(
    Parts, TrackerDrag,
    ::testing::Values(
        DragCase{"body right and up", CRectTracker::hitMiddle, {30, -7}, {130, 93, 230, 173}},
        DragCase{"body far left", CRectTracker::hitMiddle, {-300, 0}, {-200, 100, -100, 180}},
        DragCase{"top-left out", CRectTracker::hitTopLeft, {-10, -20}, {90, 80, 200, 180}},
        DragCase{"top-left in past the minimum", CRectTracker::hitTopLeft, {90, 90}, {150, 130, 200, 180}},
        DragCase{"bottom-right in past the minimum", CRectTracker::hitBottomRight, {-200, -200}, {100, 100, 150, 150}},
        DragCase{"bottom-right out", CRectTracker::hitBottomRight, {5, 6}, {100, 100, 205, 186}},
        DragCase{"top-right", CRectTracker::hitTopRight, {10, 10}, {100, 110, 210, 180}},
        DragCase{"bottom-left", CRectTracker::hitBottomLeft, {-4, 3}, {96, 100, 200, 183}},
        DragCase{"top edge moves only the top", CRectTracker::hitTop, {25, -15}, {100, 85, 200, 180}},
        DragCase{"right edge moves only the right", CRectTracker::hitRight, {-20, 40}, {100, 100, 180, 180}},
        DragCase{"bottom edge past the top stops at the minimum", CRectTracker::hitBottom, {0, -500}, {100, 100, 200, 150}},
        DragCase{"left edge", CRectTracker::hitLeft, {12, 99}, {112, 100, 200, 180}},
        DragCase{"nothing hit changes nothing", CRectTracker::hitNothing, {40, 40}, {100, 100, 200, 180}}));

TEST(TrackerCursor, EachPartHasItsShape)
{
    // Opposite corners resize along the same diagonal and so share a cursor; a point that hits
    // nothing gets the plain arrow.
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitMiddle), Qt::SizeAllCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitTopLeft), Qt::SizeFDiagCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitBottomRight), Qt::SizeFDiagCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitTopRight), Qt::SizeBDiagCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitBottomLeft), Qt::SizeBDiagCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitTop), Qt::SizeVerCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitLeft), Qt::SizeHorCursor);
    EXPECT_EQ(CRectTracker::CursorForHit(CRectTracker::hitNothing), Qt::ArrowCursor);
}

TEST(TrackerRect, NormalizeOrdersTheEdges)
{
    CRectTracker tracker;
    // Both pairs are reversed, left 40 with right 10 and top 90 with bottom 20, so each axis has
    // to be swapped.
    tracker.m_rect = {40, 90, 10, 20};
    tracker.NormalizeRect();
    EXPECT_EQ(tracker.m_rect, (CRectTracker::Rect{10, 20, 40, 90}));
    // QRect takes a width and height, not the far edges: 40 - 10 = 30 and 90 - 20 = 70.
    const QRect q = CRectTracker::ToQRect(tracker.m_rect);
    EXPECT_EQ(q, QRect(10, 20, 30, 70));
}
} // namespace
