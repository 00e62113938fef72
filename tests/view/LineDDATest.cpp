// The line walker: start included, end excluded, one pixel per step of the
// major axis, every pixel next to the previous one and on the ideal line.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "LineDDA.h"

namespace
{
struct Pixel
{
    int x;
    int y;
};

void collect(int x, int y, void* data)
{
    static_cast<std::vector<Pixel>*>(data)->push_back({x, y});
}

std::vector<Pixel> walk(int x0, int y0, int x1, int y1)
{
    std::vector<Pixel> pixels;
    LineDDA(x0, y0, x1, y1, collect, &pixels);
    return pixels;
}

struct Segment
{
    int x0, y0, x1, y1;
};

class LineDDAShape : public ::testing::TestWithParam<Segment>
{
};

TEST_P(LineDDAShape, VisitsTheDigitalLineFromStartUpToEnd)
{
    const Segment s = GetParam();
    const std::vector<Pixel> pixels = walk(s.x0, s.y0, s.x1, s.y1);
    const int dx = s.x1 - s.x0;
    const int dy = s.y1 - s.y0;
    const size_t steps = size_t(std::max(std::abs(dx), std::abs(dy)));
    ASSERT_EQ(pixels.size(), steps);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels.front().x, s.x0);
    EXPECT_EQ(pixels.front().y, s.y0);
    // The end point itself is left for the next segment, but the last pixel
    // is its neighbour.
    EXPECT_LE(std::abs(pixels.back().x - s.x1), 1);
    EXPECT_LE(std::abs(pixels.back().y - s.y1), 1);
    EXPECT_FALSE(pixels.back().x == s.x1 && pixels.back().y == s.y1);
    for (size_t i = 0; i < pixels.size(); ++i)
    {
        if (i > 0)
        {
            EXPECT_LE(std::abs(pixels[i].x - pixels[i - 1].x), 1) << "pixel " << i;
            EXPECT_LE(std::abs(pixels[i].y - pixels[i - 1].y), 1) << "pixel " << i;
            EXPECT_FALSE(pixels[i].x == pixels[i - 1].x && pixels[i].y == pixels[i - 1].y) << "pixel " << i;
        }
        // Distance from the ideal line, measured along the minor axis: at most half a pixel.
        const double t = double(i) / double(steps);
        const double ix = s.x0 + t * dx;
        const double iy = s.y0 + t * dy;
        EXPECT_LE(std::abs(pixels[i].x - ix), 0.5 + 1e-9) << "pixel " << i;
        EXPECT_LE(std::abs(pixels[i].y - iy), 0.5 + 1e-9) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, LineDDAShape,
                         ::testing::Values(Segment{0, 0, 10, 0}, Segment{10, 0, 0, 0}, Segment{3, 4, 3, 20},
                                           Segment{3, 20, 3, 4}, Segment{0, 0, 7, 7}, Segment{7, 7, 0, 0},
                                           Segment{0, 0, 10, 3}, Segment{-5, 2, -25, 9}, Segment{2, -3, 5, -40},
                                           Segment{100, 100, 99, 101}, Segment{-2147483000, 0, -2147482000, 7}));

TEST(LineDDA, EqualPointsVisitNothing)
{
    EXPECT_TRUE(walk(5, 5, 5, 5).empty());
    EXPECT_TRUE(walk(-7, 0, -7, 0).empty());
}

TEST(LineDDA, ExactPixelsOfAxisLines)
{
    const std::vector<Pixel> right = walk(2, 3, 6, 3);
    ASSERT_EQ(right.size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(right[size_t(i)].x, 2 + i);
        EXPECT_EQ(right[size_t(i)].y, 3);
    }
    const std::vector<Pixel> up = walk(0, 5, 0, 1);
    ASSERT_EQ(up.size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(up[size_t(i)].x, 0);
        EXPECT_EQ(up[size_t(i)].y, 5 - i);
    }
}

TEST(LineDDA, PolylineVisitsEachJointOnce)
{
    // A closed square: every corner once, no pixel twice.
    const std::vector<Pixel> corners = {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}};
    std::vector<Pixel> all;
    for (size_t i = 1; i < corners.size(); ++i)
        LineDDA(corners[i - 1].x, corners[i - 1].y, corners[i].x, corners[i].y, collect, &all);
    ASSERT_EQ(all.size(), 16u);
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            EXPECT_FALSE(all[i].x == all[j].x && all[i].y == all[j].y) << i << " and " << j;
}

} // namespace
