// EXIF orientation: how the pixels a file stores map onto the picture that
// viewers show. Values 1 to 8 as EXIF numbers them; anything else counts as 1.
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QPoint>
#include <QSize>

// The stored pixel that shows at upright position (x, y) is
// (ax * x + bx * y + cx, ay * x + by * y + cy).
struct OrientationMap
{
    int ax = 1, bx = 0, cx = 0;
    int ay = 0, by = 1, cy = 0;

    QPoint StoredPosition(int x, int y) const { return {ax * x + bx * y + cx, ay * x + by * y + cy}; }
    // The inverse: the coefficients form a signed permutation, so its
    // transpose undoes it.
    QPoint UprightPosition(int sx, int sy) const
    {
        return {ax * (sx - cx) + ay * (sy - cy), bx * (sx - cx) + by * (sy - cy)};
    }
};

// What Qt's writers call the orientation (Qt's TIFF writer stores it as the
// orientation tag).
QImageIOHandler::Transformations QtTransformation(int orientation);

// 1 for values outside 1..8.
int NormalisedOrientation(int orientation);
// Whether the orientation swaps width and height (5 to 8).
bool OrientationTransposes(int orientation);
// The picture's size as viewers show it, from the stored size.
QSize UprightSize(const QSize& stored, int orientation);
QSize StoredSize(const QSize& upright, int orientation);
OrientationMap MapForOrientation(int orientation, const QSize& stored);

// The picture as shown, from the stored pixels, and back. Exact for every
// format of whole bytes per pixel (sub-byte formats are never stored here);
// colour table, resolution and colour space are kept. Null when memory runs out.
QImage ToUpright(const QImage& stored, int orientation);
QImage ToStored(const QImage& upright, int orientation);
