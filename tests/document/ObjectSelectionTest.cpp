// Finding the object inside a box: a two-coloured object (an ellipse with a
// blob on its side) over a textured background, drawn with its exact truth,
// against the outline GrabCut gives, at full size and on a reduced copy; the
// picture's edges, boxes that find nothing, and strokes that take a wrongly
// found part away or add a missed one.
//
// The object box selects the object grown by CObjectSelection::kGrowth
// pixels, so the expected selection is the drawn truth grown by as much
// (exact Euclidean distance). Besides the overlap with it, the ring that
// growing adds must itself be selected: an outline that were not grown
// would overlap the grown truth nearly as well on a large object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <cstdint>
#include <vector>

#include <QImage>
#include <QPointF>
#include <QRect>

#include "ObjectSelection.h"
#include "SelectionEdit.h"

namespace
{
// One byte a pixel, 255 inside, as the mask is.
struct Plane
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    Plane(int w, int h) : width(w), height(h), bytes(size_t(w) * size_t(h), 0) {}
    uint8_t& at(int x, int y) { return bytes[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int x, int y) const { return bytes[size_t(y) * size_t(width) + size_t(x)]; }
    MaskPlane plane()
    {
        MaskPlane p;
        p.bits = bytes.data();
        p.width = width;
        p.height = height;
        p.stride = width;
        return p;
    }
    Plane grown(int distance) const
    {
        Plane g = *this;
        GrowSelection(g.plane(), distance);
        return g;
    }
    long count() const
    {
        long n = 0;
        for (uint8_t b : bytes)
            n += b != 0;
        return n;
    }
};

Plane planeOf(const QImage& mask)
{
    Plane p(mask.width(), mask.height());
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            p.at(x, y) = mask.constScanLine(y)[x];
    return p;
}

double iou(const Plane& a, const Plane& b)
{
    long both = 0, either = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        both += a.bytes[i] && b.bytes[i];
        either += a.bytes[i] || b.bytes[i];
    }
    return either ? double(both) / double(either) : 0.0;
}

// The share of the pixels set in `part` that are set in `mask`.
double covered(const Plane& mask, const Plane& part)
{
    long in = 0, all = 0;
    for (size_t i = 0; i < part.bytes.size(); ++i)
        if (part.bytes[i]) {
            ++all;
            in += mask.bytes[i] != 0;
        }
    return all ? double(in) / double(all) : 0.0;
}

// The pixels set in one and not the other, per pixel of the outline of
// `expected`: about how far, on average, the outline of `found` lies from it.
double outlineError(const Plane& found, const Plane& expected)
{
    long differ = 0, outline = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x) {
            differ += (found.at(x, y) != 0) != (expected.at(x, y) != 0);
            if (!expected.at(x, y))
                continue;
            const bool edge = x == 0 || y == 0 || x + 1 == expected.width || y + 1 == expected.height
                || !expected.at(x - 1, y) || !expected.at(x + 1, y) || !expected.at(x, y - 1) || !expected.at(x, y + 1);
            outline += edge;
        }
    return outline ? double(differ) / double(outline) : 0.0;
}

Plane minus(const Plane& a, const Plane& b)
{
    Plane d = a;
    for (size_t i = 0; i < d.bytes.size(); ++i)
        if (b.bytes[i])
            d.bytes[i] = 0;
    return d;
}

uint32_t hash(int x, int y)
{
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

int clamp8(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Green-grey checks of 6 pixels with noise of +-15.
QRgb backgroundAt(int x, int y)
{
    const int check = ((x / 6 + y / 6) & 1) ? 30 : 0;
    const int n = int(hash(x, y) % 31) - 15;
    return qRgb(clamp8(70 + check + n), clamp8(120 + check / 2 + n), clamp8(90 + n));
}

QRgb noisy(QRgb colour, int x, int y)
{
    const int n = int(hash(y, x) % 31) - 15;
    return qRgb(clamp8(qRed(colour) + n), clamp8(qGreen(colour) + n), clamp8(qBlue(colour) + n));
}

const QRgb kRed = qRgb(210, 50, 40);
const QRgb kBlue = qRgb(70, 60, 200);

bool inEllipse(double x, double y, QPointF c, double a, double b)
{
    const double dx = (x - c.x()) / a, dy = (y - c.y()) / b;
    return dx * dx + dy * dy <= 1.0;
}

struct Scene
{
    QImage picture;
    Plane truth;

    explicit Scene(QSize size)
        : picture(size, QImage::Format_RGB32), truth(size.width(), size.height())
    {
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                picture.setPixel(x, y, backgroundAt(x, y));
    }

    // Draws every pixel whose centre lies inside; part of the object or not.
    template <typename Inside>
    void draw(Inside inside, QRgb colour, bool object)
    {
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (inside(x + 0.5, y + 0.5)) {
                    picture.setPixel(x, y, noisy(colour, x, y));
                    truth.at(x, y) = object ? 255 : 0;
                }
    }

    // The object: a red ellipse with a blue blob on its upper right side.
    void drawObject(QPointF c, double a, double b)
    {
        draw([&](double x, double y) { return inEllipse(x, y, c, a, b); }, kRed, true);
        const QPointF blob(c.x() + 0.8 * a, c.y() - 0.6 * b);
        draw([&](double x, double y) { return inEllipse(x, y, blob, 0.45 * b, 0.45 * b); }, kBlue, true);
    }
};

struct FindCase
{
    const char* name;
    QSize size;
    QPointF centre;
    double a;
    double b;
    QRect box;
    bool reduced; // whether the neighbourhood is over CObjectSelection::kMaxPixels
};

void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << c.name;
}

class ObjectFind : public ::testing::TestWithParam<FindCase>
{
};

TEST_P(ObjectFind, SelectsTheDrawnObjectGrown)
{
    const FindCase& c = GetParam();
    Scene scene(c.size);
    scene.drawObject(c.centre, c.a, c.b);

    CObjectSelection object;
    ASSERT_TRUE(object.Find(scene.picture, c.box));
    ASSERT_TRUE(object.HasObject());
    const QImage& mask = object.Mask();
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    ASSERT_EQ(mask.size(), c.size);

    const QRect pictureRect(QPoint(0, 0), c.size);
    const QRect box = c.box & pictureRect;
    EXPECT_EQ(object.Box(), box);
    // The neighbourhood: a tenth of the box's size around it, at least 8
    // pixels, cut to the picture.
    const int mx = std::max(8, int(std::lround(box.width() * 0.1)));
    const int my = std::max(8, int(std::lround(box.height() * 0.1)));
    EXPECT_EQ(object.Region(), box.adjusted(-mx, -my, mx, my) & pictureRect);
    EXPECT_EQ(object.Scale() < 1.0, c.reduced) << object.Scale();

    const Plane found = planeOf(mask);
    const Plane expected = scene.truth.grown(CObjectSelection::kGrowth);
    EXPECT_GE(iou(found, expected), 0.9);
    EXPECT_GE(covered(found, scene.truth), 0.98);
    EXPECT_GE(covered(found, minus(expected, scene.truth)), 0.8) << "the halo around the object";
    // On a reduced copy the outline may be off by about a reduced pixel
    // (here 1.7 image pixels), but no more: it is brought back smoothly.
    EXPECT_LE(outlineError(found, expected), c.reduced ? 1.5 : 0.5);

    // Only 0 and 255, nothing outside the region, and the bounds exact.
    int left = c.size.width(), top = c.size.height(), right = -1, bottom = -1;
    for (int y = 0; y < c.size.height(); ++y)
        for (int x = 0; x < c.size.width(); ++x) {
            const uint8_t v = found.at(x, y);
            ASSERT_TRUE(v == 0 || v == 255) << x << "," << y;
            if (v == 0)
                continue;
            ASSERT_TRUE(object.Region().contains(x, y)) << x << "," << y;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    EXPECT_EQ(object.MaskBounds(), QRect(QPoint(left, top), QPoint(right, bottom)));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ObjectFind,
    ::testing::Values(
        FindCase{"AroundTheObject", {320, 240}, {160, 120}, 60, 40, QRect(85, 65, 156, 111), false},
        // The ellipse runs off the left edge; the box starts outside the picture.
        FindCase{"TouchingTheLeftEdge", {320, 240}, {30, 120}, 60, 40, QRect(-30, 65, 140, 111), false},
        FindCase{"TouchingTheBottomEdge", {320, 240}, {160, 215}, 60, 40, QRect(85, 160, 156, 80), false},
        FindCase{"LargerThanThePicture", {320, 240}, {160, 120}, 60, 40, QRect(-40, -40, 400, 320), false},
        // An 800 x 600 box: its neighbourhood is reduced and brought back.
        FindCase{"ReducedCopy", {1200, 900}, {600, 450}, 330, 230, QRect(200, 150, 800, 600), true}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(ObjectSelection, TheSameBoxGivesTheSameOutline)
{
    Scene scene({320, 240});
    scene.drawObject({160, 120}, 60, 40);
    CObjectSelection first, second;
    ASSERT_TRUE(first.Find(scene.picture, QRect(85, 65, 156, 111)));
    ASSERT_TRUE(second.Find(scene.picture.convertToFormat(QImage::Format_ARGB32), QRect(85, 65, 156, 111)));
    EXPECT_EQ(first.Mask(), second.Mask());
    // A box given from its far corner is the same box.
    ASSERT_TRUE(second.Find(scene.picture, QRect(QPoint(240, 175), QPoint(85, 65))));
    EXPECT_EQ(first.Mask(), second.Mask());
}

struct NothingCase
{
    const char* name;
    QSize size;
    bool flat;
    QRect box;
};

void PrintTo(const NothingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ObjectFindsNothing : public ::testing::TestWithParam<NothingCase>
{
};

// A flat picture gives GrabCut colour models it cannot tell apart: nothing
// is found, and the caller keeps the selection it had.
TEST_P(ObjectFindsNothing, ReturnsFalseWithNoMaskAndNothingToRefine)
{
    const NothingCase& c = GetParam();
    QImage picture;
    if (!c.size.isEmpty()) {
        Scene scene(c.size);
        if (c.flat)
            scene.picture.fill(qRgb(128, 140, 150));
        else
            scene.drawObject({c.size.width() / 2.0, c.size.height() / 2.0}, 40, 30);
        picture = scene.picture;
    }
    CObjectSelection object;
    // Something found before must not survive a box that finds nothing.
    Scene earlier({160, 120});
    earlier.drawObject({80, 60}, 40, 30);
    ASSERT_TRUE(object.Find(earlier.picture, QRect(25, 20, 110, 80)));

    EXPECT_FALSE(object.Find(picture, c.box));
    EXPECT_FALSE(object.HasObject());
    EXPECT_TRUE(object.Mask().isNull());
    EXPECT_TRUE(object.MaskBounds().isEmpty());
    EXPECT_FALSE(object.Refine({ObjectStroke{QPoint(80, 60), QPoint(80, 60), 9, true}}));
    EXPECT_TRUE(object.Mask().isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ObjectFindsNothing,
    ::testing::Values(NothingCase{"FlatPicture", {200, 150}, true, QRect(50, 40, 100, 70)},
                      NothingCase{"FlatPictureWholeBox", {200, 150}, true, QRect(-10, -10, 300, 300)},
                      NothingCase{"FlatLargePicture", {1600, 1200}, true, QRect(300, 200, 800, 600)},
                      NothingCase{"BoxOutsideThePicture", {200, 150}, false, QRect(210, 10, 50, 50)},
                      NothingCase{"BoxOfTwoPixels", {200, 150}, false, QRect(100, 75, 2, 2)},
                      NothingCase{"NoPicture", {0, 0}, false, QRect(0, 0, 50, 50)}),
    [](const ::testing::TestParamInfo<NothingCase>& info) { return std::string(info.param.name); });

// A red ellipse (the object), a red disc beside it inside the box that is
// not part of it, and a capsule on the ellipse's top that is part of it but
// drawn in the background's texture. GrabCut takes the disc and leaves the
// capsule; strokes fix both. `k` scales the whole scene: at 4 the
// neighbourhood is reduced, so the strokes are too.
class ObjectRefine : public ::testing::TestWithParam<int>
{
};

TEST_P(ObjectRefine, SureBackgroundTakesAwayAndSureForegroundAdds)
{
    const int k = GetParam();
    Scene scene({320 * k, 240 * k});
    const QPointF centre(140.0 * k, 130.0 * k);
    scene.draw([&](double x, double y) { return inEllipse(x, y, centre, 50.0 * k, 35.0 * k); }, kRed, true);
    const QPointF discCentre(225.0 * k, 130.0 * k);
    const double discRadius = 15.0 * k;
    scene.draw([&](double x, double y) { return inEllipse(x, y, discCentre, discRadius, discRadius); }, kRed,
               false);
    const Plane ellipse = scene.truth;
    Plane disc(scene.truth.width, scene.truth.height);
    for (int y = 0; y < disc.height; ++y)
        for (int x = 0; x < disc.width; ++x)
            disc.at(x, y) = inEllipse(x + 0.5, y + 0.5, discCentre, discRadius, discRadius) ? 255 : 0;

    // The capsule: what a brush of 14k pixels from (125, 90)k to (155, 90)k covers.
    const ObjectStroke capsuleStroke{QPoint(125 * k, 90 * k), QPoint(155 * k, 90 * k), 14 * k, true};
    Plane capsule(scene.truth.width, scene.truth.height);
    for (int y = 0; y < capsule.height; ++y)
        for (int x = 0; x < capsule.width; ++x)
            if (BrushStroke::Covers(capsuleStroke.from, capsuleStroke.to, capsuleStroke.diameter, x, y)
                && !ellipse.at(x, y)) {
                capsule.at(x, y) = 255;
                scene.truth.at(x, y) = 255;
                scene.picture.setPixel(x, y, backgroundAt(x, y));
            }

    CObjectSelection object;
    const QRect box(75 * k, 70 * k, 175 * k, 110 * k);
    ASSERT_TRUE(object.Find(scene.picture, box));
    EXPECT_EQ(object.Scale() < 1.0, k > 1) << object.Scale();
    Plane found = planeOf(object.Mask());
    // What the strokes are there to fix.
    ASSERT_GE(covered(found, disc), 0.8);
    ASSERT_LE(covered(found, capsule), 0.3);

    const ObjectStroke away{discCentre.toPoint(), discCentre.toPoint(), int(2 * discRadius) + 6 * k, false};
    ASSERT_TRUE(object.Refine({away}));
    found = planeOf(object.Mask());
    EXPECT_LE(covered(found, disc), 0.02);
    EXPECT_GE(iou(found, ellipse.grown(CObjectSelection::kGrowth)), 0.9);

    // Strokes build up: the disc stays out when the capsule goes in.
    ASSERT_TRUE(object.Refine({capsuleStroke}));
    found = planeOf(object.Mask());
    EXPECT_GE(covered(found, capsule), 0.95);
    // Around the capsule the sure foreground goes no further than the
    // stroke did: a band out to a brush of 24k pixels, outside the grown
    // truth, stays mostly unselected.
    Plane band(capsule.width, capsule.height);
    for (int y = 0; y < band.height; ++y)
        for (int x = 0; x < band.width; ++x)
            band.at(x, y) = BrushStroke::Covers(capsuleStroke.from, capsuleStroke.to, 24 * k, x, y) ? 255 : 0;
    band = minus(band, scene.truth.grown(CObjectSelection::kGrowth));
    EXPECT_LE(covered(found, band), 0.4);
    EXPECT_LE(covered(found, disc), 0.02);
    EXPECT_GE(iou(found, scene.truth.grown(CObjectSelection::kGrowth)), 0.9);
    EXPECT_EQ(object.MaskBounds(), object.MaskBounds() & object.Region());
}

INSTANTIATE_TEST_SUITE_P(Scales, ObjectRefine, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("FullSize") : std::string("Reduced");
                         });

TEST(ObjectSelection, RefineNeedsAnObjectAndKeepsItWhenNothingIsLeft)
{
    CObjectSelection object;
    EXPECT_FALSE(object.Refine({}));
    EXPECT_TRUE(object.Mask().isNull());

    Scene scene({320, 240});
    scene.drawObject({160, 120}, 60, 40);
    const QRect box(85, 65, 156, 111);
    ASSERT_TRUE(object.Find(scene.picture, box));
    const QImage before = object.Mask();
    const QRect bounds = object.MaskBounds();

    // Sure background over the whole box leaves no object.
    const int y = box.center().y();
    EXPECT_FALSE(object.Refine({ObjectStroke{QPoint(box.left(), y), QPoint(box.right(), y), 200, false}}));
    EXPECT_TRUE(object.HasObject());
    EXPECT_EQ(object.Mask(), before);
    EXPECT_EQ(object.MaskBounds(), bounds);
    // That stroke is forgotten: the next one works on the state before it.
    ASSERT_TRUE(object.Refine({}));
    EXPECT_GE(iou(planeOf(object.Mask()), planeOf(before)), 0.98);
}
} // namespace
