// Cursor confinement as the mouse handlers see it: the nearest allowed point.
#include <gtest/gtest.h>

#include "CursorClip.h"

namespace
{
// Checks that ClampToCursorClip() moves a point to the nearest pixel of the rectangle last given
// to ClipCursor(), and leaves it alone once that is null. The rectangle persists between calls, so
// each test clears it before it ends.
struct ClampCase
{
    QPoint in;
    QPoint out;
};

class CursorClipClamp : public ::testing::TestWithParam<ClampCase>
{
protected:
    void SetUp() override
    {
        const QRect r(100, 50, 300, 200);   // x 100..399, y 50..249
        ClipCursor(&r);
    }
    void TearDown() override { ClipCursor(nullptr); }
};

TEST_P(CursorClipClamp, KeepsThePointInside)
{
    const ClampCase c = GetParam();
    EXPECT_EQ(ClampToCursorClip(c.in), c.out);
}

// Right and bottom are exclusive: 100 + 300 = 400, so x = 400 becomes 399. Each axis is clamped by
// itself: (99,249) changes only in x.
INSTANTIATE_TEST_SUITE_P(Points, CursorClipClamp,
                         ::testing::Values(ClampCase{{150, 60}, {150, 60}}, ClampCase{{0, 0}, {100, 50}},
                                           ClampCase{{400, 250}, {399, 249}}, ClampCase{{5000, 120}, {399, 120}},
                                           ClampCase{{250, -9000}, {250, 50}}, ClampCase{{99, 249}, {100, 249}}));

TEST(CursorClip, FreeingLetsEveryPointThrough)
{
    const QRect r(0, 0, 10, 10);
    ClipCursor(&r);
    QRect got;
    EXPECT_TRUE(GetClipCursor(&got));
    EXPECT_EQ(got, r);
    ClipCursor(nullptr);
    EXPECT_FALSE(GetClipCursor(&got));
    EXPECT_EQ(ClampToCursorClip(QPoint(-500, 700)), QPoint(-500, 700));
}

TEST(CursorClip, EmptyRectanglePinsToItsCorner)
{
    // With width 0 the last column, 19, would lie before the first, 20; the top-left corner has to
    // win.
    const QRect r(20, 30, 0, 0);
    ClipCursor(&r);
    EXPECT_EQ(ClampToCursorClip(QPoint(500, 500)), QPoint(20, 30));
    EXPECT_EQ(ClampToCursorClip(QPoint(-5, 31)), QPoint(20, 30));
    ClipCursor(nullptr);
}

TEST(CursorClip, NewRectangleReplacesTheOld)
{
    const QRect first(0, 0, 10, 10);
    const QRect second(50, 50, 10, 10);
    ClipCursor(&first);
    ClipCursor(&second);
    EXPECT_EQ(ClampToCursorClip(QPoint(0, 0)), QPoint(50, 50));
    ClipCursor(nullptr);
}
} // namespace
